/*
 * Table-driven checks of the small parsers behind the local test services: form bodies, the end of
 * an HTTP request head, byte counts in request paths, and command-line options. Each test hands
 * text straight to one parser and compares the result, so no socket is opened. Text that can't be
 * used comes back as an empty optional, except in forms, where broken escapes stay as they were
 * sent.
 */
#include "localservice/form.hpp"
#include "localservice/options.hpp"
#include "localservice/origin_server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tamsio::support {
namespace {

TEST(ServiceForm, DecodesFieldsAsSent) {
  struct Case {
    std::string body;
    std::map<std::string, std::string> fields;
  };
  // Fields are split before they are decoded, so %26 becomes an ampersand inside a value and
  // doesn't start a new field. Invalid escapes such as %zz and a cut-off %4 stay literal, a name
  // without "=" gets an empty value, empty pairs are skipped, and the first of two equal names
  // wins.
  const Case cases[] = {
      {"email=a+b%26c%40d.e&pwd=", {{"email", "a b&c@d.e"}, {"pwd", ""}}},
      {"s=ab%2Bc%3D%3D", {{"s", "ab+c=="}}},
      {"x=%zz%4&y", {{"x", "%zz%4"}, {"y", ""}}},
      {"a=1&a=2&&b=%41", {{"a", "1"}, {"b", "A"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ParseForm(c.body), c.fields);
  }
}

TEST(OriginHead, FindsTheEndAfterLeadingEmptyLines) {
  struct Case {
    std::string data;
    std::optional<std::size_t> end;
    std::size_t start;
  };
  // The end counts the blank line: 14 bytes of request line, 2 of line end, 7 of header and 4 of
  // closing line ends make 27. Leading empty lines move start forward, and both offsets count from
  // the beginning of the data.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nrest", 27, 0},
      {"\r\nGET / HTTP/1.1\r\n\r\n", 20, 2},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", 22, 4},
      {"\r\n", std::nullopt, 2},
      {"GET / HTTP/1.1\r\nHost: a\r\n", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // A value no case expects, so the check on start also proves that it is written when no end is
    // found.
    std::size_t start = 99;
    EXPECT_EQ(FindHeadEnd(c.data, start), c.end);
    EXPECT_EQ(start, c.start);
  }
}

TEST(OriginHead, ReadsByteCountsOnly) {
  EXPECT_EQ(BytesCount("/bytes/0"), 0u);
  EXPECT_EQ(BytesCount("/bytes/1048576"), 1048576u);
  EXPECT_EQ(BytesCount("/bytes/"), std::nullopt);
  EXPECT_EQ(BytesCount("/bytes/-1"), std::nullopt);
  EXPECT_EQ(BytesCount("/bytes/12x"), std::nullopt);
  // Too many digits for a 64-bit count, which must be refused and not wrapped.
  EXPECT_EQ(BytesCount("/bytes/99999999999999999999999"), std::nullopt);
  EXPECT_EQ(BytesCount("/byte/1"), std::nullopt);
}

TEST(ServiceOptions, ParsesAddressesAndRefusesBadOnes) {
  auto parsed = ParseServiceOptions({"--node6", "127.0.0.1:1234", "--admin=off", "--ip-info", "[::1]:80",
                                     "--static-lines", "5", "--node-allow-noauth"},
                                    "/src");
  // Stops here on failure, because the lines below dereference the options.
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(EndpointText(*parsed.options->node6), "127.0.0.1:1234");
  EXPECT_FALSE(parsed.options->admin);
  EXPECT_EQ(EndpointText(*parsed.options->ipInfo), "[::1]:80");
  EXPECT_EQ(parsed.options->staticLines, 5);
  EXPECT_TRUE(parsed.options->nodeAllowNoAuth);
  EXPECT_EQ(parsed.options->certFile, "/src/tests/support/certs/server.pem");
  // Static lines lead to the SOCKS5 node unless told otherwise.
  EXPECT_EQ(parsed.options->staticUpstream, EndpointText(*parsed.options->node5));

  // In order: no port, a host name where a numeric address is needed, a port above 65535, a
  // negative count, an unknown option and a missing value.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--node5", "127.0.0.1"}, {"--node5", "example.com:80"}, {"--node5", "1.2.3.4:70000"},
           {"--static-lines", "-1"}, {"--bogus", "1"}, {"--node6"}}) {
    SCOPED_TRACE(bad.front());
    EXPECT_FALSE(ParseServiceOptions(bad, "/src").options);
  }
  EXPECT_TRUE(ParseServiceOptions({"-h"}, "/src").help);
}

}  // namespace
}  // namespace tamsio::support
