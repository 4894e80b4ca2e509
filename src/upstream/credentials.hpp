// Credentials sent to the upstream node for one bound line, and the choice of SOCKS flavour:
// dynamic lines speak the service's version-6 exchange, every other kind standard SOCKS5.
// Everything here is built afresh per client connection and cannot fail.
#pragma once

#include "control/session.hpp"
#include "upstream/context.hpp"
#include "upstream/socks_client.hpp"

#include <string>
#include <string_view>

namespace tamsio::upstream {

struct UserAuth {
  std::string User;
  std::string Password;
};

// For a dynamic line (UseType 0) the ten pieces UserName, Country, City, Sn, Server, SessionId,
// IpTime, Deduction, Ip and ClientType joined by "-", each copied byte for byte: the node parses
// this format, so an empty piece still keeps its place. Any other line sends userName alone.
std::string UpstreamUserName(const control::Session& s, std::string_view userName);

// User from UpstreamUserName with the account's proxy user name; Password is always the
// account password. Reads the process settings.
UserAuth BuildUserAuth(const control::Session& s);

// Opens plain TCP connections with no time limit of its own.
struct DirectDialer {
  boost::asio::awaitable<TransportResult> Dial(std::string network, std::string address) const;
  boost::asio::awaitable<TransportResult> DialContext(ContextPtr ctx, std::string network,
                                                      std::string address) const;
};

// A dialer for the version-6 exchange: offers methods 0 and 2, authenticates with a copy of auth
// (later changes to auth do not reach it) and opens the transport through forward.DialContext.
Dialer CustomizedSocks5(std::string network, std::string address, const UserAuth& auth, DirectDialer forward);

// The same dialer speaking standard SOCKS5 (version byte 5).
Dialer StandardSocks5(std::string network, std::string address, const UserAuth& auth, DirectDialer forward);

// The dialer for one client connection of a port bound to s; proxyip is the node's host:port.
Dialer DialerFor(const control::Session& s, std::string_view proxyip);

}  // namespace tamsio::upstream
