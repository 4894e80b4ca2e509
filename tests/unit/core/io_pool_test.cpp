/*
 * Takes a pool of I/O contexts through its life, with work posted to one context or run on each,
 * and stop called before join so that the threads can end.
 */
#include "core/io_pool.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tamsio::core {
namespace {

TEST(IoPool, RunOnEachRunsOnEveryContextsThreadAfterWhatWasPostedBefore) {
  IoPool pool(3);
  pool.startThreads();
  std::mutex mutex;
  std::set<std::thread::id> threads;
  int postedBefore = 0;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    boost::asio::post(pool.at(i), [&] {
      std::lock_guard lock(mutex);
      ++postedBefore;
    });
  }
  pool.runOnEach([&] {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  });
  // Read without the mutex, so runOnEach may return only once its function has run on all three
  // contexts, behind the increments queued there.
  EXPECT_EQ(postedBefore, 3);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  pool.stop();
  pool.join();
}

// A stop destroys the work still pending while what that work refers to still exists, before the
// pool itself goes.
TEST(IoPool, ShutdownDestroysPendingWorkWithoutRunningIt) {
  IoPool pool(2);
  pool.startThreads();
  pool.stop();
  pool.join();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  // No thread is left to run this. The handler is now the int's only owner, so watch expires just
  // when the handler is destroyed.
  boost::asio::post(pool.at(1), [held = std::move(held), &ran] { ran = true; });
  EXPECT_FALSE(watch.expired());
  pool.shutdown();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tamsio::core
