// The local SOCKS5 exchange of a proxy port, from the greeting to the reply: no authentication,
// CONNECT answered with success before the tunnel is dialled, BIND and UDP ASSOCIATE refused.
#pragma once

#include "proxy/opening.hpp"
#include "proxy/socks5_request.hpp"
#include "relay/buffered_conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

namespace tamsio::proxy {

// Reads the request from a client positioned just behind its greeting, with no deadline, and
// parses it; the bytes behind the request stay unread. second is the failure (a ProxyErrc code
// and its text), empty on success (then first is the request).
boost::asio::awaitable<std::pair<Request, core::Failure>> NewRequest(relay::BufferedConn& conn);

// Runs the exchange with a client whose whole greeting is in the peek buffer. Gives what the
// tunnel needs, or nothing once the client has been answered and closed.
boost::asio::awaitable<std::optional<Opening>> AcceptSocks5(relay::BufferedConn& cli);

}  // namespace tamsio::proxy
