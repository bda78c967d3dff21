/*
 * Hands out one mutex per path string, from a map that a second mutex guards.
 */
#include "store/file_lock.h"

#include <map>
#include <memory>

namespace velquora::store {

std::mutex& FileLock(const std::string& path) {
  static std::mutex registry_mu;
  // Never freed, so returned references stay valid through static destruction at exit.
  static auto* registry = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lock(registry_mu);
  auto& slot = (*registry)[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace velquora::store
