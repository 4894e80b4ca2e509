/*
 * Decides from a request's headers whether it comes from a program on this machine rather than
 * from a web page. Any Origin header refuses it, as does a Sec-Fetch-Site naming another site;
 * then the single Host must name a loopback address and the API's port.
 */
#include "control/local_caller.hpp"

#include "core/text.hpp"

#include <array>
#include <string>
#include <string_view>

namespace tamsio::control {

namespace http = boost::beast::http;

namespace {

bool namesThisMachine(std::string_view host) {
  constexpr std::array<std::string_view, 3> loopbackNames = {"127.0.0.1", "localhost", "[::1]"};
  for (const std::string_view name : loopbackNames) {
    if (core::equalsIgnoreCase(host, name)) {
      return true;
    }
  }
  return false;
}

bool hostIsLoopbackApi(std::string_view value, std::uint16_t apiPort) {
  const auto [host, port, hasPort] = core::splitOptionalPort(value);
  if (!namesThisMachine(host)) {
    return false;
  }
  // A Host without a port means HTTP's default, 80: with the API on 8080, "localhost:8080" passes
  // and "localhost" does not.
  return hasPort ? port == std::to_string(apiPort) : apiPort == 80;
}

}  // namespace

bool IsLocalCaller(const http::fields& fields, std::uint16_t apiPort) {
  if (fields.count(http::field::origin) != 0) {
    return false;
  }
  const auto sites = fields.equal_range(http::field::sec_fetch_site);
  for (auto it = sites.first; it != sites.second; ++it) {
    if (core::equalsIgnoreCase(it->value(), "cross-site") || core::equalsIgnoreCase(it->value(), "same-site")) {
      return false;
    }
  }
  // Two Host headers could name two different sites; neither can be trusted.
  if (fields.count(http::field::host) != 1) {
    return false;
  }
  return hostIsLoopbackApi(fields[http::field::host], apiPort);
}

}  // namespace tamsio::control
