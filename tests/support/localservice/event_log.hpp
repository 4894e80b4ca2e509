// Bounded, thread-safe lists of what the service saw, read by tests through the admin server.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tamsio::support {

class EventLog {
 public:
  // Keeps the newest `capacity` entries, so a long benchmark cannot grow the service without end.
  explicit EventLog(std::size_t capacity = 10000);

  // Adds "seq" (one counter across every log of the process, so entries of different logs can be
  // ordered) and "time_ms" (wall clock, milliseconds since the epoch) to the entry.
  void add(boost::json::object entry);
  boost::json::array snapshot() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<boost::json::object> entries_;
  std::size_t capacity_;
};

}  // namespace tamsio::support
