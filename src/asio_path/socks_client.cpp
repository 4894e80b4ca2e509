/*
 * Opens a TCP connection to a SOCKS node and runs the handshake that makes it a tunnel to a target
 * address. Dial and DialContext open the transport themselves, through ProxyDial or dialTcp, while
 * DialWithConn and connect work over a socket the caller already has. They all meet in
 * connectThrough, where exchange performs the steps NodeExchange asks for and feeds each outcome
 * back until it is done. Failures travel as Cause values; the three Dial methods wrap them into an
 * OpError. A context that can end is raced against the dial and again against the exchange.
 */
#include "asio_path/socks_client.hpp"

#include "core/await.hpp"
#include "core/net_error.hpp"
#include "core/text.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace tamsio::upstream {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using core::useTuple;

// Reads exactly n bytes. A stream that ends before the first byte is "EOF"; one that ends
// part-way is "unexpected EOF", so a node that hangs up mid-message is told apart from one that
// hangs up between messages.
awaitable<Cause> readFull(tcp::socket& c, std::uint8_t* data, std::size_t n) {
  // Completes with all n bytes or with an error, so the success path need not look at got.
  auto [ec, got] = co_await asio::async_read(c, asio::buffer(data, n), useTuple);
  if (!ec) {
    co_return Cause{};
  }
  // With n = 2, a close after one byte becomes the unexpected EOF, while a close before any byte
  // falls through with plain eof. Other errors, such as a reset, pass unchanged however many bytes
  // arrived.
  if (ec == asio::error::eof && got > 0) {
    co_return Cause{core::unexpectedEof()};
  }
  co_return Cause{ec};
}

// Each message leaves in one write: some nodes read a message per segment.
awaitable<Cause> writeAll(tcp::socket& c, const std::vector<std::uint8_t>& data) {
  // async_write finishes without an error only once all of data is sent, so sent adds nothing.
  // data is a reference and must outlive the await.
  auto [ec, sent] = co_await asio::async_write(c, asio::buffer(data), useTuple);
  co_return Cause{ec};
}

// The dial itself, without regard to any context.
awaitable<TransportResult> dialPlain(std::string network, std::string address, NodeAddressCache* nodeAddresses) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return TransportResult{std::nullopt, dialError(network, {}, Cause{make_error_code(SocksErrc::dialFailure),
                                                                        "unknown network " + network})};
  }
  auto executor = co_await asio::this_coro::executor;
  auto split = splitHostPortText(address);
  if (split.Err) {
    co_return TransportResult{std::nullopt, dialError(network, {}, split.Err)};
  }
  auto port = parseSigned(split.Port);
  // The range check has to come before the casts below, which would turn 65536 into port 0. Port 0
  // itself is let through.
  if (!port || *port < 0 || *port > 65535) {
    co_return TransportResult{std::nullopt, dialError(network, {}, addressError(address, "invalid port"))};
  }
  // Plain "tcp" leaves both flags true; "tcp4" and "tcp6" each turn the other family off.
  const bool wantV4 = network != "tcp6";
  const bool wantV6 = network != "tcp4";

  // Filled from the first source that fits: a literal IP, then the cache, then the resolver.
  std::vector<tcp::endpoint> endpoints;
  // An empty host means this machine.
  std::string host = split.Host.empty() ? std::string("localhost") : std::string(split.Host);
  if (auto ip = parseIp(host)) {
    endpoints.emplace_back(*ip, static_cast<unsigned short>(*port));
  } else if (auto cached = nodeAddresses ? nodeAddresses->find(host) : std::nullopt) {
    // The cache is keyed by host alone, so the port of this dial is added to each address. Inside
    // the loop, address hides the parameter of that name.
    for (const auto& address : *cached) {
      endpoints.emplace_back(address, static_cast<unsigned short>(*port));
    }
  } else {
    // The resolver runs the lookup off the I/O thread.
    tcp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(*port), useTuple);
    if (ec) {
      co_return TransportResult{std::nullopt,
                                dialError(network, {}, Cause{ec, "lookup " + host + ": " + core::errorText(ec)})};
    }
    std::vector<asio::ip::address> addresses;
    for (const auto& entry : results) {
      endpoints.push_back(entry.endpoint());
      addresses.push_back(entry.endpoint().address());
    }
    // Stored before the family filter runs: a "tcp4" dial that resolves one IPv4 and one IPv6
    // address caches both, and a later "tcp6" dial can use the entry.
    if (nodeAddresses) {
      nodeAddresses->store(host, std::move(addresses));
    }
  }
  std::erase_if(endpoints, [&](const tcp::endpoint& ep) { return ep.address().is_v4() ? !wantV4 : !wantV6; });
  if (endpoints.empty()) {
    co_return TransportResult{std::nullopt,
                              dialError(network, address,
                                        Cause{make_error_code(SocksErrc::dialFailure), "no suitable address found"})};
  }

  // Endpoints are tried one after another, each with a fresh socket, and the first that connects
  // wins. If none does, just the last failure is reported; the list is not empty here, so there is
  // one.
  Cause last;
  for (const auto& ep : endpoints) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(ep, useTuple);
    if (!ec) {
      co_return TransportResult{std::move(socket), {}};
    }
    last = ConnectFailure(network, ep, ec);
  }
  co_return TransportResult{std::nullopt, std::move(last)};
}

