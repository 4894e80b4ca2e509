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
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace tamsio::observe {

// A text from outside (a client's target, a line's Sn) as an access-log field: every line must be
// valid JSON, hence valid UTF-8. A byte that is not part of a well-formed UTF-8 sequence (a stray
// or cut sequence, an overlong form, a surrogate) becomes the four characters \xHH, lower-case hex,
// and so does a backslash (\x5c), so that the original bytes can always be told back.
std::string AccessLogText(std::string_view bytes);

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
  // Lines dropped: the buffer was full, or the file refused them.
  std::int64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Waits until every line queued so far is written (or failed to be). For tests and a clean stop.
  void Flush();

 private:
  AccessLog(std::string path, int fd, std::size_t capacity);
  void run();
  // Writes `text`, `lines` whole lines, so that the file only ever holds whole lines: what a
  // refusing file (a full disk) took of a line is taken back; each line lost is counted as
  // dropped, and each kind of failure is reported once on standard error. Writer thread only.
  void writeLines(std::string_view text, std::size_t lines);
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
  // Writer thread only: a cut line is in the file, not yet ended; the errors reported.
  bool cut_ = false;
  std::set<int> warned_;
  std::thread writer_;
};

}  // namespace tamsio::observe
