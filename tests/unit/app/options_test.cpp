/*
 * Pins down the command line: which flags exist, how their values are read, the defaults, the
 * exact error texts and the usage page. Most tests are tables whose rows go through ParseOptions,
 * which returns an outcome, an error text, the options and the places of password values in argv.
 * ApplyEnvironmentPassword then works on that same result, so it has to run after parsing. The
 * number and duration parsers are also tested directly at their limits.
 */
#include "app/options.hpp"

#include "core/build_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <utility>

namespace tamsio::app {
namespace {

using Outcome = ParseResult::Outcome;

// One command line and what must come of it. The args leave out the program name, and apiPort is
// 64 bits wide because the parser accepts negative and very large numbers without checking for a
// valid port.
struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  Outcome outcome;
  std::int64_t apiPort;
  std::string email;
  std::string pwd;
  std::string local;
  std::string error;
};

TEST(ParseOptions, FlagTable) {
  // Integers take their base from the prefix: 010000 is octal, 8 to the fourth power or 4096, 0x10
  // is 16, 0b101 is 5 and 0o17 is 15. That is why 08 fails, as 8 is no octal digit. A value is cut
  // at the first "=" only, so --pwd=p=q gives "p=q". A flag that needs a value takes the next
  // argument whatever it looks like, even "-x". Parsing ends at the first argument that is no
  // flag, at a lone dash or after "--", and what follows is ignored without an error.
  const FlagCase cases[] = {
      {"defaults", {}, Outcome::Run, 1001, "", "", "127.0.0.1", ""},
      {"one dash and next argument", {"-api_port", "2000", "-email", "a@b"}, Outcome::Run, 2000, "a@b", "", "127.0.0.1", ""},
      {"two dashes and equals", {"--api_port=3000", "--pwd=p=q"}, Outcome::Run, 3000, "", "p=q", "127.0.0.1", ""},
      {"octal by leading zero", {"-api_port", "010000"}, Outcome::Run, 4096, "", "", "127.0.0.1", ""},
      {"hex, binary, 0o prefixes", {"-api_port=0x10"}, Outcome::Run, 16, "", "", "127.0.0.1", ""},
      {"binary", {"-api_port=0b101"}, Outcome::Run, 5, "", "", "127.0.0.1", ""},
      {"0o octal", {"-api_port=0o17"}, Outcome::Run, 15, "", "", "127.0.0.1", ""},
      {"signed", {"-api_port=-5"}, Outcome::Run, -5, "", "", "127.0.0.1", ""},
      {"underscore between digits", {"-api_port=1_000"}, Outcome::Run, 1000, "", "", "127.0.0.1", ""},
      {"too large for int64 fails", {"-api_port=9223372036854775808"}, Outcome::Error, 1001, "", "", "127.0.0.1",
       "invalid value \"9223372036854775808\" for flag -api_port: parse error"},
      {"not a number", {"-api_port", "12a"}, Outcome::Error, 1001, "", "", "127.0.0.1",
       "invalid value \"12a\" for flag -api_port: parse error"},
      {"octal digit out of range", {"-api_port=08"}, Outcome::Error, 1001, "", "", "127.0.0.1",
       "invalid value \"08\" for flag -api_port: parse error"},
      {"empty integer", {"-api_port="}, Outcome::Error, 1001, "", "", "127.0.0.1",
       "invalid value \"\" for flag -api_port: parse error"},
      {"last value wins", {"-local", "a", "-local", "b"}, Outcome::Run, 1001, "", "", "b", ""},
      {"empty value allowed for text", {"-local="}, Outcome::Run, 1001, "", "", "", ""},
      {"value may start with a dash", {"-pwd", "-x"}, Outcome::Run, 1001, "", "-x", "127.0.0.1", ""},
      {"stops at first non-flag", {"-email", "e", "run", "-pwd", "p"}, Outcome::Run, 1001, "e", "", "127.0.0.1", ""},
      {"lone dash is not a flag", {"-", "-pwd", "p"}, Outcome::Run, 1001, "", "", "127.0.0.1", ""},
      {"stops after double dash", {"--", "-bogus"}, Outcome::Run, 1001, "", "", "127.0.0.1", ""},
      {"undefined flag", {"-bogus"}, Outcome::Error, 1001, "", "", "127.0.0.1", "flag provided but not defined: -bogus"},
      {"missing value", {"-email"}, Outcome::Error, 1001, "", "", "127.0.0.1", "flag needs an argument: -email"},
      {"three dashes", {"---email=x"}, Outcome::Error, 1001, "", "", "127.0.0.1", "bad flag syntax: ---email=x"},
      {"help", {"-h"}, Outcome::Help, 1001, "", "", "127.0.0.1", ""},
      {"long help", {"--help"}, Outcome::Help, 1001, "", "", "127.0.0.1", ""},
      {"help after flags", {"-email", "e", "-help"}, Outcome::Help, 1001, "e", "", "127.0.0.1", ""},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    // The option columns of Error rows are only fillers. Help rows are compared, since flags read
    // before -help keep their values: "-email e -help" still yields "e".
    if (c.outcome != Outcome::Error) {
      EXPECT_EQ(r.options.apiPort, c.apiPort);
      EXPECT_EQ(r.options.email, c.email);
      EXPECT_EQ(r.options.pwd, c.pwd);
      EXPECT_EQ(r.options.local, c.local);
    }
  }
}

// Both spellings of the flag are recorded, and so is a value that a later one replaces, because
// each of them is still readable in argv.
TEST(ParseOptions, RecordsWhereEveryPasswordValueSits) {
  const ParseResult r = ParseOptions({"-pwd", "first", "--pwd=second", "-email", "e"});
  // The entries are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(r.secrets.size(), 2u);
  EXPECT_EQ(r.secrets[0].argIndex, 2);  // argv index: the program name is argv[0]
  // A value that is an argument of its own starts at its first byte.
  EXPECT_EQ(r.secrets[0].offset, 0u);
  EXPECT_EQ(r.secrets[1].argIndex, 3);
  EXPECT_EQ(r.secrets[1].offset, 6u);  // after "--pwd="
}

TEST(ApplyEnvironmentPassword, PwdFlagWinsOverTheEnvironment) {
  // What decides is whether the flag was given, not whether its value is empty: "-pwd=" keeps the
  // empty password although the environment has one. A -pwd after "--" was never parsed as a flag,
  // so there the environment applies.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> environment;
    std::string pwd;
  } cases[] = {
      {"environment only", {"-email", "e"}, "from-env", "from-env"},
      {"flag only", {"-pwd", "flag"}, std::nullopt, "flag"},
      {"flag wins", {"-pwd", "flag"}, "from-env", "flag"},
      {"empty flag wins and stays empty", {"-pwd="}, "from-env", ""},
      {"empty variable", {}, "", ""},
      {"neither", {}, std::nullopt, ""},
      {"flag after the end of flags is no flag", {"--", "-pwd", "flag"}, "from-env", "from-env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = ParseOptions(c.args);
    // Changes the parsed options in place.
    ApplyEnvironmentPassword(r, c.environment);
    EXPECT_EQ(r.options.pwd, c.pwd);
  }
}

TEST(ParseOptions, ServiceFlags) {
  using std::chrono::seconds;
  // Boolean flags never take the next argument: in "-node_pipelining -stop_grace 5" the grace
  // still becomes 5 seconds. A value for them has to be joined with "=", and "yes" and "maybe" are
  // refused. The grace is a whole number of seconds, where 0 is allowed but -1 and "10s" are not.
  const struct {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    seconds stopGrace;
    // Optional, to tell a flag that was not given from one given with an empty name, as the
    // "-pwd_file=" row does.
    std::optional<std::string> pwdFile;
    std::string error;
    // Defaults to false so that rows about other flags can leave it out.
    bool nodePipelining = false;
  } cases[] = {
      {"defaults", {}, Outcome::Run, seconds(10), std::nullopt, ""},
      {"grace", {"-stop_grace", "30"}, Outcome::Run, seconds(30), std::nullopt, ""},
      {"no grace", {"--stop_grace=0"}, Outcome::Run, seconds(0), std::nullopt, ""},
      {"negative grace", {"-stop_grace=-1"}, Outcome::Error, seconds(10), std::nullopt,
       "invalid value \"-1\" for flag -stop_grace: parse error"},
      {"grace that is no number", {"-stop_grace", "10s"}, Outcome::Error, seconds(10), std::nullopt,
       "invalid value \"10s\" for flag -stop_grace: parse error"},
      {"password file", {"-pwd_file", "/etc/tamsioproxy/password"}, Outcome::Run, seconds(10),
       "/etc/tamsioproxy/password", ""},
      {"empty password file name is given", {"-pwd_file="}, Outcome::Run, seconds(10), "", ""},
      {"version", {"-version"}, Outcome::Version, seconds(10), std::nullopt, ""},
      {"version takes no argument", {"--version", "-stop_grace", "5"}, Outcome::Version, seconds(10), std::nullopt, ""},
      {"version=true", {"-version=true"}, Outcome::Version, seconds(10), std::nullopt, ""},
      {"version=false runs", {"-version=false", "-stop_grace=3"}, Outcome::Run, seconds(3), std::nullopt, ""},
      {"version=maybe", {"-version=maybe"}, Outcome::Error, seconds(10), std::nullopt,
       "invalid boolean value \"maybe\" for -version: parse error"},
      {"pipelining takes no argument", {"-node_pipelining", "-stop_grace", "5"}, Outcome::Run, seconds(5),
       std::nullopt, "", true},
      {"pipelining=false", {"-node_pipelining=false"}, Outcome::Run, seconds(10), std::nullopt, "", false},
      {"pipelining=yes", {"--node_pipelining=yes"}, Outcome::Error, seconds(10), std::nullopt,
       "invalid boolean value \"yes\" for -node_pipelining: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    // Only Run goes on to use the options, so the value columns of Error and Version rows are not
    // compared.
    if (c.outcome == Outcome::Run) {
      EXPECT_EQ(r.options.stopGrace, c.stopGrace);
      EXPECT_EQ(r.options.pwdFile, c.pwdFile);
      EXPECT_EQ(r.options.nodePipelining, c.nodePipelining);
      EXPECT_TRUE(r.secrets.empty());  // a file's name is no secret
    }
  }
}

TEST(ParseOptions, HealthAndFailoverFlags) {
  using std::chrono::seconds;
  // The failure count must be at least 1, and the cooldown a whole number of seconds from 1 to
  // 86400, which is one day. Both ends are probed: 86400 passes while 86401 and 0 fail.
  const struct {
    std::vector<std::string> args;
    Outcome outcome;
    int healthFailures;
    bool failover;
    seconds cooldown;
  } cases[] = {
      {{}, Outcome::Run, 5, false, seconds(300)},
      {{"-health_failures", "1", "-failover", "-failover_cooldown", "2"}, Outcome::Run, 1, true, seconds(2)},
      {{"--failover=false", "--health_failures=12"}, Outcome::Run, 12, false, seconds(300)},
      {{"-failover", "-failover_cooldown=86400"}, Outcome::Run, 5, true, seconds(86400)},
      {{"-health_failures", "0"}, Outcome::Error, 5, false, seconds(300)},
      {{"-health_failures", "x"}, Outcome::Error, 5, false, seconds(300)},
      {{"-failover_cooldown", "0"}, Outcome::Error, 5, false, seconds(300)},
      {{"-failover_cooldown", "86401"}, Outcome::Error, 5, false, seconds(300)},
      {{"-failover_cooldown", "1.5"}, Outcome::Error, 5, false, seconds(300)},
      {{"-failover=maybe"}, Outcome::Error, 5, false, seconds(300)},
  };
  for (const auto& c : cases) {
    // These rows have no name, so the arguments themselves identify a failing one.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    // Compared for Error rows too: a refused value must leave the default of 5 failures, no
    // failover and 300 seconds in place.
    EXPECT_EQ(r.options.healthFailures, c.healthFailures);
    EXPECT_EQ(r.options.failover, c.failover);
    EXPECT_EQ(r.options.failoverCooldown, c.cooldown);
  }
  const std::string usage = Usage("tamsioproxy");
  // The line feed ends the name of a flag without a value. Without it the search would also match
  // the start of -failover_cooldown.
  EXPECT_LT(usage.find("-email string"), usage.find("-failover\n"));
  EXPECT_LT(usage.find("-failover_cooldown int"), usage.find("-health_failures int"));
  EXPECT_LT(usage.find("-health_failures int"), usage.find("-local string"));
  // The usage page also has to name these routes, with their query parameters.
  for (const char* route : {"/ports", "/metrics", "/set_budget?port=N|all&bytes=B", "/check?port=N|all"}) {
    EXPECT_NE(usage.find(route), std::string::npos) << route;
  }
}

TEST(ParseInteger, Limits) {
  // The lowest value has no positive counterpart in 64 bits, so a parser that reads the digits as
  // a signed number and negates afterwards would overflow here.
  EXPECT_EQ(ParseInteger("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ParseInteger("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ParseInteger("0x7fffffffffffffff"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ParseInteger("+0"), 0);
  EXPECT_EQ(ParseInteger("0"), 0);
  // A leading zero means octal and may be followed by an underscore, so this is octal 7. In the
  // next line the underscore follows the prefix, and 1f is 16 + 15 = 31.
  EXPECT_EQ(ParseInteger("0_7"), 7);
  EXPECT_EQ(ParseInteger("0x_1f"), 31);
  // An underscore has to stand alone between digits or after a prefix: doubled, leading and
  // trailing ones are refused. So are a prefix with no digits, a space and a second sign.
  EXPECT_FALSE(ParseInteger("1__0"));
  EXPECT_FALSE(ParseInteger("_1"));
  EXPECT_FALSE(ParseInteger("1_"));
  EXPECT_FALSE(ParseInteger("0x"));
  EXPECT_FALSE(ParseInteger(" 1"));
  EXPECT_FALSE(ParseInteger("--1"));
}

TEST(ParseSeconds, DecimalSecondsWithAFraction) {
  using std::chrono::milliseconds;
  // The result is in milliseconds, so 1.25 becomes 1250, and 1.2345 is refused because it is finer
  // than that. Zero is refused in every spelling and 86400 is the largest value. Digits are needed
  // on both sides of the point, and signs, exponents and spaces are not accepted.
  const std::pair<const char*, std::optional<milliseconds>> cases[] = {
      {"30", milliseconds(30000)}, {"0.5", milliseconds(500)}, {"1.25", milliseconds(1250)},
      {"86400", milliseconds(86400000)}, {"0", std::nullopt}, {"0.000", std::nullopt}, {"86401", std::nullopt},
      {"-1", std::nullopt}, {"1.", std::nullopt}, {".5", std::nullopt}, {"1.2345", std::nullopt},
      {"1e3", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseSeconds(text), want);
  }
  // The flags built on this parser, each with its default where one is checked: 30 seconds for
  // opening and 5 seconds between state writes.
  EXPECT_EQ(ParseOptions({"-opening_timeout", "2.5"}).options.openingTimeout, milliseconds(2500));
  EXPECT_EQ(ParseOptions({}).options.openingTimeout, milliseconds(30000));
  EXPECT_EQ(ParseOptions({"--api_timeout=0.25"}).options.apiTimeout, milliseconds(250));
  EXPECT_EQ(ParseOptions({}).options.stateInterval, milliseconds(5000));
  EXPECT_EQ(ParseOptions({"-state_interval", "0.2"}).options.stateInterval, milliseconds(200));
  EXPECT_EQ(ParseOptions({}).options.stateDir, "");
  EXPECT_EQ(ParseOptions({"-state_dir=/var/lib/tamsioproxy"}).options.stateDir, "/var/lib/tamsioproxy");
  // A refused duration is reported in the same words as a refused integer.
  EXPECT_EQ(ParseOptions({"-state_interval", "x"}).error, "invalid value \"x\" for flag -state_interval: parse error");
  const ParseResult bad = ParseOptions({"-opening_timeout=0"});
  EXPECT_EQ(bad.outcome, ParseResult::Outcome::Error);
  EXPECT_EQ(bad.error, "invalid value \"0\" for flag -opening_timeout: parse error");
}

TEST(Usage, ListsFlagsAlphabeticallyWithNonEmptyDefaults) {
  const std::string usage = Usage("tamsioproxy");
  // The searches include the type word, so that "-pwd string" can't match the line of -pwd_file.
  const auto apiPort = usage.find("-api_port int");
  const auto email = usage.find("-email string");
  const auto local = usage.find("-local string");
  const auto pwd = usage.find("-pwd string");
  const auto pwdFile = usage.find("-pwd_file string");
  const auto stopGrace = usage.find("-stop_grace int");
  // A boolean flag shows no type word, so the line feed marks the end of its name.
  const auto version = usage.find("-version\n");
  ASSERT_NE(apiPort, std::string::npos);
  EXPECT_LT(apiPort, usage.find("-api_timeout seconds"));
  EXPECT_LT(usage.find("-api_timeout seconds"), email);
  EXPECT_LT(apiPort, email);
  EXPECT_LT(email, local);
  const auto opening = usage.find("-opening_timeout seconds");
  EXPECT_LT(local, opening);
  EXPECT_LT(opening, pwd);
  EXPECT_LT(pwd, pwdFile);
  EXPECT_LT(pwdFile, stopGrace);
  EXPECT_LT(stopGrace, version);
  // A text that isn't found gives npos, the largest size, which would pass as "later" in the
  // comparison above. With the last position known to be real, the chain of comparisons proves
  // that the flags before it were found too.
  ASSERT_NE(version, std::string::npos);
  // The password sources are listed in their order of precedence.
  EXPECT_NE(usage.find("-pwd, -pwd_file, $CREDENTIALS_DIRECTORY/password, $TAMSIOPROXY_PWD"), std::string::npos);
  EXPECT_NE(usage.find("API interface port (default 1001)"), std::string::npos);
  // Text defaults are shown in quotes, numbers without.
  EXPECT_NE(usage.find("local (default \"127.0.0.1\")"), std::string::npos);
  // The name servers' override of the test builds is told of where it is honoured, and only there.
  EXPECT_EQ(usage.find("TAMSIO_NAME_SERVERS") != std::string::npos, core::build::NameServersFromEnvironment);
}

}  // namespace
}  // namespace tamsio::app
