// Process-wide mutexes, one per state file path, that serialise the store's
// read-modify-write operations (two Store objects on the same directory share
// them). Internal to the store.
#pragma once

#include <mutex>
#include <string>

namespace velquora::store {

// The mutex for this path; it lives as long as the process.
std::mutex& FileLock(const std::string& path);

}  // namespace velquora::store
