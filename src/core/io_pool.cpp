#include "core/io_pool.hpp"

#include <algorithm>

namespace tamsio::core {

IoPool::IoPool(std::size_t size) {
  if (size == 0) {
    size = std::max(1u, std::thread::hardware_concurrency());
  }
  for (std::size_t i = 0; i < size; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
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
  threads_.clear();
}


}  // namespace tamsio::core
