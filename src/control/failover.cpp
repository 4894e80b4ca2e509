/*
 * Turns reports of failing lines into rebinding attempts, with one pending per port. LineFailing
 * posts to the pool's first context, where failing logs the cause and then stops, waits out the
 * cooldown through retryAt, queues behind the concurrency limit or starts attempt. attempt repeats
 * the line's own request through GetIp and judges success by what the port holds afterwards. When
 * it ends it gives its slot to the queue, and an attempt that bound nothing returns through
 * retryAt to failing. The bookkeeping has no lock because it is touched on that one context.
 */
#include "control/failover.hpp"

#include "control/handlers.hpp"
#include "core/await.hpp"
#include "core/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <string>
#include <vector>

namespace tamsio::control {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string kindName(const table::Session& line) {
  switch (line.UseType) {
    case 0: return "dynamic";
    case 1: return "static";
    case 2: return "data-centre";
    default: return "other";
  }
}

std::string causeText(const std::optional<observe::HealthReading>& health) {
  if (!health || !health->lastFailure) {
    return "unknown";
  }
  return health->lastFailure->cause + " (" + health->lastFailure->text + ")";
}

}  // namespace

Failover::Failover(Services& services, core::IoPool& pool, observe::Observation& observation, FailoverSettings settings)
    : services_(services), context_(pool.at(0)), observation_(observation), settings_(settings) {}

void Failover::LineFailing(std::int64_t port, table::SessionPtr line) {
  asio::post(context_, [this, port, line = std::move(line)] { failing(port, line); });
}

void Failover::failing(std::int64_t port, const table::SessionPtr& line) {
  const auto health = observation_.stats.HealthOf(port, line);
  if (!health || !health->failing) {
    return;  // replaced, freed, or already healthy again
  }
  const bool fails = settings_.enabled && line->UseType == 0;
  core::logLine(core::LogLevel::warning,
                "port " + std::to_string(port) + " is failing: " + std::to_string(health->consecutiveFailures) +
                    " openings in a row failed on its " + kindName(*line) + " line " + line->Sn + ", last " +
                    causeText(health) + (fails ? "" : settings_.enabled ? "; only dynamic lines fail over" : ""));
  if (!fails) {
    return;
  }
  PortState& state = ports_[port];
  // A report that comes while an attempt is queued, running or waiting for its cooldown is logged
  // and then dropped.
  if (state.pending) {
    return;
  }
  state.pending = true;
  // Without `attempted`, a default lastAttempt would count as an attempt at the clock's epoch and
  // could hold back a port's first one. With a 5-minute cooldown, a line failing again 2 minutes
  // after the last attempt began waits 3 more.
  if (state.attempted && Clock::now() < state.lastAttempt + settings_.cooldown) {
    retryAt(port, state.lastAttempt + settings_.cooldown);
    return;
  }
  if (active_ >= settings_.concurrency) {
    waiting_.emplace_back(port, line);
    return;
  }
  start(port, line);
}

void Failover::retryAt(std::int64_t port, Clock::time_point at) {
  // The lambda itself is handed over, so that co_spawn keeps it while the coroutine reads its
  // captures; calling it here would leave them in a destroyed temporary.
  asio::co_spawn(
      context_,
      [this, port, at]() -> asio::awaitable<void> {
        asio::steady_timer timer(context_, at);
        co_await timer.async_wait(core::useTuple);
        // Cleared before failing runs, which would otherwise take this retry for a pending attempt
        // and return.
        ports_[port].pending = false;
        // Tried again only if the port's line is failing still: a line that came back, or one bound
        // by a call meanwhile, has nothing to fail over from.
        if (table::SessionPtr current = services_.SessionPortMap.Load(port)) {
          failing(port, current);
        }
      },
      asio::detached);
}

void Failover::start(std::int64_t port, table::SessionPtr line) {
  ++active_;
  asio::co_spawn(context_, attempt(port, std::move(line)), asio::detached);
}

asio::awaitable<void> Failover::attempt(std::int64_t port, table::SessionPtr line) {
  // Valid across the awaits: an unordered_map does not move its elements when it grows, and
  // nothing here erases one.
  PortState& state = ports_[port];
  const auto health = observation_.stats.HealthOf(port, line);
  bool retry = false;
  // A line that came back, or was replaced, while the attempt waited its turn needs none.
  if (health && health->failing) {
    state.attempted = true;
    // The cooldown counts from the attempt's start, so the time the service call takes is part of
    // it.
    state.lastAttempt = Clock::now();
    const table::BoundWith& asked = line->Asked;
    Query query({{"port", std::to_string(port)},
                 {"num", "1"},
                 {"country", asked.country},
                 {"state", asked.state},
                 {"city", asked.city},
                 {"zip", asked.zip},
                 {"isp", asked.isp}});
    std::string reply;
    try {
      reply = co_await GetIp(services_, std::move(query));
    } catch (const std::exception& e) {
      reply = std::string("undecodable service data: ") + e.what();
    }
    // The table decides, not the reply: GetIp reports its errors as ordinary text too, and the old
    // line then still holds the port.
    const table::SessionPtr now = services_.SessionPortMap.Load(port);
    const bool ok = now != nullptr && now != line && now->UseType == 0;
    observation_.failovers.Count(ok);
    if (ok) {
      observation_.failovers.Record(port, line, now);
      core::logLine(core::LogLevel::info, "port " + std::to_string(port) + " failed over from line " + line->Sn +
                                              " (exit " + line->Ip + ") to line " + now->Sn + " (exit " + now->Ip +
                                              "); cause: " + causeText(health));
    } else {
      while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) {
        reply.pop_back();
      }
      core::logLine(core::LogLevel::warning,
                    "port " + std::to_string(port) + ": failover of line " + line->Sn + " bound no new line (" +
                        (reply.empty() ? std::string("no line") : reply) + "); tried again in " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.cooldown).count()) +
                        " s if still failing");
      retry = true;
    }
  }
  --active_;
  if (retry) {
    retryAt(port, state.lastAttempt + settings_.cooldown);
  } else {
    state.pending = false;
  }
  // The slot was given back above, and start takes it again at once, which ends the loop: at a
  // limit of 4, active_ goes from 4 to 3, one queued port starts, and it is 4 again.
  while (active_ < settings_.concurrency && !waiting_.empty()) {
    auto [nextPort, nextLine] = std::move(waiting_.front());
    waiting_.pop_front();
    start(nextPort, std::move(nextLine));
  }
}

}  // namespace tamsio::control
