// Failover of failing dynamic lines (-failover, off by default: a new line means a new exit IP and
// the service's accounting). A dynamic port whose line turns `failing` is bound again through the
// call that bound it (/set_dynamic_ip with the line's bound_with, this port and num=1): the same
// port, a new line, so its clients need no change; tunnels open on the old line go on.
//
// No storm: at most one attempt per port per cooldown, and a few service calls at once across all
// ports, the rest waiting their turn. An attempt that binds nothing is logged and counted, and
// tried again once the cooldown has passed if the port's line is still failing then; so is a line
// that turns failing again within the cooldown. Static and data-centre lines are never failed over
// (their IP is the point); like every failing line they are reported once on standard error.
#pragma once

#include "control/services.hpp"
#include "core/io_pool.hpp"
#include "observe/observation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace tamsio::control {

struct FailoverSettings {
  bool enabled = false;                                        // -failover
  std::chrono::milliseconds cooldown{std::chrono::minutes(5)};  // -failover_cooldown
  int concurrency = 4;                                         // binding calls to the service at once
};

class Failover {
 public:
  // All given outlive this. The bookkeeping and the attempts run on the pool's first context.
  Failover(Services& services, core::IoPool& pool, observe::Observation& observation, FailoverSettings settings);

  // The line of `port` turned failing. Any thread (an event loop's included): only posts.
  void LineFailing(std::int64_t port, table::SessionPtr line);

 private:
  struct PortState {
    std::chrono::steady_clock::time_point lastAttempt{};
    bool attempted = false;
    bool pending = false;  // an attempt queued or running, or a retry waiting for the cooldown's end
  };

  void failing(std::int64_t port, const table::SessionPtr& line);
  void retryAt(std::int64_t port, std::chrono::steady_clock::time_point at);
  void start(std::int64_t port, table::SessionPtr line);
  boost::asio::awaitable<void> attempt(std::int64_t port, table::SessionPtr line);

  Services& services_;
  boost::asio::io_context& context_;
  observe::Observation& observation_;
  const FailoverSettings settings_;
  // Touched only on context_'s thread.
  std::unordered_map<std::int64_t, PortState> ports_;
  std::deque<std::pair<std::int64_t, table::SessionPtr>> waiting_;
  int active_ = 0;
};

}  // namespace tamsio::control
