/*
 * Checks that request URLs and status codes land in the slots of fixed lists, with unknown names
 * under "other" and unknown codes under 0. Expected slots are looked up by value, so reordering
 * the lists breaks no test.
 */
#include "observe/request_counts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace tamsio::observe {
namespace {

// A name missing from the list gives the list's size, one past the last valid slot.
std::size_t indexOf(std::string_view name) {
  return static_cast<std::size_t>(std::find(ServiceEndpoints.begin(), ServiceEndpoints.end(), name) -
                                  ServiceEndpoints.begin());
}

// The endpoint is the path's last part, without query or fragment: "get_line_list?x=1" counts as
// "get_line_list".
TEST(ServiceCounts, EndpointsComeFromAFixedSet) {
  const struct {
    const char* url;
    const char* endpoint;
  } cases[] = {
      {"https://client.example/api/user_balance", "user_balance"},
      {"https://resource.example/api/get_line_list?x=1", "get_line_list"},
      {"https://client.example/api/get_user_proxy_domain_by_linux", "get_user_proxy_domain_by_linux"},
      {"https://client.example/api/user_data_center_by_user_name#f", "user_data_center_by_user_name"},
      {"https://client.example/api/something_new", "other"},
      {"https://client.example/api/ip_page", "other"},  // the fetch through a port is counted apart
      {"", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ServiceCounts::endpointOf(c.url), indexOf(c.endpoint));
  }
}

// Both calls to "/set_dynamic_ip" share one slot because the query is ignored, hence the count of
// 2. Route and status fall back separately: "/favicon.ico" keeps its 404 under "other", and 418 on
// "/port_free" keeps its route under code 0.
TEST(ControlCounts, CountsByRouteAndStatusWithEverythingElseAsOther) {
  ControlCounts counts;
  counts.Count("/set_dynamic_ip?port=40000", 200);
  counts.Count("/set_dynamic_ip", 200);
  counts.Count("/metrics?scope=port", 200);
  counts.Count("/ports?port=1", 404);
  counts.Count("/favicon.ico", 404);
  counts.Count("/port_free", 418);
  auto route = [](std::string_view name) {
    return static_cast<std::size_t>(std::find(ControlRoutes.begin(), ControlRoutes.end(), name) - ControlRoutes.begin());
  };
  auto code = [](int status) {
    return static_cast<std::size_t>(std::find(ControlCodes.begin(), ControlCodes.end(), status) - ControlCodes.begin());
  };
  EXPECT_EQ(counts.Read(route("/set_dynamic_ip"), code(200)), 2);
  EXPECT_EQ(counts.Read(route("/metrics"), code(200)), 1);
  EXPECT_EQ(counts.Read(route("/ports"), code(404)), 1);
  EXPECT_EQ(counts.Read(route("other"), code(404)), 1);
  EXPECT_EQ(counts.Read(route("/port_free"), code(0)), 1);
}

}  // namespace
}  // namespace tamsio::observe
