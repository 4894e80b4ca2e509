/*
 * Checks the text helpers for case-blind comparison, trimming, host and port addresses and control
 * bytes against tables of literal inputs. Each test walks its own table, names the current row
 * with SCOPED_TRACE and checks with EXPECT, so a bad row is reported and the rest still run. No
 * state passes between rows, so their order doesn't matter.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamsio::core {
namespace {

TEST(Text, EqualsIgnoreCaseFoldsAsciiLettersOnly) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"Host", "host", true},
      {"CONNECT", "connect", true},
      {"Proxy-Connection", "PROXY-CONNECTION", true},
      {"", "", true},
      {"a", "ab", false},
      {"ab", "a", false},
      {"a", "b", false},
      // Bytes that differ by 0x20 but are not letters stay apart.
      {"[", "{", false},
      {"@", "`", false},
      {"^", "~", false},
      // No locale: UTF-8 letters are compared byte for byte.
      {"\xc3\x9c", "\xc3\xbc", false},
      {"\xc3\xbc", "\xc3\xbc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal);
    // The swapped call demands symmetry: folding only the first argument would pass "Host" against
    // "host" but fail here.
    EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal);
  }
}

// A text shorter than its prefix is no match ("conn" has four bytes, "connect" seven), while an
// empty prefix matches even the empty text.
TEST(Text, StartsWithIgnoreCase) {
  const struct {
    std::string_view text;
    std::string_view prefix;
    bool starts;
  } cases[] = {
      {"CONNECT example.com:443 HTTP/1.1", "connect", true},
      {"Connect", "connect", true},
      {"connect", "connect", true},
      {"conn", "connect", false},
      {"GET / HTTP/1.1", "connect", false},
      {"{onnect", "[onnect", false},
      {"anything", "", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.prefix));
    EXPECT_EQ(startsWithIgnoreCase(c.text, c.prefix), c.starts);
  }
}

// The second argument is a set of bytes, not a sequence: "\r\n " empties " \r\n" although the
// order differs. With only a space in the set, "\t a \t" stays whole, because the tab at each end
// stops the trimming before it reaches the inner spaces.
TEST(Text, TrimTakesOnlyTheGivenBytesFromBothEnds) {
  const struct {
    std::string_view text;
    std::string_view set;
    std::string_view trimmed;
  } cases[] = {
      {"  a b  ", " ", "a b"},
      {"\t a \t", " ", "\t a \t"},
      {"\t a \r\n", " \t\r\n", "a"},
      {"a\r\n", "\r\n ", "a"},
      {" \r\n", "\r\n ", ""},
      {"   ", " ", ""},
      {"", " ", ""},
      {"x", " ", "x"},
      {"x y", " ", "x y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trim(c.text, c.set), c.trimmed);
  }
}

// The brackets keep the host's colons apart from the one before the port, so splitHostPort can
// take "[2001:db8::1]:443" apart again. An empty host is no error and gives ":22".
TEST(Text, JoinHostPortBracketsHostsWithAColon) {
  const struct {
    std::string_view host;
    std::string_view port;
    std::string_view joined;
  } cases[] = {
      {"example.com", "80", "example.com:80"},
      {"198.51.100.7", "0", "198.51.100.7:0"},
      {"::1", "1080", "[::1]:1080"},
      {"2001:db8::1", "443", "[2001:db8::1]:443"},
      {"", "22", ":22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(joinHostPort(c.host, c.port), c.joined);
  }
}

// One address, read under both rules. The strict rules refuse what the lenient ones pass through
// for a later parse of host and port; everything else they read alike.
TEST(Text, SplitHostPortUnderBothRules) {
  using F = HostPortFault;
  // Fields left out of a row, as in {F::missingPort}, are empty views, so a faulty address must
  // also give back no host and no port.
  struct Reading {
    F fault;
    std::string_view host;
    std::string_view port;
  };
  // In "[::1]:80:90" the lenient rules end the host at the bracket and take all that follows its
  // colon as the port, "80:90"; the strict rules report tooManyColons. Without brackets, "::1:80"
  // fails under both, as nothing marks where the host ends.
  const struct {
    std::string_view address;
    Reading strict;
    Reading lenient;
  } cases[] = {
      {"198.51.100.7:80", {F::none, "198.51.100.7", "80"}, {F::none, "198.51.100.7", "80"}},
      {"[2001:db8::1]:443", {F::none, "2001:db8::1", "443"}, {F::none, "2001:db8::1", "443"}},
      {"example.com:http", {F::none, "example.com", "http"}, {F::none, "example.com", "http"}},
      {":1", {F::none, "", "1"}, {F::none, "", "1"}},
      {"h:", {F::none, "h", ""}, {F::none, "h", ""}},
      {"[::1]:", {F::none, "::1", ""}, {F::none, "::1", ""}},
      {"[]:80", {F::none, "", "80"}, {F::none, "", "80"}},
      {"198.51.100.7", {F::missingPort}, {F::missingPort}},
      {"", {F::missingPort}, {F::missingPort}},
      {"[::1]", {F::missingPort}, {F::missingPort}},
      {"[::1]x:80", {F::missingPort}, {F::missingPort}},
      {"::1:80", {F::tooManyColons}, {F::tooManyColons}},
      {"[::1:80", {F::missingCloseBracket}, {F::missingCloseBracket}},
      {"[::1]::80", {F::tooManyColons}, {F::none, "::1", ":80"}},
      {"[::1]:80:90", {F::tooManyColons}, {F::none, "::1", "80:90"}},
      {"a[b:80", {F::unexpectedOpenBracket}, {F::none, "a[b", "80"}},
      {"[[a]:80", {F::unexpectedOpenBracket}, {F::none, "[a", "80"}},
      {"ab]:80", {F::unexpectedCloseBracket}, {F::none, "ab]", "80"}},
      {"[a]:8]0", {F::unexpectedCloseBracket}, {F::none, "a", "8]0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    const std::pair<HostPortRules, Reading> readings[] = {{HostPortRules::strict, c.strict},
                                                          {HostPortRules::lenient, c.lenient}};
    for (const auto& [rules, want] : readings) {
      SCOPED_TRACE(rules == HostPortRules::strict ? "strict" : "lenient");
      const HostPort got = splitHostPort(c.address, rules);
      EXPECT_EQ(got.fault, want.fault);
      EXPECT_EQ(got.host, want.host);
      EXPECT_EQ(got.port, want.port);
    }
  }
}

// The rows pin both edges: 0x1f counts and a space doesn't, 0x7f counts and 0x7e doesn't. The NUL
// row needs its explicit length, since a view made from the bare literal would be empty.
TEST(Text, ControlCharactersAreTheC0SetAndDel) {
  const struct {
    std::string_view text;
    bool control;
  } cases[] = {
      {"", false},
      {"example.com:443", false},
      {"with space", false},
      {"\x7e~", false},
      {"b\xc3\xbc" "cher.de", false},  // UTF-8 is not control
      {"\xff", false},
      {std::string_view("\0", 1), true},
      {"h\x01:80", true},
      {"line\n", true},
      {"\rstart", true},
      {"tab\there", true},
      {"\x1f", true},
      {"del\x7f", true},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the control bytes, which would otherwise garble the failure message.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(hasControlCharacter(c.text), c.control);
  }
}

TEST(Text, SplitOptionalPortKeepsTheHostAsWritten) {
  const struct {
    std::string_view value;
    std::string_view host;
    std::string_view port;
    bool hasPort;
  } cases[] = {
      {"127.0.0.1:1001", "127.0.0.1", "1001", true},
      {"[::1]:1001", "[::1]", "1001", true},
      {"[::1]", "[::1]", "", false},
      {"localhost", "localhost", "", false},
      {"127.0.0.1:", "127.0.0.1", "", true},
      {"127.0.0.1:1001:1001", "127.0.0.1:1001", "1001", true},
      {"::1", ":", "1", true},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    const HostOptionalPort got = splitOptionalPort(c.value);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.hasPort, c.hasPort);
  }
}

}  // namespace
}  // namespace tamsio::core
