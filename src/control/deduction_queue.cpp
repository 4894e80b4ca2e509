#include "control/deduction_queue.hpp"

#include "core/build_config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <malloc.h>

#include <optional>
#include <string>
#include <utility>

namespace tamsio::control {

namespace {

boost::asio::awaitable<void> fetchPage(remote::ServiceApi& service, std::int64_t port, std::function<void()> done) {
  // The page and any failure are dropped: the fetch exists for the line's first upstream use.
  co_await service.ProxyGet(std::string(core::build::IpInfoUrl), "127.0.0.1:" + std::to_string(port));
  done();
}

}  // namespace

DeductionQueue::Fetch FetchPageThroughPort(core::IoPool& pool, remote::ServiceApi& service) {
  return [&pool, &service](std::int64_t port, std::function<void()> done) {
    boost::asio::co_spawn(pool.next(), fetchPage(service, port, std::move(done)), boost::asio::detached);
  };
}

DeductionQueue::DeductionQueue(const table::SessionMap& table, Fetch fetch, int concurrency)
    : table_(table), fetch_(std::move(fetch)), concurrency_(concurrency) {}

void DeductionQueue::Push(std::int64_t port, table::SessionPtr session) {
  {
    std::lock_guard lock(mutex_);
    if (active_ >= concurrency_) {
      pending_.push_back({port, std::move(session)});
      return;
    }
    ++active_;
  }
  fetch_(port, [this] { finished(); });
}

void DeductionQueue::finished() {
  // A burst of fetches leaves the heap at its high-water mark; once a large one is through, the
  // memory goes back to the system.
  constexpr int TrimAfter = 256;
  std::optional<std::int64_t> next;
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    ++sinceTrim_;
    while (!next && !pending_.empty()) {
      Pending candidate = std::move(pending_.front());
      pending_.pop_front();
      // A line freed or replaced while its fetch waited: its port now serves another line, or none.
      if (table_.Load(candidate.port) == candidate.session) {
        next = candidate.port;
      }
    }
    if (!next && --active_ == 0 && sinceTrim_ >= TrimAfter) {
      sinceTrim_ = 0;
      trim = true;
    }
  }
  if (next) {
    fetch_(*next, [this] { finished(); });
  } else if (trim) {
    malloc_trim(0);
  }
}

}  // namespace tamsio::control
