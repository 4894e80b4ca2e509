// The local HTTP exchange of a proxy port, from the head (read whole) to the CONNECT reply, or to
// the rewritten head of a plain request.
#pragma once

#include "proxy/client_front.hpp"
#include "proxy/opening.hpp"
#include "relay/buffered_conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace tamsio::proxy {

// Gives what the tunnel needs, or nothing once the client has been answered and closed. A CONNECT
// is answered before the tunnel is dialled; a plain request's rewritten head leads firstBytes.
boost::asio::awaitable<std::optional<Opening>> AcceptHttp(relay::BufferedConn& cli, HeadRead& head);

}  // namespace tamsio::proxy
