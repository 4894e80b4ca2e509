// The access log: one JSON object per line for every tunnel when it ends and for every failed
// opening, written by a thread of its own. I/O threads only hand lines over; while the buffer holds
// Capacity lines, further lines are dropped and counted, so a slow or stuck disk never slows a
// tunnel. The file is reopened on Reopen() (SIGHUP) and when it was moved away or deleted (as
// logrotate does by default), which the writer checks about once a second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tamsio::observe {

class AccessLog {
 public:
  // Lines the buffer holds before it drops.
  static constexpr std::size_t DefaultCapacity = 4096;

  // Opens `path` for appending (created 0640 when missing), or standard error for "-", and starts
  // the writer. Null with `error` set when the file cannot be opened.
  static std::unique_ptr<AccessLog> Open(const std::string& path, std::string& error,
                                         std::size_t capacity = DefaultCapacity);
  ~AccessLog();  // writes what is buffered, then stops the writer
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues one line (without its line feed). Any thread; never waits for the disk.
  void Write(std::string line) noexcept;
  // Asks the writer to reopen the file; for standard error it does nothing. Any thread.
  void Reopen() noexcept;
  // Lines dropped because the buffer was full.
  std::int64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Waits until every line queued so far is written (or failed to be). For tests and a clean stop.
  void Flush();

 private:
  AccessLog(std::string path, int fd, std::size_t capacity);
  void run();
  void reopenFile();
  bool movedAway() const;

  const std::string path_;  // empty for standard error
  int fd_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> lines_;
  std::uint64_t queued_ = 0;   // lines ever queued
  std::uint64_t written_ = 0;  // lines ever taken by the writer and handled
  bool reopen_ = false;
  bool stop_ = false;
  std::atomic<std::int64_t> dropped_{0};
  std::thread writer_;
};

}  // namespace tamsio::observe
