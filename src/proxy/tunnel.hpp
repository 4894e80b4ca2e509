// Everything between the accept and the relay, as its roads: read the client's front, run the
// local exchange it asks for (SOCKS5 or HTTP), look the port's line up and dial the target through
// it, and forward what came first.
#pragma once

#include "proxy/connection_events.hpp"
#include "proxy/line_dialer.hpp"
#include "proxy/opening_outcome.hpp"
#include "relay/buffered_conn.hpp"
#include "table/session_map.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>

namespace tamsio::proxy {

// What every client connection of the proxy ports reaches: the table it looks its port's line up
// in, and how it dials through that line. Both outlive every connection, and so do `events`, which
// hear of every opening and tunnel (null: nobody listens).
struct LineAccess {
  const table::SessionMap& table;
  const LineDial& dial;
  ConnectionEvents* events = nullptr;
};

// What OpenTunnel learnt on its way, for the connection's events: a provisional outcome (made or
// not, the protocol and target when known, a cause as near as the roads tell it), the line it looked
// up and the bytes it wrote into the tunnel itself.
struct OpeningNotes {
  OpeningOutcome outcome;
  table::SessionPtr line;
  std::int64_t forwarded = 0;
};

// Gives the tunnel to the target, with the client's first bytes already written into it, or
// nothing when the connection is finished (answered and closed). No deadline of its own.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> OpenTunnel(relay::BufferedConn& cli,
                                                                                std::int64_t port,
                                                                                const LineAccess& lines,
                                                                                OpeningNotes* notes = nullptr);

}  // namespace tamsio::proxy
