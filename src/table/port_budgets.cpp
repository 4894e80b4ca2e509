/*
 * Keeps the budgets in a map under a mutex, with an atomic copy of the map's size beside it. Set
 * and Clear refresh that copy before unlocking, and Get reads it first, so an empty table is
 * answered without the lock.
 */
#include "table/port_budgets.hpp"

#include <algorithm>

namespace tamsio::table {

void PortBudgets::Set(std::int64_t port, std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  // A negative amount removes the budget too, so a stored one is always positive.
  if (bytes > 0) {
    bytes_[port] = bytes;
  } else {
    bytes_.erase(port);
  }
  count_.store(bytes_.size(), std::memory_order_relaxed);
}

void PortBudgets::Clear() {
  std::lock_guard lock(mutex_);
  bytes_.clear();
  count_.store(0, std::memory_order_relaxed);
}

std::optional<std::int64_t> PortBudgets::Get(std::int64_t port) const {
  if (!Any()) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  const auto found = bytes_.find(port);
  if (found == bytes_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::vector<std::pair<std::int64_t, std::int64_t>> PortBudgets::All() const {
  std::vector<std::pair<std::int64_t, std::int64_t>> all;
  {
    std::lock_guard lock(mutex_);
    all.assign(bytes_.begin(), bytes_.end());
  }
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace tamsio::table
