#include "observe/access_log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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


// Texts from outside become valid UTF-8 that tells the original bytes back: well-formed sequences
// stay, every other byte (and a backslash) is \xHH.
TEST(AccessLog, EscapesWhatIsNotUtf8) {
  const struct {
    std::string bytes;
    std::string logged;
  } cases[] = {
      {"example.com:443", "example.com:443"},
      {"z\xc3\xbcrich.example:80", "z\xc3\xbcrich.example:80"},     // ü stays
      {"\xf0\x9f\x98\x80:1", "\xf0\x9f\x98\x80:1"},                 // a four-byte sequence stays
      {"\xff\xfe:80", "\\xff\\xfe:80"},                             // never UTF-8
      {"\xc3\x28:80", "\\xc3(:80"},                                 // a lead byte without its continuation
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                           // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},                                   // an overlong '/'
      {"\xe2\x82", "\\xe2\\x82"},                                   // cut short at the end
      {"a\\b", "a\\x5cb"},                                          // a backslash, so \x is never ambiguous
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(AccessLogText(c.bytes), c.logged);
  }
}

// A file that refuses writes (here: the file size limit, as a full disk would) holds whole lines
// only; every line not in it is counted as dropped; once writes go through again, lines follow whole,
// nothing glued to a fragment.
TEST(AccessLog, KeepsWholeLinesWhenTheFileRefusesWrites) {
  const std::string path = tempName("tamsio-full-");
  std::string error;
  auto log = AccessLog::Open(path, error);
  ASSERT_TRUE(log) << error;
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 10'000;  // 10,000 bytes: 97 lines and part of the 98th
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string line(102, 'x');  // with its line feed, 103 bytes
  constexpr int before = 300;
  for (int i = 0; i < before; ++i) {
    log->Write(line);
    if (i % 7 == 0) log->Flush();  // batches of several lines, cut anywhere
  }
  log->Flush();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  constexpr int after = 5;
  for (int i = 0; i < after; ++i) log->Write("after");
  log->Flush();

  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n');
  std::size_t whole = 0;
  std::size_t afters = 0;
  std::istringstream lines(all);
  for (std::string got; std::getline(lines, got);) {
    ASSERT_TRUE(got == line || got == "after") << "a cut or glued line: " << got.substr(0, 20);
    (got == line ? whole : afters)++;
  }
  EXPECT_EQ(whole, 97u);
  EXPECT_EQ(afters, static_cast<std::size_t>(after));
  EXPECT_EQ(log->Dropped(), before - 97);
  log.reset();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tamsio::observe
