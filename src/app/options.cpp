/*
 * Turns the argument strings into an Options value in one pass, and turns number and duration
 * texts into checked integers and milliseconds. ParseOptions walks the arguments left to right,
 * splits each flag from its value, and hands numeric values to ParseInteger or ParseSeconds, where
 * an empty optional becomes an error that ends the pass. A flag given twice keeps its last value.
 * Each -pwd value also leaves its argv position in the result; a non-empty list of positions is
 * later read as "-pwd was given", so both uses depend on it. Nothing here prints or exits: the
 * caller acts on the outcome.
 */
#include "app/options.hpp"

#include "core/build_config.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

namespace tamsio::app {

namespace {

// Letters beyond 'f' still get a value (z is 35) and any other character gets 99, so the caller's
// single test against the base, at most 16, rejects them all.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An underscore may only stand between two digits, or between a base prefix and a digit.
bool underscoresWellPlaced(const std::string& text) {
  // Works as a small state machine over the text after its sign, where saw holds the kind of the
  // previous character. "0x_1F" and "1_0" pass; "_1", "1__0" and "1_" fail.
  std::size_t i = 0;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an ASCII capital to its small letter, so 0X, 0O and 0B match too.
    const char marker = static_cast<char>(s[1] | 0x20);
    if (marker == 'b' || marker == 'o' || marker == 'x') {
      i = 2;
      // The prefix counts as a digit, which is what lets an underscore follow it directly.
      saw = '0';
      hex = marker == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lower = static_cast<char>(c | 0x20);
    // The letters a to f are digits only after 0x; elsewhere they become '!', and an underscore
    // after them is refused.
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // An underscore at the very end has no digit after it.
  return saw != '_';
}

}  // namespace

// Strips the sign, then the base prefix, and accumulates the remaining digits as an unsigned
// magnitude. The sign is applied last, so the full range down to -2^63 can be read. Blanks, a
// second sign and an empty text all give nullopt.
std::optional<std::int64_t> ParseInteger(const std::string& text) {
  std::string s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return std::nullopt;

  int base = 10;
  // A lone "0" stays decimal. "010" is octal and gives 8, and "08" fails because 8 is no octal
  // digit. A bare "0x" is too short for the prefix branches, falls to octal as "x" and is refused
  // there.
  if (s[0] == '0' && s.size() > 1) {
    const char marker = static_cast<char>(s[1] | 0x20);
    if (s.size() >= 3 && marker == 'x') {
      base = 16, s.erase(0, 2);
    } else if (s.size() >= 3 && marker == 'o') {
      base = 8, s.erase(0, 2);
    } else if (s.size() >= 3 && marker == 'b') {
      base = 2, s.erase(0, 2);
    } else {
      base = 8, s.erase(0, 1);
    }
  }
  // Checks the original text, not s: with the prefix gone, "0x_1F" has become "_1F", which would
  // look like a leading underscore.
  if (text.find('_') != std::string::npos && !underscoresWellPlaced(text)) return std::nullopt;

  // The magnitude may reach 2^63 for a negative number but only 2^63 - 1 for a positive one.
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                       : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  bool anyDigit = false;
  for (char c : s) {
    if (c == '_') continue;
    const int d = digitValue(c);
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so value * base + d can neither pass limit nor wrap. For a
    // positive decimal with value 922337203685477580, a next digit of 7 gives exactly the maximum
    // and passes; with 8 the quotient drops to 922337203685477579 and the number is refused.
    if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    anyDigit = true;
  }
  if (!anyDigit) return std::nullopt;
  if (negative) {
    // A magnitude of 2^63 has no positive int64_t to negate, so the minimum is returned directly.
    return value == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  }
  return static_cast<std::int64_t>(value);
}

// The first error, help request or true -version returns at once, so later arguments are not
// looked at. Options and password positions gathered up to then stay in the result.
ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", an empty argument or a plain word ends the flags without an error; what follows
    // it is ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // a lone "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.outcome = ParseResult::Outcome::Error;
      result.error = "bad flag syntax: " + arg;
      return result;
    }

