// Start-up's one service call: the account's proxy user name and its three continent node domains.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tamsio::remote {

struct ProxyDomainResult {
  bool ok = false;
  std::string message;  // the failure text shown to the user; "success" on success
};

// Asks the client API host for the account of core::settings().Email/Pwd. On success, and only
// then, fills UserName, the three domains and ServerPort (42233) in core::settings().
boost::asio::awaitable<ProxyDomainResult> GetProxyDomain();

}  // namespace tamsio::remote
