// The health of a port's line, fed by its own openings' outcomes: which outcomes speak about the
// line, and the state they leave (`ok`, or `failing` after a run of the line's own failures).
// No work per byte: an opening is judged once, from the outcome value the counters already read.
#pragma once

#include "proxy/opening_outcome.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tamsio::observe {

// Consecutive failures of the line itself that make it `failing` (-health_failures).
inline constexpr int DefaultHealthFailures = 5;

enum class HealthVerdict { neutral, success, failure };

// Whether a SOCKS reply code from the node names the target rather than the line: 04 (host
// unreachable), 05 (connection refused) and 06 (TTL expired, the target did not answer) are what
// the node met at the target, and a client retrying one dead target must not fail a good line;
// 07 and 08 refuse the request's kind, which the line cannot change. 01 (general failure), 02 (not
// allowed: the node refuses the line itself), 03 (network unreachable: the exit's own network is
// down, whatever the target) and any code beyond the standard ones count against the line.
bool NodeReplyNamesTarget(std::uint8_t code);

// What one opening tells about its port's line. `lookedUp` is whether the opening got as far as
// the line (a refusal before that, such as a client's bad request or a slow head, says nothing about
// it). A tunnel made is a success; a failed dial (the node unreachable, its handshake or
// authentication failing, its refusal with a code that does not name the target) and the opening
// deadline passing while the line was dialled are failures; everything else (no line, a client's bad
// request, an unsupported protocol, a web page, a client that left) is neutral.
HealthVerdict JudgeOpening(const proxy::OpeningOutcome& outcome, bool lookedUp);

struct HealthFailure {
  std::string cause;  // the opening cause's name: "dial_failed", "deadline"
  std::string text;   // the refusal's text, as an HTTP client is shown it
  std::chrono::system_clock::time_point time{};
};

struct HealthReading {
  bool failing = false;
  std::int64_t consecutiveFailures = 0;
  std::optional<HealthFailure> lastFailure;
};

// The health of one line. Any thread. A success costs two relaxed loads while the line is healthy.
class PortHealth {
 public:
  // A failure of the line; true when it is the one that turned the line `failing` (the
  // `threshold`-th in a row), so that exactly one caller acts on the change.
  bool Failed(HealthFailure failure, int threshold);
  // A tunnel made or an exit check passed: `ok` again, the run of failures over. The last failure
  // stays on show.
  void Succeeded();
  HealthReading Read() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<std::int64_t> consecutive_{0};
  std::atomic<bool> failing_{false};
  std::optional<HealthFailure> last_;  // mutex_
};

}  // namespace tamsio::observe
