// Serves one client of a bound port: peeks at the first burst to tell SOCKS5 from an HTTP proxy
// client, answers the local handshake, looks the port's line up, opens the tunnel through the
// line's upstream node and relays both ways until both sides are done.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace tamsio::proxy {

// Owns `cli` and closes it on every way out; once the tunnel is open, it hands `cli` and the
// upstream connection to a relay that runs on its own and returns. Never throws.
boost::asio::awaitable<void> HandleHTTPProxy(boost::asio::ip::tcp::socket cli, std::int64_t index);

}  // namespace tamsio::proxy