    std::optional<std::string> value;
    std::size_t valueOffset = 0;
    // argv has the program name in front of args, hence the one added to the index.
    int valueArg = static_cast<int>(i) + 1;
    // Splits at the first '=', so a value may itself contain one. For "--pwd=a=b", dashes is 2 and
    // eq is 3, so the value "a=b" starts at offset 6 of the argument.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      valueOffset = dashes + eq + 1;
    }

    // The flags that need a value. A name added here also needs its own branch further down,
    // because the last else there stores whatever is left as local.
    const bool known = name == "access_log" || name == "api_port" || name == "api_timeout" || name == "email" ||
                       name == "pwd" || name == "local" || name == "opening_timeout" || name == "pwd_file" ||
                       name == "stop_grace" || name == "health_failures" || name == "failover_cooldown" ||
                       name == "state_dir" || name == "state_interval";
    if (!known) {
      if (name == "h" || name == "help") {
        result.outcome = ParseResult::Outcome::Help;
        return result;
      }
      // A switch: it takes no following argument, only an optional "=true" or "=false".
      if (name == "version" || name == "node_pipelining" || name == "failover") {
        bool on = false;
        // Only the '=' form can turn a switch off. In "-failover false" the switch is turned on,
        // and "false" then ends the flags as a plain word.
        if (!value || *value == "true" || *value == "1") {
          on = true;
        } else if (*value != "false" && *value != "0") {
          result.outcome = ParseResult::Outcome::Error;
          result.error = "invalid boolean value \"" + *value + "\" for -" + name + ": parse error";
          return result;
        }
        if (name == "node_pipelining") {
          result.options.nodePipelining = on;
        } else if (name == "failover") {
          result.options.failover = on;
        } else if (on) {
          result.outcome = ParseResult::Outcome::Version;
          return result;
        }
        continue;
      }
      result.outcome = ParseResult::Outcome::Error;
      result.error = "flag provided but not defined: -" + name;
      return result;
    }

    // An empty value after '=' counts as given. Otherwise the next argument is taken whatever it
    // looks like, even with a leading dash: "-pwd -email" sets the password to "-email".
    if (!value) {
      if (i + 1 >= args.size()) {
        result.outcome = ParseResult::Outcome::Error;
        result.error = "flag needs an argument: -" + name;
        return result;
      }
      ++i;
      value = args[i];
      // The value now fills an argument of its own, so its position is that argument's first byte.
      valueOffset = 0;
      valueArg = static_cast<int>(i) + 1;
    }

    if (name == "api_port") {
      const auto number = ParseInteger(*value);
      if (!number) {
        result.outcome = ParseResult::Outcome::Error;
        result.error = "invalid value \"" + *value + "\" for flag -api_port: parse error";
        return result;
      }
      // No port range is applied here; InitProxy refuses 0 and passes other numbers to the
      // server's listen.
      result.options.apiPort = *number;
    } else if (name == "opening_timeout" || name == "api_timeout" || name == "state_interval") {
      const auto period = ParseSeconds(*value);
      if (!period) {
        result.outcome = ParseResult::Outcome::Error;
        result.error = "invalid value \"" + *value + "\" for flag -" + name + ": parse error";
        return result;
      }
      (name == "api_timeout"      ? result.options.apiTimeout
       : name == "state_interval" ? result.options.stateInterval
                                  : result.options.openingTimeout) = *period;
    } else if (name == "stop_grace") {
      const auto number = ParseInteger(*value);
      // Zero is allowed and means that open tunnels are cut as soon as a stop begins. There is no
      // upper bound here, since serveUntilStopped caps the grace itself.
      if (!number || *number < 0) {
        result.outcome = ParseResult::Outcome::Error;
        result.error = "invalid value \"" + *value + "\" for flag -stop_grace: parse error";
        return result;
      }
      result.options.stopGrace = std::chrono::seconds(*number);
    } else if (name == "health_failures" || name == "failover_cooldown") {
      // A count of at least one, and whole seconds from one to a day.
      const auto number = ParseInteger(*value);
      // The upper bound for the count also keeps the later cast to int in range.
      const std::int64_t most = name == "health_failures" ? 1000000 : 86400;
      if (!number || *number < 1 || *number > most) {
        result.outcome = ParseResult::Outcome::Error;
        result.error = "invalid value \"" + *value + "\" for flag -" + name + ": parse error";
        return result;
      }
      if (name == "health_failures") {
        result.options.healthFailures = static_cast<int>(*number);
      } else {
        result.options.failoverCooldown = std::chrono::seconds(*number);
      }
    } else if (name == "pwd_file") {
      result.options.pwdFile = *value;
    } else if (name == "email") {
      result.options.email = *value;
    } else if (name == "pwd") {
      result.options.pwd = *value;
      // Recorded for every -pwd, including one that a later -pwd replaces, so that HideSecrets can
      // overwrite each of them in argv.
      result.secrets.push_back({valueArg, valueOffset});
    } else if (name == "state_dir") {
      result.options.stateDir = *value;
    } else if (name == "access_log") {
      result.options.accessLog = *value;
    } else {
      result.options.local = *value;
    }
  }
  return result;
}