// Sends the credentials as one message and checks the node's two-byte answer. The strings are
// taken by value because the coroutine body starts only when awaited, when the caller's strings
// may be gone; rw is a reference and must stay alive until the end.
awaitable<Cause> authenticateUsernamePassword(std::string username, std::string password, tcp::socket& rw,
                                              AuthMethod auth) {
  if (auth == AuthMethodNotRequired) {
    co_return Cause{};
  }
  if (auth != AuthMethodUsernamePassword) {
    co_return failure(SocksErrc::unsupportedAuthMethod, std::to_string(auth.Value));
  }
  // Each length travels in a single byte, so 1 to 255 is the usable range; a length of 256 would
  // be cast to 0.
  if (username.empty() || username.size() > 255 || password.empty() || password.size() > 255) {
    co_return failure(SocksErrc::invalidUsernamePassword);
  }
  std::vector<std::uint8_t> b;
  // Three bytes frame the two strings, the version and two lengths: "bob" with "pw" makes 3 + 3 +
  // 2 = 8 bytes.
  b.reserve(3 + username.size() + password.size());
  b.push_back(authUsernamePasswordVersion);
  b.push_back(static_cast<std::uint8_t>(username.size()));
  b.insert(b.end(), username.begin(), username.end());
  b.push_back(static_cast<std::uint8_t>(password.size()));
  b.insert(b.end(), password.begin(), password.end());
  if (auto err = co_await writeAll(rw, b)) {
    co_return err;
  }
  // The answer overwrites the sent message. b holds at least five bytes by now, as neither string
  // is empty, so two always fit.
  if (auto err = co_await readFull(rw, b.data(), 2)) {
    co_return err;
  }
  if (b[0] != authUsernamePasswordVersion) {
    co_return failure(SocksErrc::invalidAuthVersion);
  }
  if (b[1] != authStatusSucceeded) {
    co_return failure(SocksErrc::authenticationFailed);
  }
  co_return Cause{};
}

// What the exchange with the node ended with.
struct Exchanged {
  std::optional<Addr> bound;
  Cause err;
  // Kept apart from err so that the Dial methods can copy it into NodeReply. It stays empty when
  // the address is malformed or the context ends the exchange.
  std::optional<std::uint8_t> reply;
};

// Drives the node exchange's steps over c: each message leaves in one write (some nodes read a
// message per segment), and each answer is read to its exact length, so nothing the target sends
// behind the reply is taken from the tunnel.
awaitable<Exchanged> exchange(const Dialer& d, ContextPtr ctx, tcp::socket& c, std::string host, int port) {
  const NodeSettings settings = ExchangeSettings(d);
  NodeExchange steps(settings, std::move(host), port);
  // Reused for each answer. A read step's count must fit in these 258 bytes, since readFull takes
  // the count as given.
  std::uint8_t in[256 + 2];
  NodeStep step = steps.start();
  for (;;) {
    switch (step.kind) {
      case NodeStep::Kind::write: {
        // The buffer points into step.bytes, so step may be replaced only after the write has
        // completed.
        auto [ec, sent] = co_await asio::async_write(c, asio::buffer(step.bytes.data(), step.bytes.size()), useTuple);
        step = steps.resume(Cause{ec});
        break;
      }
      case NodeStep::Kind::read: {
        Cause err = co_await readFull(c, in, step.count);
        // After a failed read the buffer may hold a partial answer or bytes of an earlier one, so
        // the steps get an empty span with the error.
        step = steps.resume(err, std::span<const std::uint8_t>(in, err ? 0 : step.count));
        break;
      }
      case NodeStep::Kind::authenticate: {
        Cause err = co_await d.Authenticate(ctx, c, AuthMethod{step.method});
        step = steps.resume(err);
        break;
      }
      case NodeStep::Kind::done:
        co_return Exchanged{steps.bound(), steps.failed(), steps.reply()};
    }
  }
}

}  // namespace

