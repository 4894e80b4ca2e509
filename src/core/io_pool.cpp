/*
 * Owns the contexts, the work guards that keep an idle run() from returning, and the threads.
 * Nothing runs until startThreads(); the end goes stop(), join(), then shutdown(), and the
 * destructor does the first two itself.
 */
#include "core/io_pool.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>

namespace tamsio::core {

IoPool::IoPool(std::size_t size) {
  if (size == 0) {
    // hardware_concurrency() may return 0, and with no context next() would take a remainder by
    // zero.
    size = std::max(1u, std::thread::hardware_concurrency());
  }
  for (std::size_t i = 0; i < size; ++i) {
    contexts_.push_back(std::make_unique<Context>(1));
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

IoPool::~IoPool() {
  stop();
  join();
}

boost::asio::io_context& IoPool::next() {
  return *contexts_[nextIndex_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::startThreads() {
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    threads_.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
  }
}

void IoPool::stop() {
  for (auto& ctx : contexts_) {
    ctx->stop();
  }
}

void IoPool::join() {
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  // Emptied so that a repeated join(), such as the destructor's, finds nothing to do.
  threads_.clear();
}

void IoPool::runOnEach(const std::function<void()>& fn) {
  for (auto& ctx : contexts_) {
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    boost::asio::post(*ctx, [&fn, &done] {
      fn();
      done.set_value();
    });
    // Waiting inside the loop keeps fn from running on two contexts at once.
    ran.wait();
  }
}

void IoPool::shutdown() {
  guards_.clear();
  for (auto& ctx : contexts_) {
    ctx->destroyPendingWork();
  }
}


}  // namespace tamsio::core
