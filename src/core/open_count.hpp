// How many of something are open right now, counted by holds: each hold counts one until its last
// copy goes. The proxy ports take one hold per client connection, from its accept to the end of its
// tunnel, so that a stop can wait for the tunnels still running.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace tamsio::core {

class OpenCount {
 public:
  // Counts one while any copy of it lives; copies may go on any thread. Empty holds count nothing.
  using Hold = std::shared_ptr<void>;

  OpenCount() = default;
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

  // The count must outlive every hold it gave: a hold's end writes to it.
  Hold hold() {
    count_.fetch_add(1, std::memory_order_relaxed);
    return Hold(this, [](OpenCount* count) { count->count_.fetch_sub(1, std::memory_order_acq_rel); });
  }

  std::size_t open() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> count_{0};
};

}  // namespace tamsio::core
