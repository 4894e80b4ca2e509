#include "core/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tamsio::core {

namespace {

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::warning: return "warning";
    case LogLevel::info: return "info";
  }
  return "info";
}

// Read once: the journal's stream is the process's standard error from its start on.
bool underJournal() {
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  return journal;
}

}  // namespace

std::string rfc3339Millis(long long millis) {
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis % 1000));
  return text;
}

std::string formatLogLine(LogLevel level, std::string_view message, bool journal, long long nowMillis) {
  std::string line;
  if (journal) {
    line = "<" + std::to_string(static_cast<int>(level)) + ">";
  } else {
    line = rfc3339Millis(nowMillis) + " " + std::string(levelName(level)) + ": ";
  }
  // One message, one line: a line feed inside would split it into two entries.
  for (char c : message) {
    line += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return line;
}

void logLine(LogLevel level, std::string_view message) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string line = formatLogLine(level, message, underJournal(), now);
  line += '\n';
  // One write: lines from several threads never interleave.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tamsio::core
