// What a client connection of a bound port sends upstream: the credentials built from the port's
// line, and the SOCKS flavour by the line's kind (dynamic lines speak the service's version-6
// exchange, every other kind standard SOCKS5). The proxy ports build it once per line and loop
// (proxy::LineDials); the Asio dialer of the same line is asio_path/line_dialer.hpp's DialerFor.
#pragma once

#include "core/settings.hpp"
#include "table/session.hpp"
#include "upstream/node_exchange.hpp"
#include "upstream/socks_terms.hpp"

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

// What every exchange with the node of a port bound to s sends: version 6 for a dynamic line
// (UseType 0), 5 for any other; the connect command; methods 0 and 2 offered; BuildUserAuth's
// credentials.
upstream::NodeSettings NodeSettingsFor(const table::Session& s, const core::Settings& account);

}  // namespace tamsio::proxy
