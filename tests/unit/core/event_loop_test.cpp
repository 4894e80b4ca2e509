// The event loop's deadline lists in order and under change from their own calls, and the loop
// itself over a socket pair: readiness reported once per change, work posted from other threads,
// deadlines that wake it (and make new lists as they fall due), retired objects kept to the end of
// their batch, a wait that fails for good, and the loop-only calls made from another thread.
#include "core/event_loop.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tamsio::core {
namespace {

using namespace std::chrono_literals;

struct Named final : Deadline {
  std::string name;
  std::string* log = nullptr;
  std::function<void()> then;
  void onDeadline() noexcept override {
    *log += name;
    if (then) {
      then();
    }
  }
};

TEST(DeadlineList, FallsDueInArmingOrderAndTakesChangesFromItsCalls) {
  std::string log;
  DeadlineList list(100ms);
  Named a, b, c, d;
  for (auto [entry, name] : {std::pair{&a, "a"}, {&b, "b"}, {&c, "c"}, {&d, "d"}}) {
    entry->name = name;
    entry->log = &log;
  }
  const LoopClock::time_point t0{};
  EXPECT_EQ(list.next(), std::nullopt);
  list.arm(a, t0);
  list.arm(b, t0 + 10ms);
  list.arm(c, t0 + 20ms);
  list.arm(a, t0 + 30ms);  // re-armed: now last
  EXPECT_EQ(list.next(), t0 + 110ms);
  EXPECT_EQ(list.expire(t0 + 109ms), t0 + 110ms);
  EXPECT_EQ(log, "");
  // b's call disarms c and arms d; d falls due a period after b's call.
  b.then = [&] {
    c.disarm();
    list.arm(d, t0 + 110ms);
  };
  EXPECT_EQ(list.expire(t0 + 125ms), t0 + 130ms);
  EXPECT_EQ(log, "b");
  EXPECT_FALSE(b.armed());
  EXPECT_FALSE(c.armed());
  EXPECT_EQ(list.expire(t0 + 1s), std::nullopt);
  EXPECT_EQ(log, "bad");
}

TEST(DeadlineList, AnEntryGoneBeforeItFallsDueLeavesTheList) {
  std::string log;
  DeadlineList list(1ms);
  Named kept;
  kept.name = "kept";
  kept.log = &log;
  {
    Named gone;
    gone.log = &log;
    list.arm(gone, {});
    list.arm(kept, {});
  }
  list.expire(LoopClock::time_point{} + 1s);
  EXPECT_EQ(log, "kept");
}

// One end of a socket pair, watched.
struct End final : Watcher {
  int fd = -1;
  std::uint32_t seen = 0;
  int calls = 0;
  std::function<void()> then;
  void onReady(std::uint32_t events) noexcept override {
    seen |= events;
    ++calls;
    if (then) {
      then();
    }
  }
};

struct Pair {
  int fds[2];
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST(EventLoop, ReportsReadinessPostsAndWakesForDeadlines) {
  EventLoop loop;
  Pair pair;
  End end;
  end.fd = pair.fds[0];
  ASSERT_FALSE(loop.add(end.fd, end));
  std::thread runner([&] { loop.run(); });

  // Writable at once; readable once the peer writes.
  std::promise<std::uint32_t> readable;
  std::promise<void> posted;
  loop.post([&] {
    EXPECT_TRUE(loop.onLoopThread());
    EXPECT_EQ(EventLoop::current(), &loop);
    EXPECT_TRUE(end.seen & EPOLLOUT);
    end.then = [&] {
      if (end.seen & EPOLLIN) {
        end.then = nullptr;
        readable.set_value(end.seen);
      }
    };
    posted.set_value();
  });
  posted.get_future().wait();
  ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
  EXPECT_TRUE(readable.get_future().get() & EPOLLIN);

  // A deadline wakes the loop by itself.
  std::promise<LoopClock::duration> fired;
  struct Timer final : Deadline {
    std::promise<LoopClock::duration>* fired;
    LoopClock::time_point armedAt;
    void onDeadline() noexcept override { fired->set_value(LoopClock::now() - armedAt); }
  } timer;
  timer.fired = &fired;
  loop.post([&] {
    timer.armedAt = LoopClock::now();
    loop.deadlines(30ms).arm(timer, loop.now());
  });
  EXPECT_GE(fired.get_future().get(), 25ms);

  loop.stop();
  runner.join();
  EXPECT_FALSE(loop.onLoopThread());
}

TEST(EventLoop, RetiredObjectsLiveToTheEndOfTheBatch) {
  EventLoop loop;
  int destroyed = 0;
  struct Counted final : Retired {
    int* destroyed;
    explicit Counted(int* d) : destroyed(d) {}
    ~Counted() override { ++*destroyed; }
  };
  loop.post([&] {
    loop.retire(std::make_unique<Counted>(&destroyed));
    loop.post([&] {
      EXPECT_EQ(destroyed, 1);  // the next batch
      loop.stop();
    });
    EXPECT_EQ(destroyed, 0);
  });
  loop.run();
  EXPECT_EQ(destroyed, 1);
}

// A deadline whose call makes the list of a new period while the loop walks its lists, from a list
// that is not the last: the lists grow (and move) under the walk. The deadline falls due twelve
// times on the first list; each time it also arms a marker on a list of a period not seen before.
TEST(EventLoop, ADeadlineMayMakeTheListOfANewPeriod) {
  EventLoop loop;
  struct Marker final : Deadline {
    void onDeadline() noexcept override {}
  };
  struct Chain final : Deadline {
    EventLoop* loop = nullptr;
    std::vector<int> fired;
    Marker markers[12];
    void onDeadline() noexcept override {
      const int step = static_cast<int>(fired.size());
      fired.push_back(step);
      loop->deadlines(1h + std::chrono::seconds(step)).arm(markers[step], loop->now());
      if (fired.size() == std::size(markers)) {
        loop->stop();
        return;
      }
      loop->deadlines(50us).arm(*this, loop->now());
    }
  } chain;
  chain.loop = &loop;
  loop.deadlines(50us).arm(chain, loop.now());  // set up before the loop runs, from its owner
  loop.run();
  EXPECT_EQ(chain.fired, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  for (const Marker& marker : chain.markers) {
    EXPECT_TRUE(marker.armed());
  }
}

// The descriptor number of the loop's epoll instance: the one that a new loop adds.
int newEpollDescriptor(const std::function<void()>& make) {
  auto epolls = [] {
    std::vector<int> found;
    for (int fd = 0; fd < 1024; ++fd) {
      char link[64] = {};
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && std::string(link) == "anon_inode:[eventpoll]") {
        found.push_back(fd);
      }
    }
    return found;
  };
  const std::vector<int> before = epolls();
  make();
  for (const int fd : epolls()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) {
      return fd;
    }
  }
  return -1;
}

// A loop whose epoll_wait fails for good (its descriptor no longer an epoll instance) says so once,
// goes on serving posted work, deadlines and its stop, and does not spin while it waits.
TEST(EventLoop, AFailingWaitIsLoggedOnceAndDoesNotSpin) {
  std::unique_ptr<EventLoop> loop;
  const int epollFd = newEpollDescriptor([&] { loop = std::make_unique<EventLoop>(); });
  ASSERT_GE(epollFd, 0);
  const int other = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::dup2(other, epollFd), epollFd);  // epoll_wait now fails with EINVAL
  ::close(other);

