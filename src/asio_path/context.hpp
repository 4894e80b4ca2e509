// A context bounds an upstream dial: it may carry a deadline and may be cancelled, and once it
// has ended it says why. The background context never ends and carries no deadline; a null
// ContextPtr is an absent context, which the dial operations refuse with "nil context".
#pragma once

#include "upstream/socks_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tamsio::upstream {

class Context {
  struct Private {};

 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Context> Background();
  // Ends only when Cancel is called.
  static std::shared_ptr<Context> WithCancel();
  // Ends at the deadline, or earlier by Cancel.
  static std::shared_ptr<Context> WithDeadline(Clock::time_point deadline);
  static std::shared_ptr<Context> WithTimeout(Clock::duration timeout);

  Context(Private, bool background, std::optional<Clock::time_point> deadline);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool IsBackground() const { return background_; }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Safe from any thread. Ends the context with "context canceled", unless it has already ended;
  // a background context cannot be cancelled.
  void Cancel();

  // Empty while the context lives, else "context canceled" or "context deadline exceeded". Once
  // ended, the reason never changes.
  Cause Err() const;

  // Completes on the caller's executor when the context ends and gives Err(). Waiting on the
  // background context only ends through cancellation of the awaiting operation, which then
  // gives an empty cause.
  boost::asio::awaitable<Cause> Done();

 private:
  using TimerPtr = std::shared_ptr<boost::asio::steady_timer>;

  const bool background_;
  const std::optional<Clock::time_point> deadline_;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  // Waiters sleep on their own executor's timer; Cancel wakes each by posting to that executor.
  std::vector<TimerPtr> waiters_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace tamsio::upstream
