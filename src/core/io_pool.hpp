// One io_context per core, each run by one thread. Connections are handed round-robin to the
// contexts and stay on the one they got, so per-connection state needs no strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tamsio::core {

class IoPool {
 public:
  // size 0 means one context per core.
  explicit IoPool(std::size_t size = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The next context, round-robin; safe from any thread.
  boost::asio::io_context& next();
  boost::asio::io_context& at(std::size_t index) { return *contexts_[index]; }
  std::size_t size() const { return contexts_.size(); }

  // Runs every context on a thread of its own.
  void startThreads();
  void stop();
  void join();

  // Runs fn on every context's thread in turn and returns once it has run on each. Work posted to
  // a context before the call has run by then, so it is also a barrier. Call from outside the pool,
  // while its threads run.
  void runOnEach(const std::function<void()>& fn);

  // Once the threads are joined: destroys the work still pending on every context (connections,
  // timers, coroutine frames) while whatever that work refers to still exists. Sockets and timers
  // that outlive it may still be closed and destroyed; nothing runs on the contexts afterwards.
  void shutdown();

 private:
  // An io_context whose pending work can be destroyed before the context itself.
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    void destroyPendingWork() { shutdown(); }
  };
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> nextIndex_{0};
};

}  // namespace tamsio::core
