// Byte budgets of the local ports: port number -> the bytes (up and down together) that the port's
// line may relay before the port refuses new openings. A budget belongs to the port, not to its
// line: it stays when the port is bound to another line, and goes only when the port is freed.
// Any thread; each operation takes one short lock, and an opening on a process without any budget
// takes none.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamsio::table {

class PortBudgets {
 public:
  // bytes > 0 sets the port's budget; 0 removes it.
  void Set(std::int64_t port, std::int64_t bytes);
  void Remove(std::int64_t port) { Set(port, 0); }
  void Clear();

  std::optional<std::int64_t> Get(std::int64_t port) const;
  // Every budget, in ascending port order.
  std::vector<std::pair<std::int64_t, std::int64_t>> All() const;
  bool Any() const { return count_.load(std::memory_order_relaxed) > 0; }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, std::int64_t> bytes_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace tamsio::table
