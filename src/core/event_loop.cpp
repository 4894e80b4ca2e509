/*
 * Runs readiness callbacks, deadlines and posted work on the thread that calls run(). A round
 * waits in epoll, reads the clock once, hands the events to their watchers, expires the deadline
 * lists, runs posted work and destroys retired objects last, so that an event fetched earlier in
 * the round does not name a destroyed one. Other threads come in through post() and stop(), which
 * end the wait by writing to an eventfd. LoopPool gives each of its loops a thread and joins them
 * on shutdown.
 */
#include "core/event_loop.hpp"

#include "core/log.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <string>

namespace tamsio::core {

namespace {

thread_local EventLoop* currentLoop = nullptr;

// Events fetched per epoll_wait.
constexpr int BatchSize = 128;

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

}  // namespace

void Deadline::disarm() noexcept {
  if (list_ != nullptr) {
    list_->unlink(*this);
  }
}

DeadlineList::~DeadlineList() {
  // Entries may outlive the list; unlinking them leaves no pointer to it behind.
  while (head_ != nullptr) {
    unlink(*head_);
  }
}

void DeadlineList::unlink(Deadline& d) noexcept {
  (d.prev_ != nullptr ? d.prev_->next_ : head_) = d.next_;
  (d.next_ != nullptr ? d.next_->prev_ : tail_) = d.prev_;
  d.prev_ = d.next_ = nullptr;
  d.list_ = nullptr;
}

void DeadlineList::arm(Deadline& d, LoopClock::time_point now) noexcept {
  // An entry is on one list at most. Appending at the tail keeps the list sorted, since the period
  // is the same for all and now does not go back.
  d.disarm();
  d.at_ = now + period_;
  d.list_ = this;
  d.prev_ = tail_;
  (tail_ != nullptr ? tail_->next_ : head_) = &d;
  tail_ = &d;
}

std::optional<LoopClock::time_point> DeadlineList::expire(LoopClock::time_point now) noexcept {
  // With a 5 ms period, entries armed at 100 and 103 fall due at 105 and 108: expire(106) calls
  // the first and returns 108.
  while (head_ != nullptr && head_->at_ <= now) {
    Deadline& due = *head_;
    // Unlinked before the call, so that onDeadline may arm the entry again; the loop then starts
    // over from the current head.
    unlink(due);
    due.onDeadline();
  }
  return next();
}

std::optional<LoopClock::time_point> DeadlineList::next() const noexcept {
  if (head_ == nullptr) {
    return std::nullopt;
  }
  return head_->at_;
}

// The eventfd that wakes the loop for work posted from other threads.
class EventLoop::Wakeup final : public Watcher {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) {
      throw boost::system::system_error(lastError(), "eventfd");
    }
  }
  ~Wakeup() { ::close(fd_); }

  int fd() const { return fd_; }
  void signal() noexcept {
    const std::uint64_t one = 1;
    // The result can be ignored: a write that would overflow the counter fails, but the descriptor
    // is readable then anyway.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void onReady(std::uint32_t) noexcept override {
    std::uint64_t count = 0;
    // One read resets the counter to zero, however many signals were added up in it.
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) {
    throw boost::system::system_error(lastError(), "epoll_create1");
  }
  // The destructor does not run when the constructor throws, so epoll_ is closed by hand on both
  // failure paths.
  try {
    wakeup_ = std::make_unique<Wakeup>();
  } catch (...) {
    ::close(epoll_);
    throw;
  }
  if (const auto ec = add(wakeup_->fd(), *wakeup_)) {
    ::close(epoll_);
    throw boost::system::system_error(ec, "epoll_ctl");
  }
}

EventLoop::~EventLoop() {
  retired_.clear();
  ::close(epoll_);
}

EventLoop* EventLoop::current() noexcept { return currentLoop; }

void EventLoop::requireLoopThread(const char* call) const noexcept {
  if constexpr (LoopThreadChecks) {
    const std::thread::id running = thread_.load(std::memory_order_relaxed);
    // A default id means that the loop is not running, which lets its owner set it up from another
    // thread.
    if (running != std::thread::id{} && running != std::this_thread::get_id()) {
      std::fprintf(stderr, "EventLoop::%s called from a thread other than the loop's\n", call);
      std::abort();
    }
  }
}

boost::system::error_code EventLoop::add(int fd, Watcher& w) noexcept {
  requireLoopThread("add");
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &w;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return lastError();
  }
  return {};
}

void EventLoop::retire(std::unique_ptr<Retired> object) {
  requireLoopThread("retire");
  retired_.push_back(std::move(object));
}

DeadlineList& EventLoop::deadlines(LoopClock::duration period) {
  requireLoopThread("deadlines");
  for (const auto& list : lists_) {
    if (list->period() == period) {
      return *list;
    }
  }
  // The lists are held by pointer, so references handed out earlier stay valid when the vector
  // grows.
  lists_.push_back(std::make_unique<DeadlineList>(period));
  return *lists_.back();
}

