/*
 * Pins down the answers of the local API service by calling its Handle directly, without sockets.
 * The fixture builds form bodies from prepared encoded credentials, posts them to one of the
 * service's hosts and parses the JSON that comes back; encoded line fields are decoded with the
 * line key before they are compared. Special accounts, countries and ip filters select unusual
 * answers, and the tests fix the exact shape of each. The service object is the only state, and it
 * is new for every test, so only calls within one test influence each other.
 */
#include "localservice/api_service.hpp"

#include "remote/codec.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <string>

namespace tamsio::support {
namespace {

namespace json = boost::json;
using tamsio::remote::MdDecode;

// The two keys must differ, because the balance test relies on text made with the line key being
// refused by the balance endpoint. The encoded constants below belong to these keys and have to be
// made anew when a key changes.
constexpr std::string_view LineKey = "Lk7pQ2xM9vR4s";
constexpr std::string_view BalanceKey = "Bk3nW8zT1yU6hJ5e";

// Encoded by an independent python3 encoder, with time and random texts other than the program's,
// form-escaped as the program sends them.
constexpr std::string_view DemoUserLine = "bSIyRlYJDQlQBTVPa0gKbUwOb0AOZ0YEZRYRDikoCiA1DiElAiU%3D";
constexpr std::string_view DemoPassLine = "bSIyRlZBBU9qby1Ma0gKbUwOb0AOZ0YEZRYRDikoCiA1DiElAiU%3D";
constexpr std::string_view BrokeUserBalance = "OF9%2FRgdXN19QOypUVl8OBGhJBmFCBnZXAmJLDGMTGgI5IAo%2FMQIrJwI8";
constexpr std::string_view BalseqUserBalance = "OFxzQwVXN0FsUDJCb2B6BGhJBmFCBnZXAmJLDGMTGgI5IAo%2FMQIrJwI8";

class ApiServiceTest : public ::testing::Test {
 protected:
  // The three addresses differ so that a decoded port shows which node was chosen: 1080 by
  // default, 47106 for the "reject" filter and 47105 for "node5".
  ApiService service{ApiSettings{std::string(LineKey), std::string(BalanceKey), 3, "127.0.0.1:1080",
                                 "127.0.0.1:47106", "127.0.0.1:47105"}};

