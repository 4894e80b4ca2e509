/*
 * Stamps entries with a time and a process-wide number and keeps the newest in a deque; one mutex
 * per log guards it.
 */
#include "localservice/event_log.hpp"

#include <atomic>
#include <chrono>

namespace tamsio::support {

namespace {
// Not reset by clear, and a single log can show gaps where other logs took numbers.
std::atomic<std::int64_t> nextSeq{1};
}  // namespace

EventLog::EventLog(std::size_t capacity) : capacity_(capacity) {}

void EventLog::add(boost::json::object entry) {
  using namespace std::chrono;
  entry["time_ms"] = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(mutex_);
  // Numbered under the lock, so each log lists its entries in increasing order.
  entry["seq"] = nextSeq.fetch_add(1, std::memory_order_relaxed);
  entries_.push_back(std::move(entry));
  // With capacity 2, the third add drops the first entry.
  while (entries_.size() > capacity_) {
    entries_.pop_front();
  }
}

boost::json::array EventLog::snapshot() const {
  std::lock_guard lock(mutex_);
  boost::json::array out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) {
    out.push_back(entry);
  }
  return out;
}

void EventLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace tamsio::support
