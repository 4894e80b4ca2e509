// What a client connection of a bound port sends upstream: the credentials built from the port's
// line, and the SOCKS flavour by the line's kind (dynamic lines speak the service's version-6
// exchange, every other kind standard SOCKS5). The proxy ports build it once per line and loop
// (proxy::LineDials).
#pragma once

#include "core/settings.hpp"
#include "table/session.hpp"
#include "upstream/credentials.hpp"

#include <string>
#include <string_view>

namespace tamsio::proxy {

// For a dynamic line (UseType 0) the ten pieces UserName, Country, City, Sn, Server, SessionId,
// IpTime, Deduction, Ip and ClientType joined by "-", each copied byte for byte: the node parses
// this format, so an empty piece still keeps its place. Any other line sends userName alone.
std::string UpstreamUserName(const table::Session& s, std::string_view userName);

// The line's node as dialled: ForwardIp:ForwardPort, an IPv6 address in square brackets.
std::string NodeAddress(const table::Session& s);

// User from UpstreamUserName with the account's proxy user name; Password is always the
// account password.
upstream::UserAuth BuildUserAuth(const table::Session& s, const core::Settings& account);

// The dialer for the client connections of a port bound to s; proxyip is the node's host:port, its
// name looked up through nodeAddresses when given.
upstream::Dialer DialerFor(const table::Session& s, std::string_view proxyip, const core::Settings& account,
                           upstream::NodeAddressCache* nodeAddresses = nullptr);

}  // namespace tamsio::proxy