// Runs dialPlain under ctx. A null or background context needs no race, and one that has already
// ended fails before any lookup or connect starts.
awaitable<TransportResult> dialTcp(ContextPtr ctx, std::string network, std::string address,
                                   NodeAddressCache* nodeAddresses) {
  if (!ctx || ctx->IsBackground()) {
    co_return co_await dialPlain(std::move(network), std::move(address), nodeAddresses);
  }
  if (auto err = ctx->Err()) {
    co_return TransportResult{std::nullopt, dialError(network, address, err)};
  }
  // A context that ends first cancels the resolve or connect in flight.
  auto first = co_await (dialPlain(network, address, nodeAddresses) || ctx->Done());
  if (first.index() == 1) {
    co_return TransportResult{std::nullopt, dialError(network, address, std::get<1>(first))};
  }
  // dialPlain returns its failures as values, not exceptions, so a failed dial also wins the race
  // and arrives as index 0.
  co_return std::get<0>(std::move(first));
}

// The Authenticate callback is reduced to a flag: the exchange learns whether one is set, and the
// call itself is made by the loop that drives the steps.
NodeSettings ExchangeSettings(const Dialer& d) {
  return NodeSettings{d.Version, d.cmd, d.AuthMethods, d.Credentials, static_cast<bool>(d.Authenticate)};
}

Dialer NewDialer(std::string network, std::string address) {
  Dialer d;
  d.cmd = CmdConnect;
  d.proxyNetwork = std::move(network);
  d.proxyAddress = std::move(address);
  return d;
}

// Runs before anything is opened or sent, so a refused network or command costs no connection. The
// address is not looked at; connectThrough splits it later.
Cause Dialer::validateTarget(std::string_view network, std::string_view) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return failure(SocksErrc::networkNotImplemented);
  }
  if (cmd != CmdConnect && cmd != cmdBind) {
    return failure(SocksErrc::commandNotImplemented);
  }
  return {};
}

Dialer::PathAddrs Dialer::pathAddrs(std::string_view address) const { return SplitDialPath(proxyAddress, address); }

// Kept out of a conditional expression: g++ 12 mishandles temporaries of co_await inside ?:.
awaitable<TransportResult> Dialer::openTransport(ContextPtr ctx) const {
  TransportResult transport;
  if (ProxyDial) {
    transport = co_await ProxyDial(ctx, proxyNetwork, proxyAddress);
  } else {
    transport = co_await dialTcp(ctx, proxyNetwork, proxyAddress);
  }
  // A ProxyDial may return neither a socket nor an error. Without this, dial would pass on an
  // empty error, which its callers take for success before they use the socket.
  if (!transport.Conn && !transport.Err) {
    transport.Err = failure(SocksErrc::dialFailure);
  }
  co_return transport;
}

OpError Dialer::compose(std::string_view network, std::string_view address, Cause cause) const {
  return ComposeDialError(cmd, proxyAddress, network, address, std::move(cause));
}

namespace {

// The exchange for address over c, under ctx.
awaitable<Exchanged> connectThrough(const Dialer& d, ContextPtr ctx, tcp::socket& c, std::string address) {
  // A malformed target fails before a byte goes to the node. From here on ctx is dereferenced, so
  // it must not be null.
  auto split = splitHostPort(address);
  if (split.Err) {
    co_return Exchanged{std::nullopt, std::move(split.Err)};
  }
  if (ctx->IsBackground()) {
    co_return co_await exchange(d, ctx, c, std::move(split.Host), split.Port);
  }
  if (auto err = ctx->Err()) {
    co_return Exchanged{std::nullopt, err};
  }
  // The context watches the exchange: when it ends first, the read or write in flight is
  // cancelled and the context's reason becomes the error.
  auto first = co_await (exchange(d, ctx, c, std::move(split.Host), split.Port) || ctx->Done());
  if (first.index() == 1) {
    co_return Exchanged{std::nullopt, std::get<1>(first)};
  }
  auto result = std::get<0>(std::move(first));
  // An exchange that succeeded while the context ended still fails.
  if (!result.err) {
    // Only a success is overridden; an exchange that failed by itself keeps its own error and the
    // node's reply.
    if (auto err = ctx->Err()) {
      co_return Exchanged{std::nullopt, err};
    }
  }
  co_return result;
}

}  // namespace

