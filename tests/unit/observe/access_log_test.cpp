#include "observe/access_log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tamsio::observe {
namespace {

std::string tempName(const char* stem) {
  return (std::filesystem::temp_directory_path() /
          (std::string(stem) + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
      .string();
}

std::size_t linesIn(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// With the writer stuck (a pipe that nobody reads), lines beyond the buffer are dropped and counted
// at once instead of waiting; every line is either written or counted as dropped.
TEST(AccessLog, DropsAndCountsLinesWhileTheWriterIsStuck) {
  const std::string fifo = tempName("tamsio-fifo-");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string error;
  constexpr std::size_t capacity = 16;
  auto log = AccessLog::Open(fifo, error, capacity);
  ASSERT_TRUE(log) << error;

  const std::string line(999, 'x');  // with its line feed, 1000 bytes
  constexpr int total = 400;         // 400 kB: well beyond the pipe and the buffer
  // A Write that waited for the writer would hang here, the reader being idle.
  for (int i = 0; i < total; ++i) {
    log->Write(line);
  }
  EXPECT_GT(log->Dropped(), 0);

  // Drains the pipe until the writer has handed over everything it kept.
  std::size_t bytes = 0;
  char space[65536];
  const int blocking = ::fcntl(reader, F_GETFL) & ~O_NONBLOCK;
  ::fcntl(reader, F_SETFL, blocking);
  std::thread flusher([&] { log->Flush(); });
  const std::size_t expected = static_cast<std::size_t>(total - log->Dropped()) * 1000;
  while (bytes < expected) {
    const ssize_t n = ::read(reader, space, sizeof space);
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
  }
  flusher.join();
  EXPECT_EQ(bytes, expected);
  log.reset();
  ::close(reader);
  std::remove(fifo.c_str());
}

// A file moved away (logrotate's default) is reopened under its name by the writer's next check; so
// is one on Reopen() (SIGHUP), at once.
TEST(AccessLog, ReopensAFileMovedAwayAndOnRequest) {
  const std::string path = tempName("tamsio-access-");
  std::string error;
  auto log = AccessLog::Open(path, error);
  ASSERT_TRUE(log) << error;
  log->Write("first");
  log->Flush();
  const std::string rotated = path + ".1";
  std::filesystem::rename(path, rotated);

  // The check runs about once a second; lines written meanwhile still go to the moved file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
    log->Write("while rotating");
    log->Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  log->Write("after");
  log->Flush();
  EXPECT_GE(linesIn(rotated), 1u);
  const std::size_t inNew = linesIn(path);
  EXPECT_GE(inNew, 1u);

  // Moved again and asked to reopen (SIGHUP): the file is there again for the next line.
  const std::string rotatedAgain = path + ".2";
  std::filesystem::rename(path, rotatedAgain);
  log->Reopen();
  const auto deadline2 = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log->Write("last");
  log->Flush();
  EXPECT_EQ(linesIn(path), 1u);
  log.reset();
  for (const std::string& p : {path, rotated, rotatedAgain}) std::remove(p.c_str());
}

}  // namespace
}  // namespace tamsio::observe
