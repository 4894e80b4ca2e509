// Everything between the accept and the relay, run by one runner per client connection: it reads
// the client's bytes and drives the local exchange's steps (client_exchange.hpp), looks the port's
// line up, dials the target through it while watching the client, and only then tells the client
// that its tunnel is there. It owns the opening's deadlines, and it is the one place that answers
// a refusal and closes the client.
#pragma once

#include "core/limits.hpp"
#include "proxy/connection_events.hpp"
#include "proxy/line_dialer.hpp"
#include "proxy/opening_outcome.hpp"
#include "table/session_map.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>

namespace tamsio::proxy {

// What every client connection of the proxy ports reaches: the table it looks its port's line up
// in, how it dials through that line, and the limits of an opening. All outlive every connection,
// and so do `events`, which hear of every opening and tunnel (null: nobody listens).
struct LineAccess {
  const table::SessionMap& table;
  const LineDial& dial;
  core::Limits limits{};
  ConnectionEvents* events = nullptr;
};

// How an opening ended; with the tunnel when it was made.
struct Opened {
  OpeningOutcome outcome;
  std::optional<boost::asio::ip::tcp::socket> target;  // the tunnel, the client's first bytes already in it
  table::SessionPtr line;                              // the line dialled through, once looked up
  // Bytes the opening itself wrote into the tunnel before the relay: a plain request's rewritten
  // head and what the client sent before its answer.
  std::int64_t forwarded = 0;
};

// Runs the opening of the client connection of `port`, within the limits' deadlines. When the
// tunnel is made, the client has been told so and its first bytes (a plain request's rewritten
// head, whatever it sent before the answer) are in the tunnel; otherwise the client has been
// answered as the outcome says and closed. Never throws for a network event.
boost::asio::awaitable<Opened> OpenTunnel(boost::asio::ip::tcp::socket& cli, std::int64_t port,
                                          const LineAccess& lines);

}  // namespace tamsio::proxy
