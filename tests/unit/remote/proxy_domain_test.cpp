/*
 * Drives GetProxyDomain against an in-memory service that returns one scripted HTTP reply, so no
 * network is needed. A table pairs transport failures, malformed or incomplete replies, a refusal
 * and a full account with the outcome expected. Each pass checks the message, the single form
 * posted and the fields of the result.
 */
#include "remote/proxy_domain.hpp"

#include "remote/remote_error.hpp"
#include "unit/common/run.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tamsio::remote {
namespace {

// Gives one scripted reply to every POST and records what was posted.
class OneReplyService final : public ServiceApi {
 public:
  explicit OneReplyService(HttpReply reply) : reply_(std::move(reply)) {}

  // The arguments are taken by value, so the coroutine frame owns them and can move them into the
  // records. Nothing is recorded until the returned awaitable is awaited.
  boost::asio::awaitable<HttpReply> HttpPost(std::string postUrl, std::map<std::string, std::string> param) override {
    urls.push_back(std::move(postUrl));
    forms.push_back(std::move(param));
    co_return reply_;
  }
  boost::asio::awaitable<DrainReply> ProxyGet(std::string, std::string) override { co_return DrainReply{}; }

  std::vector<std::string> urls;
  std::vector<std::map<std::string, std::string>> forms;

 private:
  HttpReply reply_;
};

constexpr const char* InterfaceFailure = "Failed to obtain user node domain name interface";

// The trailing braces close ret_data and then the outer object, so fields must be bare members
// without a trailing comma.
std::string account(const std::string& fields) { return R"({"code":0,"msg":"ok","ret_data":{)" + fields + "}}"; }
const std::string allFields =
    R"("user_name":"u1","as_proxy_domain":"as.node","eu_proxy_domain":"eu.node","na_proxy_domain":"na.node")";

TEST(GetProxyDomain, TextsAlongEveryRoad) {
  const struct {
    const char* name;
    HttpReply reply;
    bool ok;
    std::string message;
  } cases[] = {
      {"call fails", {core::Failure(RemoteErrc::transferFailed, "Could not resolve host"), ""}, false, InterfaceFailure},
      {"empty reply", {{}, ""}, false, InterfaceFailure},
      {"not JSON", {{}, "<html>"}, false,
       "Obtaining user node domain name result JSON parsing failed:syntax error at offset 0"},
      {"refused by the service", {{}, R"({"code":1,"msg":"Wrong password"})"}, false, "Wrong password"},
      {"a domain missing", {{}, account(R"("user_name":"u1","as_proxy_domain":"as.node","eu_proxy_domain":"eu.node")")},
       false, InterfaceFailure},
      {"no user name", {{}, account(R"("as_proxy_domain":"a","eu_proxy_domain":"e","na_proxy_domain":"n")")}, false,
       InterfaceFailure},
      {"the account", {{}, account(allFields)}, true, "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneReplyService service(c.reply);
    const ProxyDomainResult result = tamsio::testing::runCoroutine(GetProxyDomain(service, "a b@c.d", "p&w"));
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.message, c.message);
    // Stops the test here if the count is off, since the next checks index element 0. Exactly one
    // post also means that a failed call is not retried.
    ASSERT_EQ(service.forms.size(), 1u);
    // The form holds the space, @ and & as given; no escaping takes place before HttpPost.
    EXPECT_EQ(service.forms[0], (std::map<std::string, std::string>{{"email", "a b@c.d"}, {"pwd", "p&w"}}));
    EXPECT_TRUE(service.urls[0].ends_with("/api/get_user_proxy_domain_by_linux")) << service.urls[0];
    if (c.ok) {
      EXPECT_EQ(result.UserName, "u1");
      EXPECT_EQ(result.AsProxyDomain, "as.node");
      EXPECT_EQ(result.EuProxyDomain, "eu.node");
      EXPECT_EQ(result.NaProxyDomain, "na.node");
      EXPECT_EQ(result.ServerPort, DynamicNodePort);
    } else {
      // A failure leaves no partial account: the case with a domain missing supplies u1, yet the
      // name must stay empty.
      EXPECT_EQ(result.UserName, "");
      EXPECT_EQ(result.ServerPort, 0);
    }
  }
}

}  // namespace
}  // namespace tamsio::remote
