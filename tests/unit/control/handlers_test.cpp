/*
 * Runs the GetIp, Static and DataCenter handlers against the fixture's scripted service and a port
 * table whose listeners only record. A case scripts the replies, makes a call and compares the
 * answer text, the paths posted to and the ports left bound, so a wrong turn shows even where two
 * failures share a text. The rows of a test share one fixture, so the loops over handler calls
 * first clear the table, run the closes and drop the recorded posts. BalanceBackOff is tested on
 * its own, with the current time passed in.
 */
#include "control/handlers.hpp"

#include "control/session_table.hpp"
#include "core/build_config.hpp"
#include "remote/codec.hpp"
#include "remote/remote_error.hpp"
#include "unit/control/control_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamsio::control {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Lines and their user and pwd are encoded with LineKey; the balance request uses BalanceKey
// instead, so this helper does not fit there.
std::string enc(std::string_view text) { return remote::MdEncode(text, core::build::LineKey); }

// The empty braces stand for an error that is not set, which sends the handler on to the body.
remote::HttpReply ok(std::string body) { return {{}, std::move(body)}; }
// The expected answers are compared whole, so a handler that passed this message on to the caller
// would fail its case.
const remote::HttpReply failed{
    core::Failure(remote::RemoteErrc::transferFailed, "Operation timed out after 30000 milliseconds"), ""};

std::string balance(int code, int flow) {
  // balance(0, 9) gives {"code":0,"ret_data":{"flow_balance":9}}.
  return R"({"code":)" + std::to_string(code) + R"(,"ret_data":{"flow_balance":)" + std::to_string(flow) + "}}";
}

// A dynamic line as the service sends it.
std::string dynamicLine(const std::string& sn, const std::string& ip) {
  // Country and city hold a space and server_port is not encoded, unlike sn and server; GetIp is
  // expected to bind such lines all the same.
  return R"({"ip":")" + ip + R"(","country":"U S","city":"New York","continent":"Europe","sn":")" + enc(sn) +
         R"(","server":")" + enc("srv-" + sn) + R"(","server_port":"x"})";
}

std::string lineList(int code, const std::vector<std::string>& lines) {
  std::string data;
  // The comma goes in front of each line but the first, so two lines give A,B and no lines give an
  // empty array.
  for (const auto& line : lines) data += (data.empty() ? "" : ",") + line;
  return R"({"code":)" + std::to_string(code) + R"(,"Data":[)" + data + "]}";
}

std::string staticEntry(const std::string& sn, const std::string& server, const std::string& serverPort) {
  return R"({"ip":"198.51.100.)" + sn + R"(","country":"de","city":"Bad Homburg","sn":")" + enc("st-" + sn) +
         R"(","server":")" + enc(server) + R"(","server_port":")" + serverPort + R"("})";
}

std::string staticList(int code, const std::vector<std::string>& entries) {
  std::string data;
  for (const auto& entry : entries) data += (data.empty() ? "" : ",") + entry;
  // The key is data in lower case here, but Data in the line list.
  return R"({"code":)" + std::to_string(code) + R"(,"msg":"","data":[)" + data + "]}";
}

constexpr const char* BalancePath = "/api/user_balance";
constexpr const char* LinesPath = "/api/get_line_list";
constexpr const char* StaticPath = "/api/user_static_by_user_name";
constexpr const char* DataCenterPath = "/api/user_data_center_by_user_name";

class HandlersTest : public testing::ControlFixture {
 public:
  std::set<std::int64_t> boundPorts() const {
    std::set<std::int64_t> ports;
    // Both ends are looked at although the handlers refuse them as a starting port, because
    // binding upwards from 65534 does reach 65535.
    for (std::int64_t port = 1025; port <= 65535; ++port) {
      if (table.Load(port)) ports.insert(port);
    }
    return ports;
  }
};

