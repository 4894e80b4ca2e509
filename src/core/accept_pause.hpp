// A listener's pause after accept errors, on an event loop. The accept-error policy
// (accept_loop.hpp, nextAcceptStep) says whether to pause and for how long: 5 ms after the first
// error that needs one, doubling while such errors go on, up to 1 s, and from 5 ms again after a
// successful accept. The pause is a deadline on the loop's list of its length, so each new length
// is a list of its own; once it is over the listener is called to accept again (edge-triggered
// readiness would not report the waiting connections a second time).
//
// Thread: the loop's.
#pragma once

#include "core/accept_loop.hpp"
#include "core/event_loop.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>

namespace tamsio::core {

class AcceptPause final : private Deadline {
 public:
  // resume runs on the loop once a pause is over.
  AcceptPause(EventLoop& loop, std::function<void()> resume) : loop_(loop), resume_(std::move(resume)) {}

  // After an accept that failed with ec: the policy's step. When it is a pause, the pause has
  // begun: the listener accepts nothing until resume is called.
  AcceptStep failed(const boost::system::error_code& ec);
  // After a successful accept: the next pause starts over at the shortest.
  void succeeded() noexcept { length_ = FirstAcceptPause; }
  // Ends a pause without resuming (the listener closes).
  void cancel() noexcept { disarm(); }

  bool paused() const noexcept { return armed(); }
  // When the pause ends; only while paused.
  LoopClock::time_point until() const noexcept { return at(); }
  // The length of the next pause.
  std::chrono::milliseconds nextLength() const noexcept { return length_; }

 private:
  void onDeadline() noexcept override { resume_(); }

  EventLoop& loop_;
  std::function<void()> resume_;
  std::chrono::milliseconds length_ = FirstAcceptPause;
};

}  // namespace tamsio::core
