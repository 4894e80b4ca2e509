// A listener's pause under a run of EMFILE on an event loop, without running out of descriptors:
// each pause is checked on the loop's own deadline lists, with the loop's time standing still and
// the lists expired by hand; then on a running loop, where each pause is begun from the end of the
// one before, on a list the loop makes while it walks its lists.
#include "core/accept_pause.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace tamsio::core {
namespace {

using namespace std::chrono_literals;
using Action = AcceptStep::Action;

const boost::system::error_code emfile(EMFILE, boost::system::system_category());

TEST(AcceptPause, DoublesToASecondOnTheListOfEachLengthAndStartsOverAfterASuccess) {
  EventLoop loop;  // not running: now() stands still
  int resumed = 0;
  AcceptPause pause(loop, [&] { ++resumed; });
  const LoopClock::time_point t0 = loop.now();

  // Lengths computed by hand from the rule: 5 ms, doubled, at most 1 s.
  const std::chrono::milliseconds run[] = {5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms};
  for (const auto length : run) {
    SCOPED_TRACE(length.count());
    const AcceptStep step = pause.failed(emfile);
    EXPECT_EQ(step.action, Action::Pause);
    EXPECT_EQ(step.wait, length);
    ASSERT_TRUE(pause.paused());
    EXPECT_EQ(pause.until(), t0 + length);
    DeadlineList& list = loop.deadlines(length);
    EXPECT_EQ(list.next(), t0 + length);  // on the list of its own length
    list.expire(t0 + length - 1ns);
    EXPECT_TRUE(pause.paused());
    list.expire(t0 + length);
    EXPECT_FALSE(pause.paused());
    EXPECT_EQ(list.next(), std::nullopt);
  }
  EXPECT_EQ(resumed, static_cast<int>(std::size(run)));

  // A connection that went away is no reason to pause, and keeps the length.
  EXPECT_EQ(pause.failed(boost::system::error_code(ECONNABORTED, boost::system::system_category())).action,
            Action::AcceptNow);
  EXPECT_FALSE(pause.paused());
  EXPECT_EQ(pause.nextLength(), 1000ms);

  pause.succeeded();
  EXPECT_EQ(pause.failed(emfile).wait, 5ms);
  EXPECT_EQ(loop.deadlines(5ms).next(), t0 + 5ms);

  // A listener that closes while paused is not called again.
  pause.cancel();
  EXPECT_FALSE(pause.paused());
  loop.deadlines(5ms).expire(t0 + 1s);
  EXPECT_EQ(resumed, static_cast<int>(std::size(run)));
}

// The running loop: each pause ends in the loop's walk over its lists, and the next pause is begun
// right there on a list of a length not seen before, while lists made later follow in the walk.
TEST(AcceptPause, RunsOnTheLoopWithAListPerLength) {
  EventLoop loop;
  std::vector<LoopClock::duration> waited;
  LoopClock::time_point began{};
  AcceptPause* self = nullptr;
  AcceptPause pause(loop, [&] {
    waited.push_back(loop.now() - began);
    if (waited.size() == 4) {
      loop.stop();
      return;
    }
    began = loop.now();
    self->failed(emfile);
  });
  self = &pause;
  loop.post([&] {
    began = loop.now();
    pause.failed(emfile);
    loop.deadlines(1h);  // a list made after the first pause's, as a connection's would be
  });
  loop.run();
  ASSERT_EQ(waited.size(), 4u);
  const std::chrono::milliseconds lengths[] = {5ms, 10ms, 20ms, 40ms};
  for (std::size_t i = 0; i < waited.size(); ++i) {
    EXPECT_GE(waited[i], lengths[i]);  // never early
  }
  EXPECT_EQ(pause.nextLength(), 80ms);
}

}  // namespace
}  // namespace tamsio::core