TEST_F(HandlersTest, GetIpTextsAlongEveryRoad) {
  const std::string two = lineList(0, {dynamicLine("a", "203.0.113.1"), dynamicLine("b", "203.0.113.2")});
  // A refused port does not cost a line its place: with 5000 and 5002 refused, the first line
  // moves on to 5001 and the second to 5003. Starting at 65534, three lines get just two ports,
  // since nothing follows 65535.
  const struct {
    const char* name;
    Params params;
    std::optional<remote::HttpReply> balanceReply;
    std::optional<remote::HttpReply> linesReply;
    std::set<std::int64_t> refused;
    std::string text;
    std::vector<std::string> posted;
    std::set<std::int64_t> bound;
  } cases[] = {
      {"port below the range", {{"port", "1025"}}, {}, {}, {}, "Port range error (1025-65535)", {}, {}},
      {"port above the range", {{"port", "65535"}}, {}, {}, {}, "Port range error (1025-65535)", {}, {}},
      {"port not a number", {{"port", "4e4"}}, {}, {}, {}, "Port range error (1025-65535)", {}, {}},
      {"balance call fails", {}, failed, {}, {}, "Failed to obtain balance information1", {BalancePath}, {}},
      {"balance reply empty", {}, ok(""), {}, {}, "Failed to obtain balance information1", {BalancePath}, {}},
      {"balance reply not JSON", {}, ok("<html>"), {}, {}, "Failed to obtain balance information2", {BalancePath}, {}},
      {"balance code not 0", {}, ok(balance(1, 500)), {}, {}, "Failed to obtain balance information3",
       {BalancePath}, {}},
      {"balance exhausted", {}, ok(balance(0, 0)), {}, {}, "Insufficient ip balance, please buy first",
       {BalancePath}, {}},
      {"lines call fails", {}, ok(balance(0, 9)), failed, {}, "Failed to get IP, please try again later",
       {BalancePath, LinesPath}, {}},
      {"lines not JSON", {}, ok(balance(0, 9)), ok("{"), {}, "Failed to get IP, please try again later",
       {BalancePath, LinesPath}, {}},
      {"lines code not 0", {}, ok(balance(0, 9)), ok(lineList(3, {dynamicLine("a", "203.0.113.1")})), {},
       "Failed to get IP, please try again later", {BalancePath, LinesPath}, {}},
      {"no lines", {}, ok(balance(0, 9)), ok(lineList(0, {})), {}, "Failed to get IP, please try again later",
       {BalancePath, LinesPath}, {}},
      {"two lines from the default port", {}, ok(balance(0, 9)), ok(two), {},
       "10.0.0.9:40000\r\n10.0.0.9:40001\r\n", {BalancePath, LinesPath}, {40000, 40001}},
      {"a line without sn is skipped", {{"port", "5000"}}, ok(balance(0, 9)),
       ok(lineList(0, {dynamicLine("", "203.0.113.1"), dynamicLine("b", "203.0.113.2")})), {}, "10.0.0.9:5000\r\n",
       {BalancePath, LinesPath}, {5000}},
      {"ports that cannot be served are skipped", {{"port", "5000"}}, ok(balance(0, 9)), ok(two), {5000, 5002},
       "10.0.0.9:5001\r\n10.0.0.9:5003\r\n", {BalancePath, LinesPath}, {5001, 5003}},
      {"binding stops past the highest port", {{"port", "65534"}}, ok(balance(0, 9)),
       ok(lineList(0, {dynamicLine("a", "203.0.113.1"), dynamicLine("b", "203.0.113.2"),
                       dynamicLine("c", "203.0.113.3")})),
       {}, "10.0.0.9:65534\r\n10.0.0.9:65535\r\n", {BalancePath, LinesPath}, {65534, 65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing makes the listeners ask for their close, and runCloses then carries it out. The
    // order matters: run the other way round, the closes of the last row would stay pending into
    // this one.
    table.Clear();
    runCloses();
    service.posts.clear();
    service.replies.clear();
    // A reply left out of the row stays unscripted. The rows without any reply expect no post at
    // all, which the comparison of paths() checks.
    if (c.balanceReply) service.replies[BalancePath] = *c.balanceReply;
    if (c.linesReply) service.replies[LinesPath] = *c.linesReply;
    refusedPorts = c.refused;
    // The exhausted balance row leaves a back-off for u1, and the rows after it would be answered
    // from that without a post. At the largest time any stored end has been reached, so the entry
    // is dropped.
    services.balance.Active("u1", INT64_MAX);  // forgets an earlier case's back-off

    EXPECT_EQ(call(GetIp, c.params), c.text);
    EXPECT_EQ(service.paths(), c.posted);
    EXPECT_EQ(boundPorts(), c.bound);
  }
}

TEST_F(HandlersTest, GetIpSendsTheFiltersAsTheServiceWantsThem) {
  // Scripted once for all rows, as the loop clears the posts but not the replies. The balance of 9
  // keeps GetIp from stopping before the line list request.
  service.replies[BalancePath] = ok(balance(0, 9));
  service.replies[LinesPath] = ok(lineList(0, {dynamicLine("a", "203.0.113.1")}));
  // The word all is special in lower case: isp All is sent as it is. The parameter zip goes out
  // under the name postal, and a num of 0 is sent as 1.
  const struct {
    const char* name;
    Params params;
    std::map<std::string, std::string> expected;  // fields of the line list request besides user and pwd
  } cases[] = {
      {"defaults", {}, {{"city", ""}, {"country", "US"}, {"isp", ""}, {"num", "1"}, {"postal", ""}, {"state", ""}}},
      {"all means any, country in upper case, num 0 is 1",
       {{"country", "all"}, {"city", "all"}, {"zip", "all"}, {"state", "all"}, {"isp", "all"}, {"num", "0"}},
       {{"city", ""}, {"country", ""}, {"isp", ""}, {"num", "1"}, {"postal", ""}, {"state", ""}}},
      {"values pass as given",
       {{"country", "de"}, {"city", "Bad Homburg"}, {"zip", "61348"}, {"state", "he"}, {"isp", "All"}, {"num", "7"}},
       {{"city", "Bad Homburg"}, {"country", "DE"}, {"isp", "All"}, {"num", "7"}, {"postal", "61348"}, {"state", "he"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table.Clear();
    runCloses();
    service.posts.clear();
    call(GetIp, c.params);
    // An assertion that stops the test, because the checks below index both posts.
    ASSERT_EQ(service.posts.size(), 2u);
    // The balance request carries the user name alone, encoded with its own key. The outer
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(service.posts[0].form, (std::map<std::string, std::string>{{"s", remote::MdEncode("u1", core::build::BalanceKey)}}));
    std::map<std::string, std::string> expected = c.expected;
    expected["user"] = enc("u1");
    expected["pwd"] = enc("secret");
    EXPECT_EQ(service.posts[1].form, expected);
  }
}

// After the service reports an empty balance, calls are answered without asking it again.
TEST_F(HandlersTest, GetIpBacksOffAfterAnEmptyBalance) {
  service.replies[BalancePath] = ok(balance(0, 0));
  EXPECT_EQ(call(GetIp, {}), "Insufficient ip balance, please buy first");
  EXPECT_EQ(call(GetIp, {}), "Insufficient ip balance, please buy first");
  // Both calls give the same text with or without a back-off, so the number of posts is what shows
  // that the second was answered without the service.
  EXPECT_EQ(service.posts.size(), 1u);
}

TEST_F(HandlersTest, StaticAndDataCenterTextsAlongEveryRoad) {
  const std::string twoEntries = staticList(0, {staticEntry("1", "10.1.2.3", enc("1080")),
                                                staticEntry("2", "10.1.2.4", enc("1081"))});
  const struct {
    const char* name;
    Params params;
    std::optional<remote::HttpReply> reply;
    std::string text;
    std::set<std::int64_t> bound;
    const char* firstNode = "";  // the node of the line on the first port, as ForwardIp:ForwardPort
  } cases[] = {
      {"no port", {}, {}, "Port error", {}},
      {"port 0", {{"port", "0"}}, {}, "Port error", {}},
      {"port below the range", {{"port", "1025"}}, {}, "Port range error (1025-65535)", {}},
      {"port above the range", {{"port", "65535"}}, {}, "Port range error (1025-65535)", {}},
      {"call fails", {{"port", "6000"}}, failed, "Failed to obtain static IP", {}},
      {"reply empty", {{"port", "6000"}}, ok(""), "Failed to obtain static IP", {}},
      {"reply not JSON", {{"port", "6000"}}, ok("[1"), "Failed to obtain static IP", {}},
      {"code not 0", {{"port", "6000"}}, ok(staticList(1, {staticEntry("1", "10.1.2.3", enc("1080"))})),
       "No static IP obtained", {}},
      {"no entries", {{"port", "6000"}}, ok(staticList(0, {})), "No static IP obtained", {}},
      {"two entries", {{"port", "6000"}}, ok(twoEntries), "10.0.0.9:6000\r\n10.0.0.9:6001\r\n", {6000, 6001},
       "10.1.2.3:1080"},
      {"an entry whose port decodes to nothing is skipped", {{"port", "6000"}},
       ok(staticList(0, {staticEntry("1", "10.1.2.3", enc("")), staticEntry("2", "10.1.2.4", enc("1081"))})),
       "10.0.0.9:6000\r\n", {6000}, "10.1.2.4:1081"},
  };
  // Both handlers have the same signature and must answer all cases alike; they differ in the path
  // they post to and in the UseType of the lines they bind.
  const struct {
    const char* path;
    decltype(&Static) handler;
    std::int64_t useType;
  } twins[] = {{StaticPath, &Static, 1}, {DataCenterPath, &DataCenter, 2}};
  for (const auto& twin : twins) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(twin.path) + ": " + c.name);
      table.Clear();
      runCloses();
      service.posts.clear();
      service.replies.clear();
      // Scripted under this twin's path alone, so a handler that posted to the other one would get
      // a failed transfer.
      if (c.reply) service.replies[twin.path] = *c.reply;

      EXPECT_EQ(call(twin.handler, c.params), c.text);
      EXPECT_EQ(service.paths(), c.reply ? std::vector<std::string>{twin.path} : std::vector<std::string>{});
      EXPECT_EQ(boundPorts(), c.bound);
      // Rows that bind nothing skip these checks. A line missing by mistake is still caught, by
      // the comparison of bound ports just above.
      if (const SessionPtr line = table.Load(6000)) {
        EXPECT_EQ(line->ForwardIp + ":" + std::to_string(line->ForwardPort), c.firstNode);
        EXPECT_EQ(line->UseType, twin.useType);
        EXPECT_EQ(line->Country, "de");
        // The entry says Bad Homburg; the space is gone from the city once the line is stored.
        EXPECT_EQ(line->City, "BadHomburg");
      }
    }
  }
}

TEST_F(HandlersTest, StaticUpperCasesTheCountryDataCenterDoesNot) {
  service.replies[StaticPath] = ok(staticList(0, {}));
  service.replies[DataCenterPath] = ok(staticList(0, {}));
  // Called without a country, Static sends US, while DataCenter below sends the given de
  // unchanged. The ip field is part of the form even when the caller names none.
  call(Static, {{"port", "6000"}, {"ip", "198.51.100.1"}});
  call(DataCenter, {{"port", "6000"}, {"country", "de"}});
  ASSERT_EQ(service.posts.size(), 2u);
  EXPECT_EQ(service.posts[0].form,
            (std::map<std::string, std::string>{{"country", "US"}, {"ip", "198.51.100.1"}, {"user_name", "u1"}}));
  EXPECT_EQ(service.posts[1].form,
            (std::map<std::string, std::string>{{"country", "de"}, {"ip", ""}, {"user_name", "u1"}}));
}

// Malformed service data fails the call as a whole: the guard answers 500 and the caller learns no
// port, so none that the call bound before the failure stays bound.
TEST_F(HandlersTest, FailedCallUnbindsWhatItBound) {
  // The second entry's port did not go through enc, so decoding it throws, and by then the first
  // entry has been bound to 6000.
  service.replies[StaticPath] =
      ok(staticList(0, {staticEntry("1", "10.1.2.3", enc("1080")), staticEntry("2", "10.1.2.4", "")}));
  EXPECT_THROW(call(Static, {{"port", "6000"}}), remote::CodecFailure);
  // Checked without runCloses: the ports must be out of the table by the time the exception
  // reaches the caller.
  EXPECT_EQ(boundPorts(), std::set<std::int64_t>{});
  // The deduction hook had already run for 6000, and unbinding the port does not take that back.
  EXPECT_EQ(deductions, std::vector<std::int64_t>{6000});
}

TEST(BalanceBackOff, BlocksUntilReachedThenForgetsOnlyThatEntry) {
  constexpr std::int64_t now = 1'700'000'000;
  // The stored time is the first second that no longer blocks: now + 1 still blocks at now, while
  // a stored now does not.
  const struct {
    const char* name;
    std::optional<std::int64_t> stored;
    bool blocked;
    bool kept;
  } cases[] = {
      {"no entry", std::nullopt, false, false},
      {"a second to go", now + 1, true, true},
      {"just reached", now, false, false},
      {"long past", now - 60, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BalanceBackOff backOff;
    // Already over, so it would be dropped if Active swept out all expired entries instead of just
    // the one it is asked about.
    backOff.Start("other_user", now - 60);
    if (c.stored) backOff.Start("u1", *c.stored);
    // This call comes first because it is the one that may drop the entry; the probe at second 0
    // then shows whether it did.
    EXPECT_EQ(backOff.Active("u1", now), c.blocked);
    // An entry still there blocks at any earlier second.
    EXPECT_EQ(backOff.Active("u1", 0), c.kept);
    EXPECT_TRUE(backOff.Active("other_user", 0));
  }
}

}  // namespace
}  // namespace tamsio::control
