#include "proxy/tunnel.hpp"

#include "core/await.hpp"
#include "proxy/client_front.hpp"
#include "proxy/http_accept.hpp"
#include "proxy/opening.hpp"
#include "proxy/socks5_accept.hpp"
#include "relay/nonblocking_io.hpp"
#include "relay/relay.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <string>

namespace tamsio::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using core::useTuple;
// Most bytes taken from the client while the tunnel is being dialled; beyond them the client waits.
constexpr std::size_t EarlyDataLimit = 64 * 1024;

// Completes when the client fails (a reset or another error) while the tunnel is being dialled:
// the dial is then given up at once. What it sends meanwhile (a TLS hello behind a CONNECT, say) is
// taken into `early`, which goes into the tunnel first; past EarlyDataLimit it is left in the socket.
// An end of stream is not taken for leaving: a client that shuts down its sending side right after
// its request (nc -N, scripts) still waits for the answer, which the relay delivers after passing
// the end on. A client that closed for good is let go by the opening deadline at the latest.
asio::awaitable<void> watchClient(relay::BufferedConn& cli, std::string& early) {
  tcp::socket& socket = cli.socket();
  std::uint8_t chunk[4096];
  while (early.size() < EarlyDataLimit) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, useTuple);
    if (ec) {
      co_return;
    }
    std::size_t n = 0;
    ec = relay::receiveNow(socket, chunk, std::min(sizeof chunk, EarlyDataLimit - early.size()), n);
    if (ec == asio::error::would_block) {
      continue;
    }
    if (ec == asio::error::eof) {
      break;  // the end stays in the socket for the relay to find
    }
    if (ec) {
      co_return;
    }
    early.append(reinterpret_cast<const char*>(chunk), n);
  }
  asio::steady_timer never(cli.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(useTuple);
}

// The local exchange the client's front asks for.
asio::awaitable<std::optional<Opening>> acceptClient(relay::BufferedConn& cli, OpeningOutcome& outcome) {
  Front front = co_await ReadClientFront(cli);
  switch (front.kind) {
    case ClientKind::Socks5:
      outcome.protocol = ClientProtocol::socks5;
      co_return co_await AcceptSocks5(cli);
    case ClientKind::Http:
      co_return co_await AcceptHttp(cli, front.head);
    default:
      outcome.cause = OpeningCause::unsupportedProtocol;
      co_await replyAndClose(cli, "Unsupported protocol");
      co_return std::nullopt;
  }
}

// The port's line, or nothing once the client has been told why there is none it can use.
asio::awaitable<table::SessionPtr> lookUpLine(relay::BufferedConn& cli, std::int64_t port,
                                              const table::SessionMap& table) {
  table::SessionPtr line = table.Load(port);
  const char* refusal = nullptr;
  if (!line) {
    refusal = "No IP selected for this port";
  } else if (line->Sn.empty()) {
    refusal = "The IP specified by the port is not available";
  } else if (line->ForwardIp.empty() || line->ForwardPort == 0) {
    refusal = "Service acquisition failed";
  }
  if (refusal != nullptr) {
    co_await replyAndClose(cli, refusal);
    co_return nullptr;
  }
  co_return line;
}

// Dials the target through the line while watching the client. Gives the tunnel, or nothing once
// the client is closed (answered when the dial failed, silently when the client failed first).
asio::awaitable<std::optional<tcp::socket>> dialLine(relay::BufferedConn& cli, const table::Session& line,
                                                     Opening& opening, const LineDial& dial, OpeningOutcome& outcome) {
  using namespace asio::experimental::awaitable_operators;
  auto dialOrLeave = co_await (dial.Dial(line, opening.address) || watchClient(cli, opening.firstBytes));
  if (dialOrLeave.index() == 1) {
    outcome.cause = OpeningCause::clientLeft;
    relay::CloseConn(cli);  // the client failed: the dial was given up
    co_return std::nullopt;
  }
  upstream::DialResult dialed = std::get<0>(std::move(dialOrLeave));
  if (dialed.Err) {
    outcome.cause = OpeningCause::dialFailed;
    co_await replyAndClose(cli, "NET:ERROR:" + dialed.Err->Error());
    co_return std::nullopt;
  }
  co_return std::move(dialed.Conn);
}

// Writes what came before the tunnel into it. False when that failed and both sides are closed.
asio::awaitable<bool> forwardFirstBytes(relay::BufferedConn& cli, tcp::socket& target, const std::string& bytes) {
  if (bytes.empty()) {
    co_return true;
  }
  auto [ec, written] = co_await asio::async_write(target, asio::buffer(bytes), useTuple);
  if (ec) {
    // The client already spoke its protocol to the target, so an error reply in its stream
    // would be taken for the target's bytes.
    relay::CloseConn(target);
    relay::CloseConn(cli);
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<std::optional<tcp::socket>> OpenTunnel(relay::BufferedConn& cli, std::int64_t port,
                                                       const LineAccess& lines, OpeningNotes* notes) {
  OpeningNotes scratch;
  OpeningNotes& noted = notes != nullptr ? *notes : scratch;
  OpeningOutcome& outcome = noted.outcome;
  // Until a step tells better, a connection that ends early could not be read.
  outcome.cause = OpeningCause::badRequest;
  std::optional<Opening> opening = co_await acceptClient(cli, outcome);
  if (!opening) {
    co_return std::nullopt;
  }
  outcome.protocol = opening->asked == ClientAsked::Socks5Connect ? ClientProtocol::socks5
                     : opening->asked == ClientAsked::HttpConnect ? ClientProtocol::httpConnect
                                                                  : ClientProtocol::httpPlain;
  outcome.target = opening->address;
  const table::SessionPtr line = co_await lookUpLine(cli, port, lines.table);
  if (!line) {
    outcome.cause = lines.table.Load(port) ? OpeningCause::unusableLine : OpeningCause::noLine;
    co_return std::nullopt;
  }
  noted.line = line;
  std::optional<tcp::socket> target = co_await dialLine(cli, *line, *opening, lines.dial, outcome);
  if (!target) {
    co_return std::nullopt;
  }
  if (!co_await forwardFirstBytes(cli, *target, opening->firstBytes)) {
    outcome.cause = OpeningCause::dialFailed;
    co_return std::nullopt;
  }
  noted.forwarded = static_cast<std::int64_t>(opening->firstBytes.size());
  outcome.cause = OpeningCause::none;
  co_return target;
}

}  // namespace tamsio::proxy
