// How the process is asked to stop: SIGTERM or SIGINT, taken synchronously by the main thread.
// Both are blocked in every thread (the mask is inherited by threads started later), so no thread
// is interrupted and no handler runs in signal context; the main thread picks them up with
// sigtimedwait between its other duties. Signals the program handles later belong here too.
#pragma once

#include <chrono>

namespace tamsio::app {

class StopSignals {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread. Construct before any thread starts. They
  // stay blocked for the rest of the process: once a stop is under way, a further signal must not
  // end it by the default action halfway through.
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits up to timeout for a stop signal; its number, or 0 when none came (or another signal
  // interrupted the wait).
  int wait(std::chrono::milliseconds timeout) const;
};

}  // namespace tamsio::app