void ApplyEnvironmentPassword(ParseResult& parsed, const std::optional<std::string>& fromEnvironment) {
  // Asks the recorded positions rather than whether pwd is empty, since "-pwd=" is given and empty
  // at once.
  const bool pwdGiven = !parsed.secrets.empty();
  if (!pwdGiven && fromEnvironment) {
    parsed.options.pwd = *fromEnvironment;
  }
}

std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text) {
  // Digits, then optionally a point and up to three more digits.
  const auto point = text.find('.');
  // Without a point, substr gets npos as its count and returns the whole text.
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
  const auto digitsOnly = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Both sides of a point need digits, so "30." and ".5" are refused, as is any sign. The empty
  // checks are separate because all_of is true for an empty string. At most five whole digits keep
  // stoll from throwing and the product in range.
  if (whole.empty() || whole.size() > 5 || !digitsOnly(whole) || !digitsOnly(fraction) || fraction.size() > 3 ||
      (point != std::string::npos && fraction.empty())) {
    return std::nullopt;
  }
  // Read as decimal even with leading zeros: "010" is ten seconds here, unlike in ParseInteger.
  std::int64_t millis = std::stoll(whole) * 1000;
  if (!fraction.empty()) {
    // Pads the fraction to three digits to make it milliseconds: "1.5" gives 1000 + 500, and
    // "0.05" gives 50.
    millis += std::stoll(fraction + std::string(3 - fraction.size(), '0'));
  }
  // Refuses "0" and "0.000"; "86400" is the longest accepted, and "86400.001" is too long.
  if (millis <= 0 || millis > 86'400'000) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(millis);
}

// The defaults are written out as text, so a changed initialiser in Options needs the same change
// here. The closing section depends on the same build constant that lets start-up read
// TAMSIO_NAME_SERVERS.
std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -access_log string\n"
         "    \taccess log: a JSON line per tunnel and per failed opening (\"-\": standard error; reopened on SIGHUP)\n"
         "  -api_port int\n"
         "    \tAPI interface port (default 1001)\n"
         "  -api_timeout seconds\n"
         "    \tlongest wait of the API for a request, and its idle limit; a fraction is allowed (default 30)\n"
         "  -email string\n"
         "    \temail\n"
         "  -failover\n"
         "    \ta dynamic port whose line is failing is bound again through the call that bound it (same port,\n"
         "    \tnew line); static and data-centre ports only report failing\n"
         "  -failover_cooldown int\n"
         "    \tseconds between two failovers of one port (default 300)\n"
         "  -health_failures int\n"
         "    \tfailed openings in a row, the line's own fault, that make a port failing (default 5)\n"
         "  -local string\n"
         "    \tlocal (default \"127.0.0.1\")\n"
         "  -node_pipelining\n"
         "    \tsend the node's greeting, user name/password and request in one write (fewer round trips);\n"
         "    \ta node found to read them only in turn is served in turn from then on\n"
         "  -opening_timeout seconds\n"
         "    \tlongest opening of a proxy client's tunnel: its handshake, the dial and the node's answer;\n"
         "    \ta fraction is allowed (default 30)\n"
         "  -pwd string\n"
         "    \tpassword\n"
         "  -pwd_file string\n"
         "    \tfile whose first line is the password; the password is taken from, first given:\n"
         "    \t-pwd, -pwd_file, $CREDENTIALS_DIRECTORY/password, $TAMSIOPROXY_PWD\n"
         "  -state_dir string\n"
         "    \tfolder that keeps the bound ports with their lines, counters and byte budgets across restarts\n"
         "    \t(state.json); without it nothing is kept\n"
         "  -state_interval seconds\n"
         "    \thow often the state is written while counters move; a fraction is allowed (default 5)\n"
         "  -stop_grace int\n"
         "    \tseconds that open tunnels may run on after SIGTERM or SIGINT (default 10)\n"
         "  -version\n"
         "    \tprint the version and exit\n"
         "Control API routes besides the binding calls and /port_free (see README.md):\n"
         "  /ports[?port=N]        JSON: every bound port, its line, counters, budget and health\n"
         "  /metrics[?scope=port]  Prometheus text\n"
         "  /set_budget?port=N|all&bytes=B\n"
         "    \tbytes a port's line may relay before the port refuses new openings (0 removes)\n"
         "  /check?port=N|all      the exit check: the IP page fetched through the port, as JSON\n" +
         std::string(core::build::NameServersFromEnvironment
                         ? "Environment (builds for the local service only):\n"
                           "  TAMSIO_NAME_SERVERS ip:port,...\n"
                           "    \tname servers asked for the nodes' names instead of those of /etc/resolv.conf\n"
                         : "");
}

}  // namespace tamsio::app
