// A lean event loop for connections that come and go by the thousand: one per I/O thread, epoll
// underneath, each descriptor registered once (edge-triggered, for reading and writing at once)
// for its whole life, and a connection's state one plain object that the loop calls back.
//
// Nothing in it allocates per event. Deadlines come from lists that share one period each (the
// opening deadline, say): a deadline armed later expires later, so arming and disarming are a
// few pointer moves and the loop looks only at the head of each list.
//
// Thread: everything but post() and stop() runs on the loop's own thread. Before the loop runs
// (and after it has returned) its owner may set it up from its own thread. In debug and sanitizer
// builds add(), retire() and deadlines() abort when called from another thread while the loop runs.
#pragma once

#include <sys/epoll.h>

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tamsio::core {

using LoopClock = std::chrono::steady_clock;

// Whether the loop-only calls check the thread they run on: in debug and sanitizer builds.
#if !defined(NDEBUG) || defined(TAMSIO_THREAD_CHECKS)
inline constexpr bool LoopThreadChecks = true;
#else
inline constexpr bool LoopThreadChecks = false;
#endif

// How long a loop whose epoll_wait fails waits before it tries again, unless posted work or a
// deadline calls it sooner.
inline constexpr std::chrono::milliseconds FailedWaitPause{100};

// What a registered descriptor's owner is told: the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLERR,
// EPOLLHUP, EPOLLRDHUP). With edge triggering, a bit is reported once per change: the owner reads
// or writes until EAGAIN before it waits again.
class Watcher {
 public:
  virtual void onReady(std::uint32_t events) noexcept = 0;

 protected:
  ~Watcher() = default;
};

// An object whose destruction the loop defers to the end of the current batch of events, since
// events already fetched may still name it.
class Retired {
 public:
  virtual ~Retired() = default;
};

class DeadlineList;

// One entry of a deadline list, kept inside the object it belongs to.
class Deadline {
 public:
  Deadline() = default;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  bool armed() const noexcept { return list_ != nullptr; }
  LoopClock::time_point at() const noexcept { return at_; }
  void disarm() noexcept;

 protected:
  // Called by the loop once the deadline has passed; the entry is disarmed by then.
  virtual void onDeadline() noexcept = 0;

 private:
  friend class DeadlineList;
  DeadlineList* list_ = nullptr;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  LoopClock::time_point at_{};
};

// Deadlines of one period, in the order they fall due.
class DeadlineList {
 public:
  explicit DeadlineList(LoopClock::duration period) : period_(period) {}
  DeadlineList(const DeadlineList&) = delete;
  DeadlineList& operator=(const DeadlineList&) = delete;
  ~DeadlineList();

  LoopClock::duration period() const noexcept { return period_; }
  // Arms d to fall due one period after now (disarming it first when armed elsewhere). now must
  // not go back between calls: the loop's clock does not.
  void arm(Deadline& d, LoopClock::time_point now) noexcept;
  // Calls every entry that has fallen due by now, in order; an entry's call may arm or disarm
  // any entry. Gives when the next one falls due.
  std::optional<LoopClock::time_point> expire(LoopClock::time_point now) noexcept;
  std::optional<LoopClock::time_point> next() const noexcept;

 private:
  friend class Deadline;
  void unlink(Deadline& d) noexcept;

  LoopClock::duration period_;
  Deadline* head_ = nullptr;
  Deadline* tail_ = nullptr;
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Registers fd, for reading, writing and hang-ups, edge-triggered, reported to w. w stays valid
  // while fd is open and registered, and until the batch in which it was closed has ended.
  boost::system::error_code add(int fd, Watcher& w) noexcept;

  // Destroys the object once the current batch of events has been handled.
  void retire(std::unique_ptr<Retired> object);

  // The deadline list of this period, made on first use; it lives as long as the loop.
  DeadlineList& deadlines(LoopClock::duration period);

  // The time at the start of the current batch.
  LoopClock::time_point now() const noexcept { return now_; }

  // Runs fn on the loop's thread after the current batch: at once when called from the loop's
  // thread (no wake-up), else once the loop wakes for it. Safe from any thread.
  void post(std::function<void()> fn);

  // Runs batches until stop(); then runs what was posted before the stop and returns. An
  // epoll_wait that fails (other than by a signal) is logged once per run of failures and tried
  // again after FailedWaitPause; meanwhile posted work, deadlines and stop() are still served,
  // readiness is not.
  void run();
  // Safe from any thread.
  void stop() noexcept;

  // Whether the calling thread is the one running the loop.
  bool onLoopThread() const noexcept { return thread_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  // The loop the calling thread runs, or null.
  static EventLoop* current() noexcept;

 private:
  class Wakeup;
  void runPosted();
  int timeoutMillis();
  void waitAfterFailure(int error);
  // Aborts when another thread calls while the loop runs (in builds with LoopThreadChecks).
  void requireLoopThread(const char* call) const noexcept;

  int epoll_ = -1;
  std::unique_ptr<Wakeup> wakeup_;
  std::atomic<std::thread::id> thread_{};
  std::atomic<bool> stopped_{false};
  bool waitFailing_ = false;  // the last epoll_wait failed
  LoopClock::time_point now_ = LoopClock::now();
  std::vector<std::unique_ptr<DeadlineList>> lists_;
  std::vector<std::unique_ptr<Retired>> retired_;
  std::vector<std::function<void()>> local_;   // posted from the loop's thread
  std::mutex mutex_;
  std::vector<std::function<void()>> remote_;  // posted from other threads
  bool wakePending_ = false;                   // under mutex_
};

// One event loop per core, each run by a thread of its own.
class LoopPool {
 public:
  // size 0 means one loop per core.
  explicit LoopPool(std::size_t size = 0);
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  std::size_t size() const noexcept { return loops_.size(); }
  EventLoop& at(std::size_t index) noexcept { return *loops_[index]; }
  // The index of the next loop, round-robin; safe from any thread.
  std::size_t next() noexcept;

  void startThreads();
  // Stops every loop and waits for its thread; what was posted before runs first.
  void stopAndJoin();
  // Runs fn(index) on every loop's thread in turn and returns once it has run on each; also a
  // barrier for what was posted before. Call from outside the pool, while its threads run.
  void runOnEach(const std::function<void(std::size_t)>& fn);

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tamsio::core
