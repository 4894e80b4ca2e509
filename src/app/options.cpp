#include "app/options.hpp"

#include <limits>
#include <string_view>

namespace tamsio::app {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An underscore may only stand between two digits, or between a base prefix and a digit.
bool underscoresWellPlaced(const std::string& text) {
  std::size_t i = 0;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char marker = static_cast<char>(s[1] | 0x20);
    if (marker == 'b' || marker == 'o' || marker == 'x') {
      i = 2;
      saw = '0';
      hex = marker == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lower = static_cast<char>(c | 0x20);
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
  return saw != '_';
}

}  // namespace

std::optional<std::int64_t> ParseInteger(const std::string& text) {
  std::string s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return std::nullopt;

  int base = 10;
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
  if (text.find('_') != std::string::npos && !underscoresWellPlaced(text)) return std::nullopt;

  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                       : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  bool anyDigit = false;
  for (char c : s) {
    if (c == '_') continue;
    const int d = digitValue(c);
    if (d >= base) return std::nullopt;
    if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    anyDigit = true;
  }
  if (!anyDigit) return std::nullopt;
  if (negative) {
    return value == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  }
  return static_cast<std::int64_t>(value);
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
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
    int valueArg = static_cast<int>(i) + 1;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      valueOffset = dashes + eq + 1;
    }

    const bool known =
        name == "api_port" || name == "email" || name == "pwd" || name == "local" || name == "access_log";
    if (!known) {
      if (name == "h" || name == "help") {
        result.outcome = ParseResult::Outcome::Help;
        return result;
      }
      result.outcome = ParseResult::Outcome::Error;
      result.error = "flag provided but not defined: -" + name;
      return result;
    }

    if (!value) {
      if (i + 1 >= args.size()) {
        result.outcome = ParseResult::Outcome::Error;
        result.error = "flag needs an argument: -" + name;
        return result;
      }
      ++i;
      value = args[i];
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
      result.options.apiPort = *number;
    } else if (name == "email") {
      result.options.email = *value;
    } else if (name == "pwd") {
      result.options.pwd = *value;
      result.secrets.push_back({valueArg, valueOffset});
    } else if (name == "access_log") {
      result.options.accessLog = *value;
    } else {
      result.options.local = *value;
    }
  }
  return result;
}

void ApplyEnvironmentPassword(ParseResult& parsed, const std::optional<std::string>& fromEnvironment) {
  const bool pwdGiven = !parsed.secrets.empty();
  if (!pwdGiven && fromEnvironment) {
    parsed.options.pwd = *fromEnvironment;
  }
}

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -access_log string\n"
         "    \taccess log: a JSON line per tunnel and per failed opening (\"-\": standard error; reopened on SIGHUP)\n"
         "  -api_port int\n"
         "    \tAPI interface port (default 1001)\n"
         "  -email string\n"
         "    \temail\n"
         "  -local string\n"
         "    \tlocal (default \"127.0.0.1\")\n"
         "  -pwd string\n"
         "    \tpassword\n";
}

}  // namespace tamsio::app
