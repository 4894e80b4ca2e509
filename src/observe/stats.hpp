// The process's traffic and tunnel counters, per bound port and for the whole process, fed by the
// proxy ports' connection events (proxy/connection_events.hpp) and read by /ports and /metrics.
//
// A port's counters start when its line is bound and go when the line is freed or replaced: they
// belong to the line (the Session stored for the port), so a new line starts from zero, and a tunnel
// still running on a freed line goes on counting into counters nobody shows any more. The process's
// counters keep everything. The relay adds bytes with relaxed atomics (relay/tunnel_meter.hpp); an
// opening takes one short lock to find its port's counters, never the relay's per-burst path.
#pragma once

#include "observe/access_log.hpp"
#include "observe/port_health.hpp"
#include "proxy/connection_events.hpp"
#include "proxy/opening_outcome.hpp"
#include "relay/tunnel_meter.hpp"
#include "table/port_budgets.hpp"
#include "table/session_map.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tamsio::observe {

inline constexpr int ProtocolCount = proxy::ClientProtocolCount;
inline constexpr int CauseCount = proxy::OpeningCauseCount;

// Upper bounds of the opening-time histogram's buckets, in seconds (+Inf follows).
inline constexpr std::array<double, 12> OpeningBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,   0.25,   0.5,   1,    2.5,   10};

// Live counters of one port's line or of the process. Any thread.
struct Counters {
  relay::ByteCounts bytes;
  // Openings by the client's protocol and how they ended; column `none` holds the tunnels made.
  std::array<std::array<std::atomic<std::int64_t>, CauseCount>, ProtocolCount> openings{};
  std::atomic<std::int64_t> open{0};
  // Opening time of the tunnels made, summed.
  std::atomic<std::int64_t> openingNanos{0};
  PortHealth health;
};

// One reading of a Counters.
struct CountsSnapshot {
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::array<std::array<std::int64_t, CauseCount>, ProtocolCount> openings{};
  std::int64_t open = 0;
  std::int64_t openingNanos = 0;

  std::int64_t opened(proxy::ClientProtocol protocol) const;
  std::int64_t openedTotal() const;
  std::int64_t failed(proxy::OpeningCause cause) const;
};

CountsSnapshot read(const Counters& counters);

// A bound port with its line and its line's counters, as /ports and /metrics show it.
struct PortReading {
  std::int64_t port = 0;
  table::SessionPtr line;
  CountsSnapshot counts;
  HealthReading health;
  std::optional<std::int64_t> budget;  // the port's byte budget, when it has one

  // What the line may still relay under the budget (never below 0); for a port with a budget.
  std::int64_t budgetLeft() const;
};

struct HistogramReading {
  std::array<std::int64_t, OpeningBuckets.size()> buckets{};  // cumulative, as exposed
  std::int64_t count = 0;
  double sumSeconds = 0;
};

// How openings feed the health of their port's line (port_health.hpp).
struct HealthSettings {
  int failuresToFail = DefaultHealthFailures;  // -health_failures
  // Called once when a port's line turns `failing`, on the connection's thread (an event loop): it
  // must only hand the news on, never block.
  std::function<void(std::int64_t port, const table::SessionPtr& line)> turnedFailing;
};

// The outcome of one connection that the program itself opened to a port (an exit check), found
// by the connection's local port. Filled once, then `arrived` is called (on the connection's
// thread; it must not block).
struct OpeningWatch {
  std::mutex mutex;
  std::optional<proxy::OpeningOutcome> outcome;  // mutex
  std::function<void()> arrived;                 // set before the watch is registered
};

class Stats final : public proxy::ConnectionEvents {
 public:
  // `table`, `log` (null: no access log) and `budgets` (null: no budgets) outlive this.
  Stats(const table::SessionMap& table, AccessLog* log, const table::PortBudgets* budgets = nullptr,
        HealthSettings health = {})
      : table_(table), log_(log), budgets_(budgets), health_(std::move(health)) {}

  proxy::TunnelWatch OpeningEnded(std::int64_t port, const boost::asio::ip::tcp::endpoint& client,
                                  const table::SessionPtr& line, const proxy::OpeningOutcome& outcome,
                                  std::int64_t forwarded) noexcept override;
  bool BudgetSpent(std::int64_t port, const table::SessionPtr& line) const noexcept override;

  // Counters carried over from an earlier run of the process (the state folder), before any
  // opening: `line` must be the port's current line; the process's counters and opening times add.
  void RestorePort(std::int64_t port, const table::SessionPtr& line, const CountsSnapshot& counts);
  void RestoreProcess(const CountsSnapshot& counts, const HistogramReading& times);

  // Every bound port in ascending order, or the one port asked for (empty when it has no line).
  // Forgets the counters of lines that are gone on the way.
  std::vector<PortReading> Ports(std::optional<std::int64_t> only = std::nullopt) const;
  CountsSnapshot Process() const { return read(process_); }
  HistogramReading OpeningTimes() const;
  std::int64_t AccessLogDropped() const { return log_ != nullptr ? log_->Dropped() : 0; }

  // Health. An exit check through `port` passed while it held `line`: the line is `ok` again.
  void CheckPassed(std::int64_t port, const table::SessionPtr& line);
  // The health of `line` while it is `port`'s; nullopt when the port holds another line or none.
  std::optional<HealthReading> HealthOf(std::int64_t port, const table::SessionPtr& line) const;
  // Exit checks: the outcome of the opening whose client is 127.0.0.1:clientPort goes to `watch`
  // until Unwatch. One lookup per opening, and only while a watch is registered.
  void Watch(std::uint16_t clientPort, std::shared_ptr<OpeningWatch> watch);
  void Unwatch(std::uint16_t clientPort);

 private:
  struct Entry {
    std::weak_ptr<const table::Session> line;
    std::shared_ptr<Counters> counters;
  };

  // The counters of `line` on `port`: registered while the line is the port's, else a throw-away.
  std::shared_ptr<Counters> countersFor(std::int64_t port, const table::SessionPtr& line);
  void countOpening(const proxy::OpeningOutcome& outcome, Counters* port);
  void judgeHealth(std::int64_t port, const table::SessionPtr& line, const proxy::OpeningOutcome& outcome,
                   Counters* counters);
  void deliverWatched(const boost::asio::ip::tcp::endpoint& client, const proxy::OpeningOutcome& outcome);
  std::shared_ptr<Counters> registered(std::int64_t port, const table::SessionPtr& line) const;

  const table::SessionMap& table_;
  AccessLog* log_;
  const table::PortBudgets* budgets_;
  Counters process_;
  std::array<std::atomic<std::int64_t>, OpeningBuckets.size() + 1> histogram_{};
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::int64_t, Entry> ports_;
  const HealthSettings health_;
  std::atomic<int> watchCount_{0};
  std::mutex watchMutex_;
  std::unordered_map<std::uint16_t, std::shared_ptr<OpeningWatch>> watches_;  // watchMutex_
};

}  // namespace tamsio::observe