  // The content type is part of the request because one special account answers with it. A delay
  // is reported in the reply, so even the slow account's test does not wait.
  ApiReply post(ApiHost host, std::string_view path, const std::string& body) {
    return service.Handle({host, "POST", path, body, "application/x-www-form-urlencoded"});
  }
  // Only for answers with status 200 and a JSON body: a body that does not parse throws and fails
  // the test. Cases with an empty body or another status use post instead.
  json::value postJson(ApiHost host, std::string_view path, const std::string& body) {
    ApiReply reply = post(host, path, body);
    EXPECT_EQ(reply.status, 200u);
    return json::parse(reply.body);
  }
  // Country and num go into the form unescaped, so callers must pass text that needs no escaping.
  json::value lines(std::string_view country, std::string_view num) {
    return postJson(ApiHost::Resource, "/api/get_line_list",
                    "city=&country=" + std::string(country) + "&isp=&num=" + std::string(num) +
                        "&postal=&pwd=" + std::string(DemoPassLine) + "&state=&user=" + std::string(DemoUserLine));
  }
  // Undoes the encoding of sn, server and server_port. Other fields, such as ip and country, are
  // plain text and are compared directly.
  std::string decodeLine(const json::value& text) { return MdDecode(text.as_string(), LineKey); }
};

// Compares bodies as text and not as parsed JSON, so key order, spacing and letter case count
// here. That is what tells the upper-case answer and the one without an eu domain from the normal
// one.
TEST_F(ApiServiceTest, StartUpAnswersFollowTheAccount) {
  const std::string success =
      R"({"code":0,"msg":"success","ret_data":{"user_name":"demo_user","as_proxy_domain":"127.0.0.1",)"
      R"("eu_proxy_domain":"127.0.0.1","na_proxy_domain":"127.0.0.1"}})";
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  };
  // The rows cover wrong credentials, an empty body, other codes with and without a message, a
  // missing field and a success body under status 500. The echo row gets its form back still
  // escaped: "a+b%26" stays as it was sent.
  const Case cases[] = {
      {"email=demo%40tamsio.test&pwd=demo-pass", 200, success},
      {"email=demo%40tamsio.test&pwd=demo-pas", 200, R"({"code":1,"msg":"Account or password error"})"},
      {"email=nobody%40tamsio.test&pwd=demo-pass", 200, R"({"code":1,"msg":"Account or password error"})"},
      {"email=empty%40tamsio.test&pwd=x", 200, ""},
      {"email=code3%40tamsio.test&pwd=x", 200, R"({"code":3,"msg":"Account disabled"})"},
      {"email=code3nomsg%40tamsio.test&pwd=x", 200, R"({"code":3})"},
      {"email=nodomain%40tamsio.test&pwd=x", 200,
       R"({"code":0,"msg":"success","ret_data":{"user_name":"demo_user","as_proxy_domain":"127.0.0.1",)"
       R"("na_proxy_domain":"127.0.0.1"}})"},
      {"email=status500%40tamsio.test&pwd=x", 500, success},
      {"email=upper%40tamsio.test&pwd=x", 200,
       R"({"Code":0,"Msg":"success","RET_DATA":{"User_Name":"demo_user","AS_PROXY_DOMAIN":"127.0.0.1",)"
       R"("Eu_Proxy_Domain":"127.0.0.1","NA_PROXY_DOMAIN":"127.0.0.1"}})"},
      {"email=echo%40tamsio.test&pwd=a+b%26", 200, R"({"code":1,"msg":"email=echo%40tamsio.test&pwd=a+b%26"})"},
      {"email=ctype%40tamsio.test&pwd=x", 200, R"({"code":1,"msg":"application/x-www-form-urlencoded"})"},
      {"email=broke%40tamsio.test&pwd=demo-pass", 200,
       R"({"code":0,"msg":"success","ret_data":{"user_name":"broke_user","as_proxy_domain":"127.0.0.1",)"
       R"("eu_proxy_domain":"127.0.0.1","na_proxy_domain":"127.0.0.1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ApiReply reply = post(ApiHost::Client, "/api/get_user_proxy_domain_by_linux", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
    EXPECT_EQ(reply.delay.count(), 0);
  }
  // Kept out of the table because the loop expects a delay of zero from every row.
  ApiReply slow = post(ApiHost::Client, "/api/get_user_proxy_domain_by_linux", "email=slow%40tamsio.test&pwd=x");
  EXPECT_EQ(slow.delay, std::chrono::seconds(40));
  // Here the code is the JSON string "0" and not the number 0, so a client that accepts only
  // numbers can be tested against it.
  EXPECT_EQ(json::parse(post(ApiHost::Client, "/api/get_user_proxy_domain_by_linux",
                             "email=stringcode%40tamsio.test&pwd=x").body).at("code"), "0");
}

TEST_F(ApiServiceTest, EndpointsAnswerOnlyOnTheirOwnHost) {
  // Each request is wrong in one respect: the first two use a real path on the wrong host, and the
  // last has the right host and path but uses GET.
  EXPECT_EQ(post(ApiHost::Resource, "/api/get_user_proxy_domain_by_linux", "email=demo%40tamsio.test").status, 404u);
  EXPECT_EQ(post(ApiHost::Client, "/api/get_line_list", "").status, 404u);
  EXPECT_EQ(service.Handle({ApiHost::Client, "GET", "/api/user_balance", "", ""}).status, 404u);
}

TEST_F(ApiServiceTest, BalanceSequenceStartsAtZeroAndAgainAfterReset) {
  auto balanceOf = [&](std::string_view s) {
    return postJson(ApiHost::Client, "/api/user_balance", "s=" + std::string(s));
  };
  // Asked twice to show that this account stays at 0, unlike the next one, whose balance moves on
  // with each request.
  EXPECT_EQ(balanceOf(BrokeUserBalance).at("ret_data").at("flow_balance"), 0);
  EXPECT_EQ(balanceOf(BrokeUserBalance).at("code"), 0);
  // The order of these calls is the test: the first request gives 0, the second 1000, and the
  // third stays at 1000 because the sequence holds its last value. After Reset the first request
  // gives 0 again.
  EXPECT_EQ(balanceOf(BalseqUserBalance).at("ret_data").at("flow_balance"), 0);
  EXPECT_EQ(balanceOf(BalseqUserBalance).at("ret_data").at("flow_balance"), 1000);
  EXPECT_EQ(balanceOf(BalseqUserBalance).at("ret_data").at("flow_balance"), 1000);
  service.Reset();
  EXPECT_EQ(balanceOf(BalseqUserBalance).at("ret_data").at("flow_balance"), 0);
  // The line key is not the balance key; garbage is no account either.
  EXPECT_EQ(balanceOf(DemoUserLine).at("code"), 1);
  EXPECT_EQ(balanceOf("").at("code"), 1);
}

TEST_F(ApiServiceTest, LineCountsAreClampedAndLinesDecode) {
  struct Case {
    std::string num;
    std::size_t count;
  };
  // Zero, negative and non-numeric counts all become 1, and 99999 is cut to 5000, so an answer
  // never lacks lines because of a bad number.
  for (const auto& c : {Case{"0", 1}, Case{"-3", 1}, Case{"abc", 1}, Case{"7", 7}, Case{"99999", 5000}}) {
    SCOPED_TRACE(c.num);
    EXPECT_EQ(lines("DE", c.num).at("Data").as_array().size(), c.count);
  }
  json::value reply = lines("JP", "2");
  const auto& second = reply.at("Data").at(1);
  EXPECT_EQ(second.at("ip"), "203.0.113.2");
  EXPECT_EQ(second.at("country"), "JP");
  EXPECT_EQ(second.at("city"), "New York");
  EXPECT_EQ(second.at("continent"), "Asia");
  EXPECT_EQ(decodeLine(second.at("sn")), "dyn-JP-2");
  EXPECT_EQ(decodeLine(second.at("server")), "srv2");
  EXPECT_EQ(decodeLine(second.at("server_port")), "42233");
  // An empty country is answered as US. The continent follows the service's own mapping, which
  // gives North America for BR, so the expectation is not a matter of geography.
  EXPECT_EQ(lines("", "1").at("Data").at(0).at("country"), "US");
  EXPECT_EQ(lines("DE", "1").at("Data").at(0).at("continent"), "Europe");
  EXPECT_EQ(lines("BR", "1").at("Data").at(0).at("continent"), "North America");

  // The password must be the account's: the user name's own encoding is not it.
  EXPECT_EQ(postJson(ApiHost::Resource, "/api/get_line_list",
                     "num=1&pwd=" + std::string(DemoUserLine) + "&user=" + std::string(DemoUserLine))
                .at("code"),
            1);
}

TEST_F(ApiServiceTest, SpecialCountriesShapeTheLineList) {
  json::value xe = lines("XE", "1");
  // The special countries fix the number of entries themselves: XE gives 3 although 1 was asked
  // for, and XF gives 2 although 9 were.
  ASSERT_EQ(xe.at("Data").as_array().size(), 3u);
  // XE's sn is an encoded empty text: the field itself holds characters and turns empty only after
  // decoding. XF's sn below is empty as sent. A client has to cope with both, so the two checks
  // must stay separate.
  EXPECT_EQ(decodeLine(xe.at("Data").at(1).at("sn")), "");
  EXPECT_FALSE(xe.at("Data").at(1).at("sn").as_string().empty());
  json::value xf = lines("XF", "9");
  ASSERT_EQ(xf.at("Data").as_array().size(), 2u);
  EXPECT_EQ(xf.at("Data").at(1).at("sn"), "");
  // XN is a failure by its code, while XZ is a success with an empty list.
  EXPECT_EQ(lines("XN", "1").at("code"), 1);
  EXPECT_EQ(lines("XZ", "5").at("code"), 0);
  EXPECT_TRUE(lines("XZ", "5").at("Data").as_array().empty());
  json::value xj = lines("XJ", "1");
  // XJ spells the key "data" where the other answers have "Data"; the line itself is there.
  EXPECT_FALSE(xj.as_object().contains("Data"));
  EXPECT_EQ(xj.at("data").as_array().size(), 1u);
}

TEST_F(ApiServiceTest, FixedLinesFollowTheIpFilter) {
  // The ip field doubles as a selector: an empty one gives the plain answer, and certain words
  // give a special one.
  auto fixed = [&](std::string_view path, std::string_view ip) {
    return postJson(ApiHost::Client, path, "country=US&ip=" + std::string(ip) + "&user_name=demo_user");
  };
  json::value plain = fixed("/api/user_static_by_user_name", "");
  ASSERT_EQ(plain.at("data").as_array().size(), 3u);
  // Static and data-centre entries share one layout and differ in address range and sn prefix:
  // 198.51.100.x with "st-", and 192.0.2.x with "dc-".
  const auto& first = plain.at("data").at(0);
  EXPECT_EQ(first.at("ip"), "198.51.100.1");
  EXPECT_EQ(decodeLine(first.at("sn")), "st-1");
  EXPECT_EQ(decodeLine(first.at("server")), "127.0.0.1");
  EXPECT_EQ(decodeLine(first.at("server_port")), "1080");
  EXPECT_TRUE(first.at("expire_time").is_int64());

  json::value dc = fixed("/api/user_data_center_by_user_name", "");
  EXPECT_EQ(dc.at("data").at(2).at("ip"), "192.0.2.3");
  EXPECT_EQ(decodeLine(dc.at("data").at(2).at("sn")), "dc-3");

  json::value skip = fixed("/api/user_static_by_user_name", "skip-port");
  // Only the middle entry loses its port, and the entry after it is whole, so a client can be seen
  // to skip one line and go on with the next.
  ASSERT_EQ(skip.at("data").as_array().size(), 3u);
  EXPECT_EQ(decodeLine(skip.at("data").at(1).at("server_port")), "");
  EXPECT_EQ(decodeLine(skip.at("data").at(2).at("server_port")), "1080");
  EXPECT_EQ(decodeLine(fixed("/api/user_static_by_user_name", "bad-port").at("data").at(0).at("server_port")), "abc");
  EXPECT_EQ(decodeLine(fixed("/api/user_static_by_user_name", "refuse").at("data").at(0).at("server_port")), "1");
  EXPECT_EQ(decodeLine(fixed("/api/user_data_center_by_user_name", "reject").at("data").at(0).at("server_port")),
            "47106");
  json::value empty = fixed("/api/user_static_by_user_name", "empty-field");
  ASSERT_EQ(empty.at("data").as_array().size(), 2u);
  // Empty as sent, unlike the skip-port entry above, whose port is empty only once decoded.
  EXPECT_EQ(empty.at("data").at(1).at("server"), "");
  EXPECT_TRUE(fixed("/api/user_static_by_user_name", "none").at("data").as_array().empty());
  // The status fields vary independently of the data: code1 reports a failure but still carries
  // its 3 entries, and ret1 sets ret to 1 while code stays 0.
  json::value code1 = fixed("/api/user_static_by_user_name", "code1");
  EXPECT_EQ(code1.at("code"), 1);
  EXPECT_EQ(code1.at("data").as_array().size(), 3u);
  json::value ret1 = fixed("/api/user_static_by_user_name", "ret1");
  EXPECT_EQ(ret1.at("ret"), 1);
  EXPECT_EQ(ret1.at("code"), 0);
  EXPECT_EQ(postJson(ApiHost::Client, "/api/user_static_by_user_name", "country=US&ip=&user_name=nobody").at("code"),
            1);
}


// The benchmark asks for many entries and for the bundled v5 node while static lines otherwise go to
// an outside SOCKS5 server.
TEST_F(ApiServiceTest, BenchmarkFiltersPickCountAndNode) {
  auto fixed = [&](std::string_view path, std::string_view ip) {
    return postJson(ApiHost::Client, path, "country=US&ip=" + std::string(ip) + "&user_name=demo_user");
  };
  struct Case {
    std::string_view ip;  // form-escaped as the program sends it
    std::size_t entries;
    std::string_view server;
    std::string_view port;
  };
  // The filter is a comma-separated list whose parts work in either order. A count above the limit
  // is cut to MaxFixedLines, a count that is no number leaves the usual 3 entries, and an unknown
  // word changes nothing.
  const Case cases[] = {
      {"node5", 3, "127.0.0.1", "47105"},
      {"count%3A300", 300, "127.0.0.1", "1080"},
      {"count%3A5000%2Cnode5", 5000, "127.0.0.1", "47105"},
      {"node5%2Ccount%3A1", 1, "127.0.0.1", "47105"},
      {"count%3A0", 0, "", ""},
      {"count%3A999999", MaxFixedLines, "127.0.0.1", "1080"},
      {"count%3Aabc", 3, "127.0.0.1", "1080"},
      {"count%3A", 3, "127.0.0.1", "1080"},
      {"nodeX", 3, "127.0.0.1", "1080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    json::value answer = fixed("/api/user_static_by_user_name", c.ip);
    const auto& data = answer.at("data").as_array();
    ASSERT_EQ(data.size(), c.entries);
    // An answer with no entries has no last one, and calling back() on an empty array is
    // undefined.
    if (c.entries == 0) {
      continue;
    }
    // The last entry is checked because its sn ends in the entry count, which ties the numbering
    // to the size of the list.
    const auto& last = data.back();
    EXPECT_EQ(decodeLine(last.at("server")), c.server);
    EXPECT_EQ(decodeLine(last.at("server_port")), c.port);
    // A special answer's lines are its own: the filter as the service read it is part of each sn.
    std::string filter(c.ip);
    // Undoes just the two escapes the table uses, each 3 characters long: "count%3A5000%2Cnode5"
    // becomes "count:5000,node5", and the last sn is "st-count:5000,node5-5000". The loop ends
    // because a replacement never contains an escape.
    for (auto [escaped, plain] : {std::pair{"%3A", ":"}, std::pair{"%2C", ","}}) {
      for (auto at = filter.find(escaped); at != std::string::npos; at = filter.find(escaped)) {
        filter.replace(at, 3, plain);
      }
    }
    EXPECT_EQ(decodeLine(last.at("sn")), "st-" + filter + "-" + std::to_string(c.entries));
  }

  // Every entry of a large answer has its own line and its own address.
  json::value many = fixed("/api/user_data_center_by_user_name", "count%3A5000");
  const auto& data = many.at("data").as_array();
  ASSERT_EQ(data.size(), 5000u);
  // Sets drop duplicates, so a size of 5000 proves that all 5000 values differ.
  std::set<std::string> ips;
  std::set<std::string> sns;
  for (const auto& entry : data) {
    ips.insert(std::string(entry.at("ip").as_string()));
    sns.insert(decodeLine(entry.at("sn")));
  }
  EXPECT_EQ(ips.size(), 5000u);
  EXPECT_EQ(sns.size(), 5000u);
  // The last octet runs from 1 to 254 and then the third moves up by one. Index 253 is the last
  // address of 192.0.2.x and index 254 the first of 192.0.3.x. For index 4999, 4999 = 19 * 254 +
  // 173 gives third octet 2 + 19 = 21 and last octet 174.
  EXPECT_EQ(data.at(253).at("ip"), "192.0.2.254");
  EXPECT_EQ(data.at(254).at("ip"), "192.0.3.1");
  EXPECT_EQ(data.at(4999).at("ip"), "192.0.21.174");
}

}  // namespace
}  // namespace tamsio::support
