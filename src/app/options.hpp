// Command-line flags: argv -> Options, pure. Flags take one or two dashes and their value either
// after '=' in the same argument or in the next one; parsing stops at the first non-flag argument
// or right after a lone "--".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamsio::app {

struct Options {
  std::int64_t apiPort = 1001;
  std::string email;
  std::string pwd;
  std::string local = "127.0.0.1";
  // How long a proxy client's opening may take (handshake, dial, the node's exchange).
  std::chrono::milliseconds openingTimeout{std::chrono::seconds(30)};
  // How long the control API waits for a request (and for a reply to be taken); also its idle limit.
  std::chrono::milliseconds apiTimeout{std::chrono::seconds(30)};
  // A file whose first line is the password; read by start-up, only when -pwd is not given.
  std::optional<std::string> pwdFile;
  // How long open tunnels may run on once a stop has begun.
  std::chrono::seconds stopGrace{10};
  std::string accessLog;  // -access_log: a file, "-" for standard error; empty: no access log
  // -node_pipelining: the node's greeting, user name/password and request leave in one write.
  bool nodePipelining = false;
  // Health and failover: -health_failures, -failover, -failover_cooldown.
  int healthFailures = 5;
  bool failover = false;
  std::chrono::seconds failoverCooldown{300};
  // -state_dir: the folder that keeps the bound ports, counters and budgets across restarts;
  // empty: nothing is kept.
  std::string stateDir;
  // -state_interval: how often the state is written while only the counters move.
  std::chrono::milliseconds stateInterval{std::chrono::seconds(5)};
};

// Where the password's value sits in argv, so start-up can overwrite it there.
struct SecretPosition {
  int argIndex = 0;          // index into argv (0 is the program name)
  std::size_t offset = 0;    // first byte of the value inside that argument
};

struct ParseResult {
  enum class Outcome { Run, Help, Version, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;   // the parser's error line, for Outcome::Error
  std::vector<SecretPosition> secrets;  // every argument that carried a pwd value
};

// The environment variable that may carry the password instead of -pwd: /proc shows a process's
// environment only to its own user, its command line to everyone.
inline constexpr const char* PasswordVariable = "TAMSIOPROXY_PWD";

// args excludes the program name.
ParseResult ParseOptions(const std::vector<std::string>& args);

// Takes the password from the environment's value when -pwd is not given (start-up's last choice,
// see password.hpp). A -pwd that is given wins,
// even with an empty value (which start-up then refuses, as it would without the variable).
void ApplyEnvironmentPassword(ParseResult& parsed, const std::optional<std::string>& fromEnvironment);

// The usage listing, flags in alphabetical order, ending in a line feed.
std::string Usage(const std::string& program);

// A number of seconds for a duration flag: decimal, with an optional fraction ("30", "0.5"), more
// than 0 and at most a day; whole milliseconds.
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text);

// Integer syntax with base prefixes: decimal, 0x/0X hex, 0o/0O or a bare leading 0 octal, 0b/0B
// binary, an optional sign, and '_' between digits only after a base prefix or leading 0.
std::optional<std::int64_t> ParseInteger(const std::string& text);

}  // namespace tamsio::app
