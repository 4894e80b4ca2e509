// The deduction fetch that follows every binding: one plain-HTTP GET of the IP-information page
// through the port just bound, so that the line's first upstream use happens at once. Fetches run
// a few at a time; the page and any failure are dropped.
#pragma once

#include "core/io_pool.hpp"
#include "remote/service_api.hpp"
#include "table/session_map.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace tamsio::control {

// One call may bind thousands of ports, and thousands of transfers in flight at once would grow the
// heap by their buffers for good; queued, the heap stays at the size of a few transfers.
inline constexpr int DeductionConcurrency = 32;

// Runs deduction fetches a few at a time. A fetch is for the line it was started with: when its
// turn comes and the port holds another line, or none, it is dropped rather than sent through
// whatever the port serves then.
class DeductionQueue {
 public:
  // Starts one fetch through the port; `done` must be called once when it has ended, on any thread.
  using Fetch = std::function<void(std::int64_t port, std::function<void()> done)>;

  DeductionQueue(const table::SessionMap& table, Fetch fetch, int concurrency);
  void Push(std::int64_t port, table::SessionPtr session);

 private:
  struct Pending {
    std::int64_t port;
    table::SessionPtr session;
  };
  void finished();

  const table::SessionMap& table_;
  Fetch fetch_;
  const int concurrency_;
  std::mutex mutex_;
  std::deque<Pending> pending_;
  int active_ = 0;
  int sinceTrim_ = 0;
};

// The real fetch: a ProxyGet of the IP-information page through 127.0.0.1:port on one of the
// pool's threads. pool and service must outlive every fetch.
DeductionQueue::Fetch FetchPageThroughPort(core::IoPool& pool, remote::ServiceApi& service);

}  // namespace tamsio::control
