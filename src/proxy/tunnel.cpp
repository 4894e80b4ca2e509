#include "proxy/tunnel.hpp"

#include "core/await.hpp"
#include "core/net_error.hpp"
#include "proxy/client_exchange.hpp"
#include "proxy/error_reply.hpp"
#include "proxy/http_request.hpp"
#include "proxy/proxy_error.hpp"
#include "proxy/socks5_request.hpp"
#include "relay/nonblocking_io.hpp"
#include "relay/relay.hpp"
#include "upstream/socks_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tamsio::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

using core::useTuple;

// SOCKS5 reply codes.
constexpr std::uint8_t generalFailure = 1;
constexpr std::uint8_t notAllowed = 2;
constexpr std::uint8_t ttlExpired = 6;

// The first read of a client takes up to this much; a head that outgrows it grows the buffer.
constexpr std::size_t firstRead = 4096;

// The client's bytes as read so far.
struct ClientBytes {
  std::vector<std::uint8_t> data;
  std::size_t have = 0;

  std::span<const std::uint8_t> seen() const { return {data.data(), have}; }
};

// Drives the local exchange's steps over the client's socket until it is done or refuses.
asio::awaitable<void> runExchange(tcp::socket& cli, ClientExchange& exchange, ClientBytes& bytes,
                                  std::size_t headBytes, ClientStep& step) {
  step = exchange.resume(bytes.seen());
  for (;;) {
    switch (step.kind) {
      case ClientStep::Kind::read: {
        if (bytes.have == bytes.data.size()) {
          // Room for what the step wants, and at most a little beyond the longest head.
          const std::size_t grown = std::max({bytes.data.size() * 2, step.want, firstRead});
          bytes.data.resize(std::min(grown, std::max(headBytes + 1, step.want)));
        }
        auto [ec, n] = co_await cli.async_read_some(
            asio::buffer(bytes.data.data() + bytes.have, bytes.data.size() - bytes.have), useTuple);
        bytes.have += n;
        step = exchange.resume(bytes.seen(), ec);
        break;
      }
      case ClientStep::Kind::write: {
        auto [ec, n] = co_await asio::async_write(cli, asio::buffer(step.bytes.data(), step.bytes.size()), useTuple);
        step = exchange.resume(bytes.seen(), ec);
        break;
      }
      case ClientStep::Kind::done:
      case ClientStep::Kind::refuse:
        co_return;
    }
  }
}

// Ends when the head deadline has passed while the client has not yet said what it speaks (or,
// for HTTP, sent its whole head), or when the opening deadline has passed.
asio::awaitable<void> exchangeDeadline(asio::steady_timer& timer, const ClientExchange& exchange,
                                       Clock::time_point headEnd, Clock::time_point openingEnd) {
  timer.expires_at(headEnd);
  auto [ec] = co_await timer.async_wait(useTuple);
  if (ec || exchange.protocol() != ClientProtocol::socks5 || headEnd >= openingEnd) {
    co_return;
  }
  timer.expires_at(openingEnd);
  co_await timer.async_wait(useTuple);
}

// Completes when the client fails (a reset or another error) while the tunnel is being dialled:
// the dial is then given up at once. What it sends meanwhile (a TLS hello behind a CONNECT, say) is
// taken into `early`, which goes into the tunnel first; past `limit` it is left in the socket. An
// end of stream is not taken for leaving: a client that shuts down its sending side right after
// its request (nc -N, scripts) still waits for the answer, which the relay delivers after passing
// the end on. A client that closed for good is let go by the opening deadline at the latest.
asio::awaitable<void> watchClient(tcp::socket& socket, std::string& early, std::size_t limit,
                                  asio::steady_timer& deadline) {
  std::uint8_t chunk[4096];
  while (early.size() < limit) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, useTuple);
    if (ec) {
      co_return;
    }
    std::size_t n = 0;
    ec = relay::receiveNow(socket, chunk, std::min(sizeof chunk, limit - early.size()), n);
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
  co_await deadline.async_wait(useTuple);
}

// The refusal for a line that cannot serve, or nothing when it can.
std::optional<Refusal> lineRefusal(const table::SessionPtr& line) {
  if (!line) {
    return Refusal{OpeningCause::noLine, "No IP selected for this port", notAllowed};
  }
  if (line->Sn.empty()) {
    return Refusal{OpeningCause::unusableLine, "The IP specified by the port is not available", notAllowed};
  }
  if (line->ForwardIp.empty() || line->ForwardPort < 1 || line->ForwardPort > 65535) {
    return Refusal{OpeningCause::unusableLine, "Service acquisition failed", notAllowed};
  }
  return std::nullopt;
}

// What an HTTP client is told when the deadline passes while its tunnel is being dialled: the
// dial's error as the dial would compose it under a deadline.
std::string dialTimeoutText(const table::Session& line, const std::string& target) {
  const upstream::Dialer dialer = upstream::NewDialer("tcp", NodeAddress(line));
  auto path = dialer.pathAddrs(target);
  const upstream::OpError err{upstream::CmdConnect.String(), "tcp", std::move(path.Proxy), std::move(path.Target),
                              upstream::failure(upstream::SocksErrc::deadlineExceeded)};
  return "NET:ERROR:" + err.Error();
}