void EventLoop::post(std::function<void()> fn) {
  if (onLoopThread()) {
    local_.push_back(std::move(fn));
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    remote_.push_back(std::move(fn));
    // Only the first post since the last runPosted() signals. That call clears the flag under the
    // same lock that takes the queue, so work queued later wakes the loop again.
    wake = !wakePending_;
    wakePending_ = true;
  }
  if (wake) {
    wakeup_->signal();
  }
}

void EventLoop::stop() noexcept {
  stopped_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    // Posts that follow need no signal of their own, as the one below wakes the loop.
    wakePending_ = true;
  }
  wakeup_->signal();
}

void EventLoop::runPosted() {
  // Work posted by what runs here waits for the next batch, so a task that posts itself again
  // lets the other connections in.
  std::vector<std::function<void()>> batch;
  batch.swap(local_);
  {
    std::lock_guard lock(mutex_);
    wakePending_ = false;
    // Work from the loop's own thread runs first, then the remote work in the order it was posted.
    if (batch.empty()) {
      batch.swap(remote_);
    } else {
      for (auto& fn : remote_) {
        batch.push_back(std::move(fn));
      }
      remote_.clear();
    }
  }
  for (auto& fn : batch) {
    fn();
  }
}

int EventLoop::timeoutMillis() {
  // Local posts do not signal the eventfd, so the loop must not sleep while any are queued.
  if (!local_.empty()) {
    return 0;
  }
  std::optional<LoopClock::time_point> first;
  for (const auto& list : lists_) {
    const auto next = list->next();
    if (next && (!first || *next < *first)) {
      first = next;
    }
  }
  if (!first) {
    return -1;
  }
  // Rounded up: with 0.4 ms left, a timeout of 0 would spin until the deadline, while 1 wakes
  // after it. An overdue deadline gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - LoopClock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

// The wait of a round whose epoll_wait failed. The failure is not the events' (EBADF, EFAULT,
// EINVAL: the loop's own descriptor or memory), so it will most likely repeat: trying again at
// once would spin a core. Instead the loop waits as epoll would have for posted work, a stop or
// the next deadline, on the wake-up's descriptor alone, and at most FailedWaitPause.
void EventLoop::waitAfterFailure(int error) {
  if (!waitFailing_) {
    waitFailing_ = true;
    logLine(LogLevel::error, std::string("event loop: epoll_wait failed: ") + std::strerror(error) +
                                 "; sockets wait until it works again");
  }
  const int timeout = timeoutMillis();
  const int pause = static_cast<int>(FailedWaitPause.count());
  pollfd wake{wakeup_->fd(), POLLIN, 0};
  // A deadline 30 ms away waits 30, one 400 ms away waits 100, and none at all also waits 100. The
  // wake-up is drained here because epoll cannot report it.
  if (::poll(&wake, 1, timeout < 0 ? pause : std::min(timeout, pause)) > 0) {
    wakeup_->onReady(EPOLLIN);
  }
}

void EventLoop::run() {
  thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  EventLoop* const outer = currentLoop;
  currentLoop = this;
  epoll_event events[BatchSize];
  while (!stopped_.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(epoll_, events, BatchSize, timeoutMillis());
    if (n < 0) {
      const int error = errno;
      n = 0;
      if (error != EINTR) {
        waitAfterFailure(error);
      }
    } else if (waitFailing_) {
      waitFailing_ = false;
      logLine(LogLevel::info, "event loop: epoll_wait works again");
    }
    // Read after the wait, so that deadlines which passed during it expire in this round.
    now_ = LoopClock::now();
    for (int i = 0; i < n; ++i) {
      static_cast<Watcher*>(events[i].data.ptr)->onReady(events[i].events);
    }
    // By index: a deadline's call may make the list of a new period, which moves the others.
    for (std::size_t i = 0; i < lists_.size(); ++i) {
      lists_[i]->expire(now_);
    }
    runPosted();
    retired_.clear();
  }
  // Runs what was queued before the stop was noticed; anything this last batch posts locally stays
  // queued.
  runPosted();
  retired_.clear();
  currentLoop = outer;
  thread_.store(std::thread::id{}, std::memory_order_relaxed);
}

LoopPool::LoopPool(std::size_t size) {
  if (size == 0) {
    // hardware_concurrency() may return 0 when the count is unknown; the pool still gets one loop.
    size = std::max(1u, std::thread::hardware_concurrency());
  }
  for (std::size_t i = 0; i < size; ++i) {
    loops_.push_back(std::make_unique<EventLoop>());
  }
}

LoopPool::~LoopPool() { stopAndJoin(); }

std::size_t LoopPool::next() noexcept { return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

void LoopPool::startThreads() {
  for (auto& loop : loops_) {
    threads_.emplace_back([l = loop.get()] { l->run(); });
  }
}

void LoopPool::stopAndJoin() {
  // All loops are told to stop before the first join, so they wind down side by side.
  for (auto& loop : loops_) {
    loop->stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  // A second call, such as the destructor's, finds no thread left to join.
  threads_.clear();
}

void LoopPool::runOnEach(const std::function<void(std::size_t)>& fn) {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    loops_[i]->post([&fn, &done, i] {
      fn(i);
      done.set_value();
    });
    // The wait keeps fn, done and i alive for the task. On a loop's own thread it would block the
    // very task it waits for.
    ran.wait();
  }
}

}  // namespace tamsio::core
