#include "observe/access_log.hpp"

#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace tamsio::observe {

namespace {

// How often the writer looks whether the file was moved away.
constexpr auto RotationCheck = std::chrono::seconds(1);

int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

// Writes all of `text`; false when the file refuses it.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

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
        writeAll(fd_, line);
      }
    } else if (fd_ >= 0 && !batch.empty()) {
      std::string text;
      for (const std::string& line : batch) {
        text += line;
      }
      writeAll(fd_, text);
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
