/*
 * Checks which request headers IsLocalCaller accepts for a given API port. The helper allowed
 * turns a list of pairs into Beast fields. The first two tests vary the Host value, the last one
 * the headers beside a Host that passes by itself, so a refusal in its table comes from what the
 * row adds.
 */
#include "control/local_caller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tamsio::control {
namespace {

namespace http = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;

bool allowed(const Headers& headers, std::uint16_t apiPort = 1001) {
  http::fields fields;
  for (const auto& [name, value] : headers) {
    // insert keeps repeated names as separate fields, where set would replace the earlier one; the
    // cases with two Hosts or two Sec-Fetch-Site values need both.
    fields.insert(name, value);
  }
  return IsLocalCaller(fields, apiPort);
}

TEST(IsLocalCaller, HostMustNameThisMachineAndTheApiPort) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:1001", true},
      {"localhost:1001", true},
      {"LocalHost:1001", true},
      {"[::1]:1001", true},
      {"127.0.0.1:1002", false},
      {"127.0.0.1:01001", false},
      {"127.0.0.1:", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"[::1]", false},
      {"attacker.example:1001", false},
      {"attacker.example", false},
      {"localhost.attacker.example:1001", false},
      {"127.0.0.1.nip.io:1001", false},
      {"127.0.0.2:1001", false},
      {"0.0.0.0:1001", false},
      {"[::ffff:127.0.0.1]:1001", false},
      {"127.0.0.1:1001:1001", false},
      {"user@127.0.0.1:1001", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(allowed({{"Host", c.host}}), c.allowed);
  }
}

TEST(IsLocalCaller, DefaultPortMayBeLeftOutOfHost) {
  // HTTP implies port 80 when Host names none, so the bare address passes here but is refused for
  // port 1001.
  EXPECT_TRUE(allowed({{"Host", "127.0.0.1"}}, 80));
  EXPECT_TRUE(allowed({{"Host", "[::1]"}}, 80));
  EXPECT_TRUE(allowed({{"Host", "localhost:80"}}, 80));
  EXPECT_FALSE(allowed({{"Host", "attacker.example"}}, 80));
}

TEST(IsLocalCaller, BrowserMarksOrNoHostRefuseTheRequest) {
  EXPECT_FALSE(allowed({{"User-Agent", "curl/7.88.1"}}));
  const Headers local = {{"Host", "127.0.0.1:1001"}};
  // An Origin refuses the request even when it names this machine, and a second Host does so
  // although it repeats the first.
  const struct {
    const char* name;
    Headers extra;
    bool allowed;
  } cases[] = {
      {"curl's headers", {{"User-Agent", "curl/7.88.1"}, {"Accept", "*/*"}}, true},
      {"two Hosts", {{"Host", "127.0.0.1:1001"}}, false},
      {"Origin of a site", {{"Origin", "https://attacker.example"}}, false},
      {"Origin null", {{"Origin", "null"}}, false},
      {"Origin of this machine", {{"Origin", "http://127.0.0.1:1001"}}, false},
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"same-site", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"cross-site in capitals", {{"Sec-Fetch-Site", "Cross-Site"}}, false},
      {"cross-site behind another value", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"typed into the address bar", {{"Sec-Fetch-Site", "none"}}, true},
      {"same-origin", {{"Sec-Fetch-Site", "same-origin"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = local;
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(allowed(headers), c.allowed);
  }
}

}  // namespace
}  // namespace tamsio::control
