#include "control/local_caller.hpp"

#include <boost/beast/core/string.hpp>

#include <array>
#include <string>
#include <string_view>

namespace tamsio::control {

namespace http = boost::beast::http;

namespace {

bool namesThisMachine(std::string_view host) {
  constexpr std::array<std::string_view, 3> loopbackNames = {"127.0.0.1", "localhost", "[::1]"};
  for (const std::string_view name : loopbackNames) {
    if (boost::beast::iequals(host, name)) {
      return true;
    }
  }
  return false;
}

bool hostIsLoopbackApi(std::string_view value, std::uint16_t apiPort) {
  std::string_view host = value;
  std::string_view port;
  bool hasPort = false;
  // The port follows the last ':' unless that colon sits inside an IPv6 literal's brackets.
  if (const auto colon = value.rfind(':');
      colon != std::string_view::npos && value.find(']', colon) == std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    hasPort = true;
  }
  if (!namesThisMachine(host)) {
    return false;
  }
  return hasPort ? port == std::to_string(apiPort) : apiPort == 80;
}

}  // namespace

bool IsLocalCaller(const http::fields& fields, std::uint16_t apiPort) {
  if (fields.count(http::field::origin) != 0) {
    return false;
  }
  const auto sites = fields.equal_range(http::field::sec_fetch_site);
  for (auto it = sites.first; it != sites.second; ++it) {
    if (boost::beast::iequals(it->value(), "cross-site") || boost::beast::iequals(it->value(), "same-site")) {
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
