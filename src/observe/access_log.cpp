#include "observe/access_log.hpp"

#include "core/log.hpp"
#include "remote/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

namespace tamsio::observe {

namespace {

// How often the writer looks whether the file was moved away.
constexpr auto RotationCheck = std::chrono::seconds(1);

int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

// Writes as much of `text` as the file takes; the bytes written, and errno when it refused the rest.
std::size_t writeSome(int fd, std::string_view text, int& error) {
  std::size_t done = 0;
  error = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::string AccessLogText(std::string_view bytes) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = remote::utf8SequenceLength(bytes);
    if (length == 0 || bytes.front() == '\\') {
      const auto byte = static_cast<unsigned char>(bytes.front());
      out += "\\x";
      out += Hex[byte >> 4];
      out += Hex[byte & 0xf];
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

std::unique_ptr<AccessLog> AccessLog::Open(const std::string& path, std::string& error, std::size_t capacity) {
  if (path == "-") {
    return std::unique_ptr<AccessLog>(new AccessLog({}, STDERR_FILENO, capacity));
  }
  const int fd = openForAppend(path);
  if (fd < 0) {
    error = "cannot open the access log " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<AccessLog>(new AccessLog(path, fd, capacity));
}

AccessLog::AccessLog(std::string path, int fd, std::size_t capacity)
    : path_(std::move(path)), fd_(fd), capacity_(capacity), writer_([this] { run(); }) {}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  writer_.join();
  if (!path_.empty() && fd_ >= 0) {
    ::close(fd_);
  }
}

void AccessLog::Write(std::string line) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (lines_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    try {
      line += '\n';
      lines_.push_back(std::move(line));
    } catch (...) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ++queued_;
  }
  wake_.notify_one();
}

void AccessLog::Reopen() noexcept {
  {
    std::lock_guard lock(mutex_);
    reopen_ = true;
  }
  wake_.notify_one();
}

void AccessLog::Flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  drained_.wait(lock, [&] { return written_ >= target; });
}

bool AccessLog::movedAway() const {
  if (path_.empty() || fd_ < 0) {
    return !path_.empty();
  }
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd_, &opened) != 0) {
    return true;
  }
  if (::stat(path_.c_str(), &named) != 0) {
    return errno == ENOENT;
  }
  return opened.st_dev != named.st_dev || opened.st_ino != named.st_ino;
}

void AccessLog::reopenFile() {
  if (path_.empty()) {
    return;
  }
  const int fd = openForAppend(path_);
  if (fd < 0) {
    // The old file (or none) stays in use; the next check tries again.
    core::logLine(core::LogLevel::error, "cannot reopen the access log " + path_ + ": " + std::strerror(errno));
    return;
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
  cut_ = false;
}

void AccessLog::writeLines(std::string_view text, std::size_t lines) {
  // A line cut by an earlier failure that could not be taken back is ended first, so that the next
  // line starts a line of its own.
  std::string ended;
  if (cut_) {
    ended.reserve(text.size() + 1);
    ended += '\n';
    ended += text;
    text = ended;
  }
  // Where the file ended before: a refused write is cut back to its last whole line.
  const off_t before = path_.empty() ? -1 : ::lseek(fd_, 0, SEEK_END);
  int error = 0;
  const std::size_t done = writeSome(fd_, text, error);
  if (error == 0) {
    cut_ = false;
    return;
  }
  std::size_t whole = 0;  // bytes of the whole lines written, the line feed that ends a cut line included
  std::size_t wholeLines = 0;
  for (std::size_t at = 0; at < done;) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos || end >= done) break;
    if (!(cut_ && at == 0 && end == 0)) {
      ++wholeLines;
    }
    whole = end + 1;
    at = end + 1;
  }
  // A fragment that went out is taken back when the file allows it, else ended before the next line.
  const bool stillCut = cut_ && whole == 0;
  const bool fragment = done > whole && !(before >= 0 && ::ftruncate(fd_, before + static_cast<off_t>(whole)) == 0);
  cut_ = stillCut || fragment;
  dropped_.fetch_add(static_cast<std::int64_t>(lines - std::min(lines, wholeLines)), std::memory_order_relaxed);
  if (warned_.insert(error).second) {
    core::logLine(core::LogLevel::warning,
                  "cannot write the access log " + (path_.empty() ? std::string("(standard error)") : path_) + ": " +
                      std::strerror(error) +
                      "; its lines are dropped and counted (tamsioproxy_access_log_dropped_total) while this lasts");
  }
}

void AccessLog::run() {
  std::vector<std::string> batch;
  auto lastCheck = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, RotationCheck, [this] { return stop_ || reopen_ || !lines_.empty(); });
    const bool reopen = reopen_;
    reopen_ = false;
    batch.assign(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    const bool stopping = stop_;
    lock.unlock();

    // The disk is written with the lock released: producers only ever wait for a push.
    const auto now = std::chrono::steady_clock::now();
    if (reopen || (now - lastCheck >= RotationCheck && movedAway())) {
      reopenFile();
    }
    if (now - lastCheck >= RotationCheck) {
      lastCheck = now;
    }
    if (fd_ >= 0 && path_.empty()) {
      // Standard error is shared with the process's own messages: a line per write, so that a
      // write longer than a pipe's atomic size never splits one of theirs.
      for (const std::string& line : batch) {
        writeLines(std::string_view(line), 1);
      }
    } else if (fd_ >= 0 && !batch.empty()) {
      std::string text;
      for (const std::string& line : batch) {
        text += line;
      }
      writeLines(text, batch.size());
    } else if (!batch.empty()) {
      dropped_.fetch_add(static_cast<std::int64_t>(batch.size()), std::memory_order_relaxed);
    }

    lock.lock();
    written_ += batch.size();
    batch.clear();
    drained_.notify_all();
    if (stopping && lines_.empty()) {
      return;
    }
  }
}

}  // namespace tamsio::observe