// What the client is told when its opening ends without a tunnel, once and for all: a SOCKS5
// client a reply with the refusal's code, any other the error reply with its text, unless the
// refusal is silent. Never waits: the answer is small and goes to a fresh connection's empty
// send buffer. Then the client is closed.
void answerAndClose(tcp::socket& cli, ClientProtocol protocol, const Refusal& refusal) {
  if (!refusal.silent && cli.is_open()) {
    const std::string answer = protocol == ClientProtocol::socks5
                                   ? NewReply(refusal.socksReply, "0.0.0.0:0")
                                   : HttpTagErrorText(StatusForbidden, "", refusal.text);
    std::size_t sent = 0;
    relay::sendNow(cli, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(), sent);
  }
  relay::CloseConn(cli);
}

}  // namespace

asio::awaitable<Opened> OpenTunnel(tcp::socket& cli, std::int64_t port, const LineAccess& lines) {
  const core::Limits& limits = lines.limits;
  const Clock::time_point started = Clock::now();
  const Clock::time_point openingEnd = started + limits.opening;
  Opened result;
  OpeningOutcome& outcome = result.outcome;
  ClientExchange exchange(limits.headBytes);
  ClientBytes bytes;
  asio::steady_timer deadline(cli.get_executor());

  const auto refuse = [&](Refusal refusal) {
    outcome.protocol = exchange.protocol();
    outcome.cause = refusal.cause;
    outcome.text = refusal.text;
    answerAndClose(cli, outcome.protocol, refusal);
    outcome.duration = Clock::now() - started;
  };

  // The client's side: what it speaks and what it asks for.
  ClientStep step;
  {
    auto ended = co_await (runExchange(cli, exchange, bytes, limits.headBytes, step) ||
                           exchangeDeadline(deadline, exchange, started + limits.headDeadline(), openingEnd));
    if (ended.index() == 1) {
      Refusal late{OpeningCause::deadline, "Unsupported protocol", ttlExpired};
      if (exchange.protocol() != ClientProtocol::socks5 && IsHTTP(bytes.seen())) {
        late.text = "http.NewHTTPRequest:" + core::failure(ProxyErrc::headTimeout).Text;
      }
      refuse(std::move(late));
      co_return result;
    }
  }
  if (step.kind == ClientStep::Kind::refuse) {
    refuse(exchange.refusal());
    co_return result;
  }
  ClientRequest& request = exchange.request();
  outcome.protocol = request.protocol;
  outcome.target = request.address;

  // The port's line, looked up once: what the table says later does not change this connection.
  result.line = lines.table.Load(port);
  if (auto refusal = lineRefusal(result.line)) {
    refuse(std::move(*refusal));
    co_return result;
  }

  // What goes into the tunnel first: a plain request's head as rewritten, then whatever the client
  // sent behind its request, then what it sends while the tunnel is dialled.
  std::string first = std::move(request.forwardHead);
  first.append(reinterpret_cast<const char*>(bytes.data.data()) + request.consumed, bytes.have - request.consumed);
  std::vector<std::uint8_t>().swap(bytes.data);

  deadline.expires_at(openingEnd);
  auto dialed = co_await (lines.dial.Dial(*result.line, request.address) ||
                          watchClient(cli, first, limits.earlyData, deadline) || deadline.async_wait(useTuple));
  if (dialed.index() != 0) {
    if (Clock::now() >= openingEnd) {
      refuse(Refusal{OpeningCause::deadline, dialTimeoutText(*result.line, request.address), ttlExpired});
    } else {
      refuse(Refusal{OpeningCause::clientLeft, "the client left while its tunnel was dialled", generalFailure, true});
    }
    co_return result;
  }
  upstream::DialResult tunnel = std::get<0>(std::move(dialed));
  if (tunnel.Err || !tunnel.Conn) {
    Refusal failed{OpeningCause::dialFailed, "NET:ERROR:" + (tunnel.Err ? tunnel.Err->Error() : std::string()),
                   generalFailure};
    const std::optional<std::uint8_t> nodeReply = tunnel.Err ? tunnel.Err->NodeReply : std::nullopt;
    if (nodeReply && *nodeReply >= 1 && *nodeReply <= 8) {
      failed.socksReply = *nodeReply;
    }
    outcome.nodeReply = nodeReply;
    refuse(std::move(failed));
    co_return result;
  }

  // Only now is the tunnel there, and the client told so.
  if (request.protocol == ClientProtocol::socks5) {
    const std::string succeeded = NewReply(0, "0.0.0.0:0");
    co_await asio::async_write(cli, asio::buffer(succeeded), useTuple);
  } else if (request.protocol == ClientProtocol::httpConnect) {
    co_await asio::async_write(cli, asio::buffer(HTTPSReplyText), useTuple);
  }
  if (!first.empty()) {
    auto written = co_await (asio::async_write(*tunnel.Conn, asio::buffer(first), useTuple) ||
                             deadline.async_wait(useTuple));
    const bool late = written.index() != 0;
    const boost::system::error_code writeError = late ? boost::system::error_code{} : std::get<0>(std::get<0>(written));
    if (late || writeError) {
      // The client already spoke its protocol to the target, so an error reply in its stream
      // would be taken for the target's bytes.
      relay::CloseConn(*tunnel.Conn);
      refuse(Refusal{late ? OpeningCause::deadline : OpeningCause::dialFailed,
                     late ? dialTimeoutText(*result.line, request.address) : "TARGET:ERROR:" + core::errorText(writeError),
                     generalFailure, true});
      co_return result;
    }
  }
  result.target = std::move(tunnel.Conn);
  result.forwarded = static_cast<std::int64_t>(first.size());
  outcome.duration = Clock::now() - started;
  co_return result;
}

}  // namespace tamsio::proxy
