/*
 * Keeps the newest lines in a fixed vector that is overwritten in a circle. Write cuts its input
 * into lines and Push stores each one under the mutex, while Snapshot copies them out in age order
 * under the same mutex.
 */
#include <algorithm>

#include "logging/ring.h"

namespace velquora::logging {

// At least one slot is needed, because Push takes next_ modulo the size.
Ring::Ring(int capacity) : items_(static_cast<size_t>(std::max(capacity, 1))) {}

std::shared_ptr<Ring> NewRing(int capacity) { return std::make_shared<Ring>(capacity); }

size_t Ring::Write(std::string_view data) {
  std::string_view rest = data;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    // Push locks for each piece, so lines from another writer can land between the pieces of one
    // Write.
    if (!piece.empty()) Push(std::string(piece));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return data.size();
}

void Ring::Push(std::string line) {
  std::lock_guard lock(mu_);
  items_[next_] = std::move(line);
  next_ = (next_ + 1) % items_.size();
  // Wrapping to 0 means every slot has been filled once; from then on next_ marks the oldest line.
  if (next_ == 0) full_ = true;
}

std::vector<std::string> Ring::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (!full_) {
    out.assign(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(next_));
    return out;
  }
  out.reserve(items_.size());
  out.insert(out.end(), items_.begin() + static_cast<ptrdiff_t>(next_), items_.end());
  out.insert(out.end(), items_.begin(), items_.begin() + static_cast<ptrdiff_t>(next_));
  return out;
}

}  // namespace velquora::logging
