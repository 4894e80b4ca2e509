/*
 * Blocks the stop signals in the constructing thread and later collects them with sigtimedwait;
 * both steps use the same set, because a signal waited for but left unblocked could still take its
 * default action.
 */
#include "app/stop.hpp"

#include <csignal>
#include <ctime>

namespace tamsio::app {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopSignals::wait(std::chrono::milliseconds timeout) const {
  const sigset_t set = stopSet();
  if (timeout < std::chrono::milliseconds::zero()) {
    timeout = std::chrono::milliseconds::zero();
  }
  // 1500 ms becomes tv_sec 1 and tv_nsec 500000000; sigtimedwait rejects a tv_nsec of a full
  // second or more.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec wait{};
  wait.tv_sec = static_cast<std::time_t>(seconds.count());
  wait.tv_nsec = static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count());
  const int signal = sigtimedwait(&set, nullptr, &wait);
  return signal > 0 ? signal : 0;
}

}  // namespace tamsio::app
