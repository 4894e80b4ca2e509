// Serves one client of a bound port: opens the tunnel through the port's line (tunnel.hpp) within
// the opening deadline, then hands both connections to the relay until both sides are done.
#pragma once

#include "core/open_count.hpp"
#include "proxy/tunnel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace tamsio::proxy {

// Owns `cli` and closes it on every way out; once the tunnel is open, it hands `cli` and the
// upstream connection to a relay that runs on its own and returns. Never throws. `open` is kept
// until the tunnel has ended (or the opening failed), so its count shows the connections still open.
boost::asio::awaitable<void> HandleHTTPProxy(boost::asio::ip::tcp::socket cli, std::int64_t index,
                                             const LineAccess& lines, core::OpenCount::Hold open = {});

}  // namespace tamsio::proxy
