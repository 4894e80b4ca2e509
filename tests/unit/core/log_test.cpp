/*
 * Pins the exact text of a log line in its two forms, with a UTC time and level name or with only
 * a numeric prefix, and then the time format by itself.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

namespace tamsio::core {
namespace {

// 2026-12-17T14:03:19.123Z
constexpr long long Moment = 1797516199123LL;

TEST(LogLine, CarriesTheLevelAsTextOrAsTheJournalsPrefix) {
  const struct {
    LogLevel level;
    bool journal;
    const char* message;
    // Each line break character becomes one space, so a closing "\r\n" leaves two spaces at the
    // end.
    const char* line;
  } cases[] = {
      {LogLevel::error, false, "control call failed: x", "2026-12-17T14:03:19.123Z error: control call failed: x"},
      {LogLevel::warning, false, "paused", "2026-12-17T14:03:19.123Z warning: paused"},
      {LogLevel::info, false, "hello", "2026-12-17T14:03:19.123Z info: hello"},
      {LogLevel::error, true, "control call failed: x", "<3>control call failed: x"},
      {LogLevel::warning, true, "paused", "<4>paused"},
      {LogLevel::info, true, "hello", "<6>hello"},
      // One message, one line, whatever it holds.
      {LogLevel::error, true, "two\nlines\r\n", "<3>two lines  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(formatLogLine(c.level, c.message, c.journal, Moment), c.line);
  }
}

TEST(LogLine, TimesAreRfc3339InUtcWithMilliseconds) {
  EXPECT_EQ(rfc3339Millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339Millis(Moment), "2026-12-17T14:03:19.123Z");
  // Moment ends in 123 ms, so this is 7 ms past the same second and shows the padding to three
  // digits.
  EXPECT_EQ(rfc3339Millis(Moment - 123 + 7), "2026-12-17T14:03:19.007Z");
}

}  // namespace
}  // namespace tamsio::core
