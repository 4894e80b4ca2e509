// Start-up's one service call: the account's proxy user name and its three continent node domains.
#pragma once

#include "remote/service_api.hpp"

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
  // The account, filled on success only; ServerPort is then DynamicNodePort.
  std::string UserName;
  std::string AsProxyDomain;
  std::string EuProxyDomain;
  std::string NaProxyDomain;
  std::int64_t ServerPort = 0;
};

// Asks the client API host for the account of email and pwd.
boost::asio::awaitable<ProxyDomainResult> GetProxyDomain(ServiceApi& service, std::string email, std::string pwd);

}  // namespace tamsio::remote
