#include "app/password.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tamsio::app {

namespace {

// A password is a line of text; a longer first line is no password file.
constexpr std::size_t LongestLine = 64 * 1024;

// A writer at the other end of a pipe gets this long to give the first line.
constexpr int PipeWaitMillis = 5000;

// One byte, waiting for it only while a writer holds the other end of a pipe: 1 read, 0 end of
// file, -1 failure (a pipe without a writer is at its end at once, never a wait).
int readByte(int fd, char& c, int& waitLeft) {
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n >= 0) {
      return static_cast<int>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN || waitLeft <= 0) {
      return -1;
    }
    pollfd ready{fd, POLLIN, 0};
    const auto started = std::chrono::steady_clock::now();
    if (::poll(&ready, 1, waitLeft) <= 0) {
      return -1;
    }
    waitLeft -= static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  }
}

}  // namespace

std::optional<std::string> ReadPasswordFile(const std::string& path) {
  // Never blocks in open: a FIFO without a writer would hold start-up until a signal ended it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // Byte by byte, with no buffer of its own: nothing of the secret is read beyond its line, and
  // the line is wiped whatever happens.
  std::string line;
  bool failed = false;
  int waitLeft = PipeWaitMillis;
  for (;;) {
    char c = 0;
    const int got = readByte(fd, c, waitLeft);
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    if (c == '\n') {
      break;
    }
    if (line.size() == LongestLine) {
      failed = true;
      break;
    }
    line.push_back(c);
  }
  ::close(fd);
  if (!failed && !line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (failed || line.empty()) {
    std::memset(line.data(), 0, line.size());
    return std::nullopt;
  }
  return line;
}

void ResolvePassword(ParseResult& parsed, const std::optional<std::string>& credentialsDirectory,
                     const std::optional<std::string>& fromEnvironment) {
  const bool pwdGiven = !parsed.secrets.empty();
  if (pwdGiven) {
    return;
  }
  std::optional<std::string> file;
  if (parsed.options.pwdFile) {
    file = parsed.options.pwdFile;
  } else if (credentialsDirectory && !credentialsDirectory->empty()) {
    const std::string credential = *credentialsDirectory + "/" + PasswordCredential;
    struct stat info {};
    // The folder may carry other credentials and not this one; then the next source is asked.
    if (::stat(credential.c_str(), &info) == 0 || errno != ENOENT) {
      file = credential;
    }
  }
  if (file) {
    parsed.options.pwd = ReadPasswordFile(*file).value_or(std::string());
    return;
  }
  ApplyEnvironmentPassword(parsed, fromEnvironment);
}

}  // namespace tamsio::app
