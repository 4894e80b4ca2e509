// The command line, whatever it holds: the input split at NUL bytes is argv without the program
// name. The parser decides run, help or error and never fails otherwise; the process then exits 0
// for help, 2 for a flag it cannot read, 1 for missing parameters. Every recorded password position
// lies inside its argument and covers exactly the value, since start-up overwrites those bytes.
#include "fuzz_check.hpp"

#include "app/options.hpp"

#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tamsio;
using app::ParseResult;
using tamsio::fuzz::printable;

ParseResult parse(const std::vector<std::string>& args) {
  try {
    return app::ParseOptions(args);
  } catch (const std::exception& e) {
    fuzz::failed(__FILE__, __LINE__, "ParseOptions threw", e.what());
  }
}

std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    out += "[" + printable(arg, 80) + "] ";
  }
  return out;
}

// The exit status main() gives this outcome before start-up asks the service for anything.
int exitStatus(const ParseResult& r) {
  switch (r.outcome) {
    case ParseResult::Outcome::Help:
    case ParseResult::Outcome::Version:
      return 0;
    case ParseResult::Outcome::Error:
      return 2;
    case ParseResult::Outcome::Run: {
      const app::Options& o = r.options;
      return (o.email.empty() || o.pwd.empty() || o.apiPort == 0 || o.local.empty()) ? 1 : -1;  // -1: it runs
    }
  }
  fuzz::failed(__FILE__, __LINE__, "outcome out of range", {});
}

void checkSecrets(const ParseResult& r, const std::vector<std::string>& args) {
  for (const app::SecretPosition& s : r.secrets) {
    FUZZ_CHECK_MSG(s.argIndex >= 1 && static_cast<std::size_t>(s.argIndex) <= args.size(), shown(args));
    const std::string& arg = args[static_cast<std::size_t>(s.argIndex) - 1];
    FUZZ_CHECK_MSG(s.offset <= arg.size(), shown(args));
    // Either "-pwd=value" with the offset just past the '=', or the whole argument after "-pwd".
    if (s.offset > 0) {
      const std::string_view flag = std::string_view(arg).substr(0, s.offset);
      FUZZ_CHECK_MSG(flag == "-pwd=" || flag == "--pwd=", shown(args));
    } else {
      FUZZ_CHECK_MSG(s.argIndex >= 2, shown(args));
      const std::string& flag = args[static_cast<std::size_t>(s.argIndex) - 2];
      FUZZ_CHECK_MSG(flag == "-pwd" || flag == "--pwd", shown(args));
    }
  }
  if (r.outcome == ParseResult::Outcome::Run && !r.secrets.empty()) {
    // The last value given is the password used.
    const app::SecretPosition& last = r.secrets.back();
    FUZZ_CHECK_MSG(args[static_cast<std::size_t>(last.argIndex) - 1].substr(last.offset) == r.options.pwd,
                   shown(args));
  }
}

// Integer text: what reads back is what was written, and plain decimal agrees with from_chars.
void checkInteger(const std::string& text) {
  const std::optional<std::int64_t> value = app::ParseInteger(text);
  // One optional sign, then decimal digits without a leading zero (a leading zero means octal).
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  const bool plainDecimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
                            (digits == "0" || digits[0] != '0');
  if (plainDecimal) {
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t expected = 0;
    const auto [end, err] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), expected);
    const bool fits = err == std::errc() && end == signedDigits.data() + signedDigits.size();
    FUZZ_CHECK_MSG(value.has_value() == fits, printable(text));
    FUZZ_CHECK_MSG(!fits || *value == expected, printable(text));
  }
  if (value) {
    FUZZ_CHECK_MSG(app::ParseInteger(std::to_string(*value)) == value, printable(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view input = fuzz::asText({data, size});
  for (bool more = !input.empty(); more;) {
    const auto nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    more = nul != std::string_view::npos;
    input.remove_prefix(more ? nul + 1 : input.size());
  }

  const ParseResult r = parse(args);
  const int status = exitStatus(r);
  FUZZ_CHECK(status == -1 || status == 0 || status == 1 || status == 2);
  if (r.outcome == ParseResult::Outcome::Error) {
    const std::string_view e = r.error;
    FUZZ_CHECK_MSG(e.starts_with("bad flag syntax: ") || e.starts_with("flag provided but not defined: -") ||
                       e.starts_with("flag needs an argument: -") || e.starts_with("invalid value \"") ||
                       e.starts_with("invalid boolean value \""),
                   printable(e));
  } else {
    FUZZ_CHECK_MSG(r.error.empty(), printable(r.error));
  }
  checkSecrets(r, args);
  for (const std::string& arg : args) {
    checkInteger(arg);
  }

  // What a run takes, written back as flags, reads back the same.
  if (r.outcome == ParseResult::Outcome::Run) {
    const app::Options& o = r.options;
    const std::vector<std::string> canonical = {"-api_port", std::to_string(o.apiPort), "--email=" + o.email, "-pwd",
                                                o.pwd, "-local=" + o.local};
    const ParseResult again = parse(canonical);
    FUZZ_CHECK_MSG(again.outcome == ParseResult::Outcome::Run, again.error);
    FUZZ_CHECK(again.options.apiPort == o.apiPort && again.options.email == o.email && again.options.pwd == o.pwd &&
               again.options.local == o.local);
    FUZZ_CHECK(again.secrets.size() == 1 && again.secrets[0].argIndex == 5 && again.secrets[0].offset == 0);
  }
  return 0;
}
