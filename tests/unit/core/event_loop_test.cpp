// The event loop's deadline lists in order and under change from their own calls, and the loop
// itself over a socket pair: readiness reported once per change, work posted from other threads,
// deadlines that wake it, and retired objects kept to the end of their batch.
#include "core/event_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace tamsio::core
