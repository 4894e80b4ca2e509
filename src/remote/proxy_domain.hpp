// Start-up's one service call: the account's proxy user name and its three continent node domains.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace tamsio::remote {

// The port of the node domains that every dynamic line goes through: a fixed value of the system, not a
// setting (the bundled local service's v6 node listens on it too).
inline constexpr std::int64_t DynamicNodePort = 42233;

struct ProxyDomainResult {
  bool ok = false;
  std::string message;  // the failure text shown to the user; "success" on success
};

// Asks the client API host for the account of core::settings().Email/Pwd. On success, and only
// then, fills UserName, the three domains and ServerPort (DynamicNodePort) in core::settings().
boost::asio::awaitable<ProxyDomainResult> GetProxyDomain();

}  // namespace tamsio::remote