  // The loop's messages go to a file for the length of the test.
  char path[] = "/tmp/event_loop_test_XXXXXX";
  const int logFile = ::mkstemp(path);
  ASSERT_GE(logFile, 0);
  ::unlink(path);
  ::fflush(stderr);
  const int savedStderr = ::dup(2);
  ::dup2(logFile, 2);

  std::promise<clockid_t> cpuClock;
  std::thread runner([&] {
    clockid_t id{};
    ::pthread_getcpuclockid(::pthread_self(), &id);
    cpuClock.set_value(id);
    loop->run();
  });
  const clockid_t loopCpu = cpuClock.get_future().get();
  auto cpuNow = [&] {
    timespec t{};
    ::clock_gettime(loopCpu, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };

  // Posted work still runs, and a deadline still falls due, not early.
  for (int i = 0; i < 3; ++i) {
    std::promise<void> ran;
    loop->post([&] { ran.set_value(); });
    ran.get_future().wait();
  }
  std::promise<LoopClock::duration> fired;
  struct Timer final : Deadline {
    std::promise<LoopClock::duration>* fired;
    LoopClock::time_point armedAt;
    void onDeadline() noexcept override { fired->set_value(LoopClock::now() - armedAt); }
  } timer;
  timer.fired = &fired;
  loop->post([&] {
    timer.armedAt = LoopClock::now();
    loop->deadlines(30ms).arm(timer, loop->now());
  });
  EXPECT_GE(fired.get_future().get(), 25ms);

  // Idle, it waits between tries: a loop that tried again at once would burn the whole time.
  const auto cpuBefore = cpuNow();
  const auto wallBefore = LoopClock::now();
  std::this_thread::sleep_for(400ms);
  const auto cpuSpent = cpuNow() - cpuBefore;
  const auto wallSpent = LoopClock::now() - wallBefore;

  loop->stop();
  runner.join();
  ::fflush(stderr);
  ::dup2(savedStderr, 2);
  ::close(savedStderr);

  EXPECT_LT(cpuSpent, wallSpent / 4);
  std::string written(4096, '\0');
  const ssize_t n = ::pread(logFile, written.data(), written.size(), 0);
  ::close(logFile);
  written.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_NE(written.find("event loop: epoll_wait failed: Invalid argument"), std::string::npos) << written;
}

// The loop-only calls, from another thread while the loop runs: caught in debug and sanitizer
// builds. Before the loop runs, its owner sets it up from its own thread (the tests above do).
TEST(EventLoopDeathTest, LoopOnlyCallsFromAnotherThreadAbort) {
  if (!LoopThreadChecks) {
    GTEST_SKIP() << "built without thread checks";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Nothing final : Retired {};
  const std::function<void(EventLoop&)> calls[] = {
      [](EventLoop& loop) { loop.deadlines(1s); },
      [](EventLoop& loop) { loop.retire(std::make_unique<Nothing>()); },
      [](EventLoop& loop) {
        End end;
        Pair pair;
        end.fd = pair.fds[0];
        (void)loop.add(end.fd, end);
      },
  };
  for (const auto& call : calls) {
    EXPECT_DEATH(
        {
          EventLoop loop;
          std::promise<void> running;
          loop.post([&] { running.set_value(); });
          std::thread runner([&] { loop.run(); });
          running.get_future().wait();
          call(loop);
          loop.stop();
          runner.join();
        },
        "called from a thread other than the loop's");
  }
}

}  // namespace
}  // namespace tamsio::core
