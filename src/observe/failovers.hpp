// What failovers did (control/failover.hpp): how many were tried, by result, and for each port the
// line a failover put there, with the line it replaced. Read by /ports and /metrics.
#pragma once

#include "table/session_map.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tamsio::observe {

// Labels of tamsioproxy_failovers_total's `result`: a new line bound, or the call bound none.
inline constexpr std::array<const char*, 2> FailoverResults = {"ok", "failed"};

class Failovers {
 public:
  // Any thread.
  void Count(bool ok) noexcept { counts_[ok ? 0 : 1].fetch_add(1, std::memory_order_relaxed); }
  std::int64_t Read(bool ok) const noexcept { return counts_[ok ? 0 : 1].load(std::memory_order_relaxed); }

  // A failover bound `line` to `port` in place of `previous`.
  void Record(std::int64_t port, const table::SessionPtr& previous, const table::SessionPtr& line);

  struct Lineage {
    std::int64_t failovers = 0;  // failovers in a row that led to the line; 0: a control call bound it
    std::string previousSn;      // the line the last of them replaced; empty for none
  };
  // How `line` came to be `port`'s. A line bound by a control call starts a new lineage.
  Lineage Of(std::int64_t port, const table::SessionPtr& line) const;

 private:
  struct Entry {
    std::weak_ptr<const table::Session> line;
    Lineage lineage;
  };
  std::array<std::atomic<std::int64_t>, 2> counts_{};
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, Entry> byPort_;  // mutex_; one entry per port that failed over
};

}  // namespace tamsio::observe