// Hands back the bare Cause, without the OpError wrapping or the node's reply, and leaves c open
// on failure.
awaitable<std::pair<std::optional<Addr>, Cause>> Dialer::connect(ContextPtr ctx, tcp::socket& c,
                                                                 std::string address) const {
  auto result = co_await connectThrough(*this, std::move(ctx), c, std::move(address));
  co_return std::pair{std::move(result.bound), std::move(result.err)};
}

// A transport and the exchange over it, for Dial and DialContext. On failure no transport stays
// open.
struct Dialer::Dialled {
  std::optional<tcp::socket> conn;
  Exchanged result;
};

awaitable<Dialer::Dialled> Dialer::dial(ContextPtr ctx, const std::string& address) const {
  auto transport = co_await openTransport(ctx);
  if (!transport.Conn) {
    co_return Dialled{std::nullopt, Exchanged{std::nullopt, std::move(transport.Err)}};
  }
  Exchanged result = co_await connectThrough(*this, ctx, *transport.Conn, address);
  if (result.err) {
    boost::system::error_code ignored;
    // The overload with an error code does not throw, and its result is dropped so that the
    // exchange's error is the one reported.
    transport.Conn->close(ignored);
    co_return Dialled{std::nullopt, std::move(result)};
  }
  co_return Dialled{std::move(transport.Conn), std::move(result)};
}

// network and address describe the target; the connection itself goes to proxyAddress over
// proxyNetwork. With the background context nothing here limits the time, and the bound address is
// dropped.
awaitable<DialResult> Dialer::Dial(std::string network, std::string address) const {
  if (auto err = validateTarget(network, address)) {
    co_return DialResult{std::nullopt, compose(network, address, std::move(err))};
  }
  Dialled dialled = co_await dial(Context::Background(), address);
  if (dialled.result.err) {
    OpError err = compose(network, address, std::move(dialled.result.err));
    err.NodeReply = dialled.result.reply;
    co_return DialResult{std::nullopt, std::move(err)};
  }
  co_return DialResult{std::move(dialled.conn), std::nullopt};
}

awaitable<DialContextResult> Dialer::DialContext(ContextPtr ctx, std::string network, std::string address) const {
  if (auto err = validateTarget(network, address)) {
    co_return DialContextResult{std::nullopt, compose(network, address, std::move(err))};
  }
  // dialTcp would take a null context as the background one, but connectThrough dereferences it,
  // so it is refused before anything is opened.
  if (!ctx) {
    co_return DialContextResult{std::nullopt, compose(network, address, failure(SocksErrc::nilContext))};
  }
  Dialled dialled = co_await dial(ctx, address);
  if (dialled.result.err) {
    OpError err = compose(network, address, std::move(dialled.result.err));
    err.NodeReply = dialled.result.reply;
    co_return DialContextResult{std::nullopt, std::move(err)};
  }
  // Without an error dial has set conn, so it can be dereferenced.
  co_return DialContextResult{upstream::Conn{std::move(*dialled.conn), std::move(dialled.result.bound)}, std::nullopt};
}

// Runs just the exchange over the caller's socket, which stays the caller's: after a failure it is
// still open, possibly with the handshake half done.
awaitable<BoundResult> Dialer::DialWithConn(ContextPtr ctx, tcp::socket& c, std::string network,
                                            std::string address) const {
  if (auto err = validateTarget(network, address)) {
    co_return BoundResult{std::nullopt, compose(network, address, std::move(err))};
  }
  if (!ctx) {
    co_return BoundResult{std::nullopt, compose(network, address, failure(SocksErrc::nilContext))};
  }
  auto result = co_await connectThrough(*this, ctx, c, address);
  if (result.err) {
    OpError err = compose(network, address, std::move(result.err));
    err.NodeReply = result.reply;
    co_return BoundResult{std::nullopt, std::move(err)};
  }
  co_return BoundResult{std::move(result.bound), std::nullopt};
}

// The context goes unused: exchange awaits this inside the race in connectThrough, which cancels
// the read or write in flight.
awaitable<Cause> UsernamePassword::Authenticate(ContextPtr, tcp::socket& rw, AuthMethod auth) const {
  // Copies go into the coroutine frame, so the caller may drop this object meanwhile.
  return authenticateUsernamePassword(Username, Password, rw, auth);
}

}  // namespace tamsio::upstream
