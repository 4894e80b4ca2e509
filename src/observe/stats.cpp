/*
 * Counts openings and bytes for the process and for each port, and follows a tunnel from its
 * opening to its end. OpeningEnded finds the counters of the port's line, counts and judges the
 * outcome, and for a tunnel made returns a watch whose meter takes the bytes and whose callback
 * closes the account. Port counters belong to a line rather than to a port number, so a replaced
 * line starts from zero. mutex_ guards the map of them, while the counts themselves are relaxed
 * atomics. The restore methods add saved totals to these same counters.
 */
#include "observe/stats.hpp"

#include "core/log.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tamsio::observe {

namespace {

using proxy::ClientProtocol;
using proxy::OpeningCause;
using proxy::OpeningOutcome;

std::int64_t millisOf(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  // IPv6 addresses are bracketed so that their own colons cannot be taken for the one before the
  // port, as in [::1]:8080.
  return endpoint.address().is_v6() ? "[" + address + "]:" + std::to_string(endpoint.port())
                                    : address + ":" + std::to_string(endpoint.port());
}

// What every access-log line of a connection carries. Never the account's password, nor the
// upstream user name: the line's Sn, the target and the client only.
struct LogContext {
  std::int64_t port = 0;
  std::string client;
  std::string protocol;
  std::string target;
  std::string sn;
  std::string outcome;
  std::int64_t openingMs = 0;
};

std::string accessLine(const LogContext& context, std::int64_t up, std::int64_t down, std::int64_t durationMs,
                       std::string_view end) {
  boost::json::object line;
  line["time"] = core::rfc3339Millis(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  line["port"] = context.port;
  line["client"] = context.client;
  line["protocol"] = context.protocol;
  line["target"] = context.target;
  line["sn"] = context.sn;
  line["outcome"] = context.outcome;
  if (!end.empty()) {
    line["end"] = end;
  }
  line["bytes_up"] = up;
  line["bytes_down"] = down;
  line["opening_ms"] = context.openingMs;
  line["duration_ms"] = durationMs;
  return boost::json::serialize(line);
}

}  // namespace

std::int64_t CountsSnapshot::opened(ClientProtocol protocol) const {
  // Success shares the table with the failures, as the cause `none`, so it needs no counter of its
  // own.
  return openings[static_cast<int>(protocol)][static_cast<int>(OpeningCause::none)];
}

std::int64_t CountsSnapshot::openedTotal() const {
  std::int64_t total = 0;
  for (const auto& byCause : openings) {
    total += byCause[static_cast<int>(OpeningCause::none)];
  }
  return total;
}

std::int64_t CountsSnapshot::failed(OpeningCause cause) const {
  std::int64_t total = 0;
  for (const auto& byCause : openings) {
    total += byCause[static_cast<int>(cause)];
  }
  return total;
}

// Each load is atomic but the set is not: a snapshot taken while tunnels run can mix values from
// slightly different moments.
CountsSnapshot read(const Counters& counters) {
  CountsSnapshot snapshot;
  snapshot.up = counters.bytes.up.load(std::memory_order_relaxed);
  snapshot.down = counters.bytes.down.load(std::memory_order_relaxed);
  for (int p = 0; p < ProtocolCount; ++p) {
    for (int c = 0; c < CauseCount; ++c) {
      snapshot.openings[p][c] = counters.openings[p][c].load(std::memory_order_relaxed);
    }
  }
  snapshot.open = counters.open.load(std::memory_order_relaxed);
  snapshot.openingNanos = counters.openingNanos.load(std::memory_order_relaxed);
  return snapshot;
}

std::shared_ptr<Counters> Stats::countersFor(std::int64_t port, const table::SessionPtr& line) {
  // Only the port's current line registers its counters: an opening that looked up a line since
  // replaced must not put its counters in place of the new line's.
  if (table_.Load(port) != line) {
    // A detached set: its holder counts into it as usual, but it is not in ports_, so no port
    // reading shows it and it goes with its last holder.
    return std::make_shared<Counters>();
  }
  std::lock_guard lock(mutex_);
  Entry& entry = ports_[port];
  // When owner_before is false both ways, the weak pointer and `line` share one control block, so
  // this tells lines apart by ownership, without locking the weak pointer.
  if (entry.counters == nullptr || entry.line.owner_before(line) || line.owner_before(entry.line) ||
      entry.line.expired()) {
    entry.line = line;
    // A new set rather than the old one zeroed: tunnels of the replaced line still hold the old
    // counters and go on counting there.
    entry.counters = std::make_shared<Counters>();
  }
  return entry.counters;
}

void Stats::countOpening(const OpeningOutcome& outcome, Counters* port) {
  const int p = static_cast<int>(outcome.protocol);
  const int c = static_cast<int>(outcome.cause);
  process_.openings[p][c].fetch_add(1, std::memory_order_relaxed);
  if (port != nullptr) {
    port->openings[p][c].fetch_add(1, std::memory_order_relaxed);
  }
  // A failed opening adds only to its protocol and cause. The opening time, the open gauge and the
  // histogram cover tunnels made.
  if (!outcome.made()) {
    return;
  }
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(outcome.duration).count();
  process_.openingNanos.fetch_add(nanos, std::memory_order_relaxed);
  process_.open.fetch_add(1, std::memory_order_relaxed);
  if (port != nullptr) {
    port->openingNanos.fetch_add(nanos, std::memory_order_relaxed);
    port->open.fetch_add(1, std::memory_order_relaxed);
  }
  const double seconds = std::chrono::duration<double>(outcome.duration).count();
  // lower_bound finds the first bound not below the time, so a time equal to a bound belongs to
  // that bucket and one past the last bound gets the extra slot. Were the bounds 0.1 and 0.5, 0.3
  // s would go to slot 1 and 0.9 s to slot 2.
  const auto bucket = std::lower_bound(OpeningBuckets.begin(), OpeningBuckets.end(), seconds) - OpeningBuckets.begin();
  histogram_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
}

// Takes an opening that is over, made or not; `line` is null if it never got as far as one. A
// failed opening gets an empty watch. For a tunnel made, each call of `ended` lowers the open
// gauges by one, so it is to run once per tunnel.
proxy::TunnelWatch Stats::OpeningEnded(std::int64_t port, const boost::asio::ip::tcp::endpoint& client,
                                       const table::SessionPtr& line, const OpeningOutcome& outcome,
                                       std::int64_t forwarded) noexcept {
  try {
    // An opening refused before it looked up a line is still counted against the port's present
    // line. judgeHealth gets the original `line`, so such a refusal leaves the health alone.
    const table::SessionPtr used = line != nullptr ? line : table_.Load(port);
    std::shared_ptr<Counters> counters = used != nullptr ? countersFor(port, used) : nullptr;
    countOpening(outcome, counters.get());
    judgeHealth(port, line, outcome, counters.get());
    // The count spares taking watchMutex_ on each opening while nobody watches.
    if (watchCount_.load(std::memory_order_relaxed) > 0) {
      deliverWatched(client, outcome);
    }

    std::shared_ptr<LogContext> context;
    if (log_ != nullptr) {
      context = std::make_shared<LogContext>(LogContext{port, endpointText(client),
                                                        std::string(proxy::protocolName(outcome.protocol)),
                                                        AccessLogText(outcome.target),
                                                        AccessLogText(used != nullptr ? used->Sn : std::string()),
                                                        std::string(proxy::causeName(outcome.cause)),
                                                        millisOf(outcome.duration)});
    }
    if (!outcome.made()) {
      if (context) {
        log_->Write(accessLine(*context, 0, 0, context->openingMs, {}));
      }
      return {};
    }

    proxy::TunnelWatch watch;
    watch.meter = std::make_shared<relay::TunnelMeter>();
    if (counters) {
      // The aliasing constructor points at the bytes but owns the whole Counters, so they live as
      // long as the meter does, even after the port's entry in ports_ is gone.
      watch.meter->port = std::shared_ptr<relay::ByteCounts>(counters, &counters->bytes);
    }
    // A plain pointer into this object, so it must outlive the meter; the `this` held by the
    // callback below asks the same.
    watch.meter->process = &process_.bytes;
    if (forwarded > 0) {
      watch.meter->addUp(forwarded);
    }
    const auto relayStart = std::chrono::steady_clock::now();
    // The meter is held weakly, so the callback does not keep it alive; if it is already gone, the
    // gauges still fall but no log line is written. The counters are held strongly, so the gauge
    // lowered is the one that was raised, even if the port has a new line by then.
    watch.ended = [this, counters, meter = std::weak_ptr<relay::TunnelMeter>(watch.meter), context,
                   relayStart](const boost::system::error_code& ec, std::int64_t, std::int64_t) {
      process_.open.fetch_sub(1, std::memory_order_relaxed);
      if (counters) {
        counters->open.fetch_sub(1, std::memory_order_relaxed);
      }
      const auto held = meter.lock();
      if (context && held) {
        // The duration includes the opening: 120 ms to open and 3000 ms of relaying are logged as
        // 3120.
        const std::int64_t durationMs = context->openingMs + millisOf(std::chrono::steady_clock::now() - relayStart);
        log_->Write(accessLine(*context, held->tunnel.up.load(std::memory_order_relaxed),
                               held->tunnel.down.load(std::memory_order_relaxed), durationMs,
                               ec == boost::asio::error::eof ? "closed" : "cut"));
      }
    };
    return watch;
  } catch (...) {
    // No memory for the counting: the tunnel runs uncounted rather than not at all.
    return {};
  }
}

std::int64_t PortReading::budgetLeft() const {
  // Never below 0: a budget of 1000 with 700 up and 400 down leaves 0, not -100. A port without a
  // budget also reads 0, so look at `budget` to tell the two apart.
  return budget ? std::max<std::int64_t>(0, *budget - counts.up - counts.down) : 0;
}

bool Stats::BudgetSpent(std::int64_t port, const table::SessionPtr& line) const noexcept {
  if (budgets_ == nullptr || !budgets_->Any() || line == nullptr) {
    return false;
  }
  try {
    const std::optional<std::int64_t> budget = budgets_->Get(port);
    if (!budget) {
      return false;
    }
    std::int64_t used = 0;
    {
      std::lock_guard lock(mutex_);
      if (const auto found = ports_.find(port); found != ports_.end()) {
        const Entry& entry = found->second;
        // Bytes of an earlier line on this port are not charged to this one, so a newly bound line
        // starts with the whole budget.
        if (!entry.line.expired() && !entry.line.owner_before(line) && !line.owner_before(entry.line)) {
          used = entry.counters->bytes.up.load(std::memory_order_relaxed) +
                 entry.counters->bytes.down.load(std::memory_order_relaxed);
        }
      }
    }
    // Reaching the budget exactly already counts as spent.
    return used >= *budget;
  } catch (...) {
    return false;
  }
}

namespace {

// Adds rather than overwrites, so counts made before the restore are kept, and restoring one
// snapshot twice would double it. `open` is left out: no callback would ever bring a restored
// gauge down again.
void storeCounts(Counters& counters, const CountsSnapshot& counts) {
  counters.bytes.up.fetch_add(counts.up, std::memory_order_relaxed);
  counters.bytes.down.fetch_add(counts.down, std::memory_order_relaxed);
  for (int p = 0; p < ProtocolCount; ++p) {
    for (int c = 0; c < CauseCount; ++c) {
      counters.openings[p][c].fetch_add(counts.openings[p][c], std::memory_order_relaxed);
    }
  }
  counters.openingNanos.fetch_add(counts.openingNanos, std::memory_order_relaxed);
}

}  // namespace

void Stats::RestorePort(std::int64_t port, const table::SessionPtr& line, const CountsSnapshot& counts) {
  // If `line` is no longer the port's current one, countersFor gives a detached set and the
  // restored counts are dropped with it.
  storeCounts(*countersFor(port, line), counts);
}

void Stats::RestoreProcess(const CountsSnapshot& counts, const HistogramReading& times) {
  storeCounts(process_, counts);
  // The saved buckets are cumulative while histogram_ keeps each slot's own count, so the total
  // below is taken off: buckets 2, 5, 5 with count 6 give slots 2, 3, 0 and 1. The max keeps a
  // saved value that falls from adding a negative. The sum of the times comes back through
  // openingNanos in `counts`.
  std::int64_t below = 0;
  for (std::size_t i = 0; i < OpeningBuckets.size(); ++i) {
    histogram_[i].fetch_add(std::max<std::int64_t>(0, times.buckets[i] - below), std::memory_order_relaxed);
    below = std::max(below, times.buckets[i]);
  }
  histogram_[OpeningBuckets.size()].fetch_add(std::max<std::int64_t>(0, times.count - below),
                                              std::memory_order_relaxed);
}

std::vector<PortReading> Stats::Ports(std::optional<std::int64_t> only) const {
  std::vector<std::pair<std::int64_t, table::SessionPtr>> lines;
  if (only) {
    if (table::SessionPtr line = table_.Load(*only)) {
      lines.emplace_back(*only, std::move(line));
    }
  } else {
    lines = table_.Lines();
  }
  std::vector<PortReading> readings;
  readings.reserve(lines.size());
  std::lock_guard lock(mutex_);
  if (!only) {
    // Counters of lines that are gone go with this full listing.
    std::erase_if(ports_, [&](const auto& item) {
      // The binary search relies on `lines` being in ascending port order. A tunnel still running
      // keeps its own reference to counters erased here.
      const auto found = std::lower_bound(lines.begin(), lines.end(), item.first,
                                          [](const auto& bound, std::int64_t port) { return bound.first < port; });
      return found == lines.end() || found->first != item.first || item.second.line.expired() ||
             item.second.line.owner_before(found->second) || found->second.owner_before(item.second.line);
    });
  }
  for (auto& [port, line] : lines) {
    PortReading reading{port, line, {}, {}, budgets_ != nullptr ? budgets_->Get(port) : std::nullopt};
    // A line with no counters of its own is still listed, with zero counts and default health.
    if (const auto found = ports_.find(port); found != ports_.end()) {
      const Entry& entry = found->second;
      if (!entry.line.expired() && !entry.line.owner_before(line) && !line.owner_before(entry.line)) {
        reading.counts = read(*entry.counters);
        reading.health = entry.counters->health.Read();
      }
    }
    readings.push_back(std::move(reading));
  }
  return readings;
}

// Health: each opening that got as far as its line is judged once, from its outcome.
void Stats::judgeHealth(std::int64_t port, const table::SessionPtr& line, const OpeningOutcome& outcome,
                        Counters* counters) {
  if (counters == nullptr) {
    return;
  }
  switch (JudgeOpening(outcome, line != nullptr)) {
    case HealthVerdict::neutral:
      return;
    case HealthVerdict::success:
      counters->health.Succeeded();
      return;
    case HealthVerdict::failure:
      break;
  }
  HealthFailure failure{std::string(proxy::causeName(outcome.cause)), outcome.text, std::chrono::system_clock::now()};
  // Failed runs first, so the failure is recorded even when no callback is set. It returns true
  // only for the failure that turns the line, so one turn gives one call, made with none of this
  // class's locks held.
  if (counters->health.Failed(std::move(failure), health_.failuresToFail) && health_.turnedFailing) {
    health_.turnedFailing(port, line);
  }
}

// Only looks, unlike countersFor: it adds no entry, and returns null when the port's entry belongs
// to another line.
std::shared_ptr<Counters> Stats::registered(std::int64_t port, const table::SessionPtr& line) const {
  std::lock_guard lock(mutex_);
  const auto found = ports_.find(port);
  if (found == ports_.end() || found->second.line.expired() || found->second.line.owner_before(line) ||
      line.owner_before(found->second.line)) {
    return nullptr;
  }
  return found->second.counters;
}

void Stats::CheckPassed(std::int64_t port, const table::SessionPtr& line) {
  // A late check of a replaced line finds no match here, so it cannot clear the new line's
  // failures.
  if (const auto counters = registered(port, line)) {
    counters->health.Succeeded();
  }
}

std::optional<HealthReading> Stats::HealthOf(std::int64_t port, const table::SessionPtr& line) const {
  // Nothing, rather than a healthy reading, when the port no longer holds this line.
  if (table_.Load(port) != line) {
    return std::nullopt;
  }
  // A line without registered counters has had no opening yet: healthy.
  const auto counters = registered(port, line);
  return counters != nullptr ? counters->health.Read() : HealthReading{};
}

void Stats::Watch(std::uint16_t clientPort, std::shared_ptr<OpeningWatch> watch) {
  std::lock_guard lock(watchMutex_);
  // `second` is true only for a new key, so replacing a watch leaves watchCount_ equal to the
  // number of watches.
  if (watches_.insert_or_assign(clientPort, std::move(watch)).second) {
    watchCount_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Stats::Unwatch(std::uint16_t clientPort) {
  std::lock_guard lock(watchMutex_);
  if (watches_.erase(clientPort) > 0) {
    watchCount_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void Stats::deliverWatched(const boost::asio::ip::tcp::endpoint& client, const OpeningOutcome& outcome) {
  // Watches are keyed by client port alone, and a remote client may happen to use the same number.
  if (!client.address().is_loopback()) {
    return;
  }
  // The copy keeps the watch alive if Unwatch erases it meanwhile, and lets watchMutex_ go before
  // the watch's own mutex is taken.
  std::shared_ptr<OpeningWatch> watch;
  {
    std::lock_guard lock(watchMutex_);
    const auto found = watches_.find(client.port());
    if (found == watches_.end()) {
      return;
    }
    watch = found->second;
  }
  {
    std::lock_guard lock(watch->mutex);
    // The first outcome stands: a later opening from the same client port neither replaces it nor
    // signals again.
    if (watch->outcome) {
      return;
    }
    watch->outcome = outcome;
  }
  // Called after both locks are released, so the callback can lock the watch to read the outcome,
  // or call Unwatch, without deadlock.
  if (watch->arrived) {
    watch->arrived();
  }
}

// Sums the slots into cumulative buckets, the form RestoreProcess takes apart again: slots 2, 3, 0
// and 1 read as 2, 5, 5 with count 6. The count comes from the same running sum, so it cannot fall
// below the last bucket while openings are being counted.
HistogramReading Stats::OpeningTimes() const {
  HistogramReading reading;
  std::int64_t running = 0;
  for (std::size_t i = 0; i < OpeningBuckets.size(); ++i) {
    running += histogram_[i].load(std::memory_order_relaxed);
    reading.buckets[i] = running;
  }
  running += histogram_[OpeningBuckets.size()].load(std::memory_order_relaxed);
  reading.count = running;
  reading.sumSeconds = static_cast<double>(process_.openingNanos.load(std::memory_order_relaxed)) / 1e9;
  return reading;
}

}  // namespace tamsio::observe
