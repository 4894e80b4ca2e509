/*
 * Sends method and target pairs through Router::route and checks the status, body, location and
 * type of the reply. makeRouter supplies one route that echoes its port parameter and one that
 * throws, so the cases show how a target is decoded, matched or redirected and how a handler's
 * exception becomes a reply. Each call runs on a fresh context from runCoroutine, while the calls
 * of a test share one router.
 */
#include "control/control_server.hpp"

#include "unit/common/run.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tamsio::control {
namespace {

namespace asio = boost::asio;
using tamsio::testing::runCoroutine;

Router makeRouter() {
  Router router;
  router.addRoute("/port_free", [](Query q) -> asio::awaitable<std::string> {
    // The fallback tells a missing key from one without a value: /port_free answers port=<absent>,
    // /port_free?port answers port= and nothing after it.
    co_return "port=" + q.value("port", "<absent>");
  });
  router.addRoute("/explode", [](Query) -> asio::awaitable<std::string> {
    throw std::runtime_error("start is wrong");
    co_return "";
  });
  return router;
}

TEST(Router, Routes) {
  const Router router = makeRouter();
  // Query values are decoded, a+b%21 giving "a b!", while a malformed escape such as %zz stays as
  // it came, and the first of two equal keys wins. A redirect copies the query undecoded into
  // location. A POST to /port_free/ gets 404 where a GET is redirected.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* location;
  } cases[] = {
      {"GET", "/port_free", 200, "port=<absent>", ""},
      {"GET", "/port_free?port=40000", 200, "port=40000", ""},
      {"GET", "/port_free?port=", 200, "port=", ""},
      {"GET", "/port_free?port", 200, "port=", ""},
      {"GET", "/port_free?port=1&port=2", 200, "port=1", ""},
      {"GET", "/port_free?port=a+b%21", 200, "port=a b!", ""},
      {"GET", "/port%5Ffree?port=7", 200, "port=7", ""},
      {"GET", "/port_free?port=Z\xC3\xBCrich", 200, "port=Z\xC3\xBCrich", ""},
      {"GET", "/port_free?port=%zz|{\"}", 200, "port=%zz|{\"}", ""},
      {"POST", "/port_free", 404, "404 page not found", ""},
      {"HEAD", "/port_free", 404, "404 page not found", ""},
      {"GET", "/nowhere", 404, "404 page not found", ""},
      {"GET", "/", 404, "404 page not found", ""},
      {"GET", "/port_free/", 301, nullptr, "/port_free"},
      {"GET", "/port_free/?port=9", 301, nullptr, "/port_free?port=9"},
      {"GET", "/port_free/?port=%zz+\xC3\xBC", 301, nullptr, "/port_free?port=%zz+\xC3\xBC"},
      {"GET", "*", 400, nullptr, ""},
      {"POST", "/port_free/", 404, "404 page not found", ""},
      {"GET", "/explode", 500, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const RouteReply reply = runCoroutine(router.route(c.method, c.target));
    EXPECT_EQ(reply.status, c.status);
    // A null body leaves the text of the 301 and 400 replies unchecked.
    if (c.body) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(reply.location, c.location);
  }
}

TEST(Router, FailureGuardReportsOnStandardErrorAndServesTheNextCall) {
  const Router router = makeRouter();
  ::testing::internal::CaptureStderr();
  const RouteReply failed = runCoroutine(router.route("GET", "/explode"));
  // Taken before the checks because it also ends the capture; the exception's text belongs here
  // and not in the body.
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.empty());
  EXPECT_NE(report.find("start is wrong"), std::string::npos);
  EXPECT_EQ(runCoroutine(router.route("GET", "/port_free?port=1")).status, 200);
}

// A route that answers with its own status and type (/ports, /metrics) goes through the same guard
// and the same trailing-slash redirect as the others.
TEST(Router, ReplyRoutesSetTheirOwnStatusAndType) {
  Router router = makeRouter();
  router.addRoute("/ports", ReplyHandler([](Query q) -> asio::awaitable<RouteReply> {
    // A port parameter turns the status to 404, so one handler shows both statuses coming through
    // the router.
    co_return RouteReply{q.get("port") ? 404 : 200, "{}", {}, "application/json"};
  }));
  const RouteReply found = runCoroutine(router.route("GET", "/ports"));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.contentType, "application/json");
  EXPECT_EQ(runCoroutine(router.route("GET", "/ports?port=1")).status, 404);
  EXPECT_EQ(runCoroutine(router.route("GET", "/ports/")).location, "/ports");
  // Text routes keep their plain-text type.
  EXPECT_EQ(runCoroutine(router.route("GET", "/port_free")).contentType, "");
}

}  // namespace
}  // namespace tamsio::control
