/*
 * Turns opening outcomes into a running verdict on a line. JudgeOpening sorts one outcome, and its
 * caller then passes a failure to Failed or a success to Succeeded, while a neutral one leaves the
 * state alone. The mutex makes the run, the flag and the last failure change together for Read;
 * being atomic, the first two let Succeeded look without locking.
 */
#include "observe/port_health.hpp"

#include <utility>

namespace tamsio::observe {

bool NodeReplyNamesTarget(std::uint8_t code) { return code >= 4 && code <= 8; }

HealthVerdict JudgeOpening(const proxy::OpeningOutcome& outcome, bool lookedUp) {
  if (outcome.made()) {
    return HealthVerdict::success;
  }
  if (!lookedUp) {
    return HealthVerdict::neutral;
  }
  switch (outcome.cause) {
    case proxy::OpeningCause::dialFailed:
      return outcome.nodeReply && NodeReplyNamesTarget(*outcome.nodeReply) ? HealthVerdict::neutral
                                                                           : HealthVerdict::failure;
    case proxy::OpeningCause::deadline:
      return HealthVerdict::failure;
    default:
      return HealthVerdict::neutral;
  }
}

bool PortHealth::Failed(HealthFailure failure, int threshold) {
  std::lock_guard lock(mutex_);
  last_ = std::move(failure);
  // fetch_add returns the old count, hence the + 1. With a threshold of 5 the fifth failure in a
  // row returns true; the sixth finds failing_ set and returns false.
  const std::int64_t run = consecutive_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (run >= threshold && !failing_.load(std::memory_order_relaxed)) {
    failing_.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void PortHealth::Succeeded() {
  if (consecutive_.load(std::memory_order_relaxed) == 0 && !failing_.load(std::memory_order_relaxed)) {
    return;
  }
  std::lock_guard lock(mutex_);
  consecutive_.store(0, std::memory_order_relaxed);
  failing_.store(false, std::memory_order_relaxed);
}

HealthReading PortHealth::Read() const {
  std::lock_guard lock(mutex_);
  return HealthReading{failing_.load(std::memory_order_relaxed), consecutive_.load(std::memory_order_relaxed), last_};
}

}  // namespace tamsio::observe
