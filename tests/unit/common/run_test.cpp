/*
 * Drives runCoroutine through its outcomes: a value or an exception handed back, work spawned on
 * the side waited for, and a run that outlasts its bound turned into a test failure. For the last,
 * runBriefly runs one of two coroutines that outlast its 50 ms bound and swallows RunNotFinished,
 * so that the recorded failure is what remains to be matched.
 */
#include "unit/common/run.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace tamsio::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> waitForever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> leaveAWaitBehind() {
  // Ends at once while the spawned 24 h wait still holds the context, so the run finds done set
  // but the context not stopped, and picks the other failure text.
  asio::co_spawn(co_await asio::this_coro::executor, waitForever(), asio::detached);
}

// A run with a short bound on a context of the test's own, so nothing is leaked when it times out.
void runBriefly(asio::awaitable<void> (*work)()) {
  asio::io_context io;
  try {
    runCoroutine(io, work(), 50ms);
    ADD_FAILURE() << "the run returned";
  } catch (const RunNotFinished&) {
  }
}

TEST(RunCoroutine, GivesBackWhatTheCoroutineReturnsOrThrows) {
  EXPECT_EQ(runCoroutine([]() -> asio::awaitable<std::string> { co_return "value"; }), "value");
  EXPECT_THROW(runCoroutine([]() -> asio::awaitable<int> {
                 throw std::logic_error("broken");
                 // Not reached, but a co_return makes the lambda a coroutine, so the throw happens
                 // inside its body.
                 co_return 0;
               }),
               std::logic_error);
}

TEST(RunCoroutine, EndsOnlyOnceWhatTheCoroutineStartedHasEnded) {
  bool spawnedEnded = false;
  runCoroutine([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
          co_await timer.async_wait(asio::use_awaitable);
          spawnedEnded = true;
        },
        asio::detached);
  });
  EXPECT_TRUE(spawnedEnded);
}

TEST(RunCoroutine, RunThatDoesNotEndFailsTheTestInsteadOfHanging) {
  EXPECT_NONFATAL_FAILURE(runBriefly(waitForever), "coroutine did not finish within");
  EXPECT_NONFATAL_FAILURE(runBriefly(leaveAWaitBehind), "coroutine finished but left work running");
}

TEST(RunCoroutine, ContextCanBeRunAgain) {
  asio::io_context io;
  EXPECT_EQ(runCoroutine(io, []() -> asio::awaitable<int> { co_return 1; }), 1);
  // The first run left the context stopped; without the restart in runCoroutine this one would
  // return before running anything.
  EXPECT_EQ(runCoroutine(io, []() -> asio::awaitable<int> { co_return 2; }), 2);
}

}  // namespace
}  // namespace tamsio::testing
