// The process's own messages (a control call that failed, an accept pause, a service error): one
// line each on standard error, with a level. Under systemd (JOURNAL_STREAM set) a line starts with
// the syslog level prefix ("<3>") and carries no time of its own, since the journal stamps it;
// otherwise it starts with the UTC time. Lines of a tunnel never come here (see the access log).
// Never write a secret here. Thread: any; a line is written with one write call.
#pragma once

#include <string>
#include <string_view>

namespace tamsio::core {

enum class LogLevel { error = 3, warning = 4, info = 6 };

void logLine(LogLevel level, std::string_view message);

// The line as it is written, without its line feed: "<3>control call failed: x" under systemd,
// "2026-12-17T14:03:19.123Z error: control call failed: x" otherwise. `now` is milliseconds since
// the epoch.
std::string formatLogLine(LogLevel level, std::string_view message, bool journal, long long nowMillis);

// Milliseconds since the epoch as RFC 3339 in UTC with milliseconds: "2026-12-17T14:03:19.123Z".
std::string rfc3339Millis(long long millis);

}  // namespace tamsio::core
