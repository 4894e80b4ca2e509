// Reading a SOCKS5 request from a client connection positioned just behind its greeting, framed
// by the request's own lengths however the client splits or joins it. The proxy ports' runner
// frames the request the same way over the bytes it holds (client_exchange.hpp).
#pragma once

#include "asio_path/buffered_conn.hpp"
#include "proxy/socks5_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace tamsio::proxy {

// Reads the request with no deadline and parses it; the bytes behind the request stay unread.
// second is the failure (a ProxyErrc code and its text), empty on success (then first is the
// request).
boost::asio::awaitable<std::pair<Request, core::Failure>> NewRequest(relay::BufferedConn& conn);

}  // namespace tamsio::proxy
