/*
 * Lets several waiters share one end, set by a deadline or by Cancel. Done sleeps on a timer of
 * its own and lists it in waiters_ under mutex_; Cancel takes the list under the same lock and
 * wakes each timer. Passing the deadline changes no state: Err compares it with the clock.
 */
#include "asio_path/context.hpp"

#include "core/await.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace tamsio::upstream {

namespace asio = boost::asio;

std::shared_ptr<Context> Context::Background() {
  static const auto background = std::make_shared<Context>(Private{}, true, std::nullopt);
  return background;
}

std::shared_ptr<Context> Context::WithCancel() { return std::make_shared<Context>(Private{}, false, std::nullopt); }

std::shared_ptr<Context> Context::WithDeadline(Clock::time_point deadline) {
  return std::make_shared<Context>(Private{}, false, deadline);
}

std::shared_ptr<Context> Context::WithTimeout(Clock::duration timeout) { return WithDeadline(Clock::now() + timeout); }

Context::Context(Private, bool background, std::optional<Clock::time_point> deadline)
    : background_(background), deadline_(deadline) {}

void Context::Cancel() {
  if (background_) {
    return;
  }
  std::vector<TimerPtr> waiters;
  {
    std::lock_guard lock(mutex_);
    // A context that ended at its deadline keeps that reason.
    if (cancelled_ || (deadline_ && Clock::now() >= *deadline_)) {
      return;
    }
    cancelled_ = true;
    // Emptied under the lock but woken after it is released, so posting never happens with mutex_
    // held.
    waiters.swap(waiters_);
  }
  for (auto& timer : waiters) {
    // A steady_timer may only be touched on its own executor.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

Cause Context::Err() const {
  {
    std::lock_guard lock(mutex_);
    // Checked before the deadline, so a context cancelled in time keeps that reason once the
    // deadline has passed too.
    if (cancelled_) {
      return failure(SocksErrc::contextCanceled);
    }
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    return failure(SocksErrc::deadlineExceeded);
  }
  return {};
}

asio::awaitable<Cause> Context::Done() {
  if (auto err = Err()) {
    co_return err;
  }
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    deadline_.value_or(Clock::time_point::max()));
  {
    std::lock_guard lock(mutex_);
    // A Cancel that ran since the Err call above has already emptied waiters_; a timer added now
    // would miss it and, without a deadline, sleep on.
    if (cancelled_) {
      co_return failure(SocksErrc::contextCanceled);
    }
    if (!background_) {
      waiters_.push_back(timer);
    }
  }
  co_await timer->async_wait(core::useTuple);
  {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, timer);
  }
  co_return Err();
}

}  // namespace tamsio::upstream
