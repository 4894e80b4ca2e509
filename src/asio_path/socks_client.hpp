// The SOCKS client towards the service's upstream nodes. Over a transport connection to a node it
// offers methods, authenticates with user name and password when the node asks, and has the node
// connect to the target. The exchange is RFC 1928/1929 framing with a version byte chosen by the
// dialer: 6 for the service's variant, 5 for standard SOCKS5.
//
// All operations are coroutines on the caller's executor. A Dialer is only read while dialling,
// so one can serve any number of dials, but it must outlive each dial it runs: hold it in a named
// variable across the co_await rather than dialling on a temporary. Every failure is
// an OpError whose text proxy clients see as it stands.
#pragma once

#include "asio_path/context.hpp"
#include "upstream/node_exchange.hpp"
#include "upstream/node_addresses.hpp"
#include "upstream/socks_error.hpp"
#include "upstream/socks_terms.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsio::upstream {

// A transport connection, or why it could not be opened.
struct TransportResult {
  std::optional<boost::asio::ip::tcp::socket> Conn;
  Cause Err;
};

// A connection through a SOCKS server: the transport itself and the address the server bound.
struct Conn {
  boost::asio::ip::tcp::socket Transport;
  std::optional<Addr> boundAddr;

  std::optional<Addr> BoundAddr() const { return boundAddr; }
};

struct DialResult {
  std::optional<boost::asio::ip::tcp::socket> Conn;
  std::optional<OpError> Err;
};

struct DialContextResult {
  std::optional<upstream::Conn> Conn;
  std::optional<OpError> Err;
};

struct BoundResult {
  std::optional<Addr> Bound;
  std::optional<OpError> Err;
};

// Opens the transport connection to the SOCKS server.
using ProxyDialFunc =
    std::function<boost::asio::awaitable<TransportResult>(ContextPtr ctx, std::string network, std::string address)>;
// Runs the sub-negotiation of the method the server chose, over the transport connection.
using AuthenticateFunc =
    std::function<boost::asio::awaitable<Cause>(ContextPtr ctx, boost::asio::ip::tcp::socket& rw, AuthMethod auth)>;

struct Dialer {
  Command cmd = CmdConnect;
  std::string proxyNetwork;
  std::string proxyAddress;
  ProxyDialFunc ProxyDial;               // empty: a plain TCP dial of proxyAddress
  std::vector<AuthMethod> AuthMethods;   // offered only when Authenticate is set
  AuthenticateFunc Authenticate;
  // When set, the exchange speaks the user name/password sub-negotiation itself with these, in
  // place of Authenticate (which then only keeps its contract for other callers).
  std::optional<NodeExchange::Credentials> Credentials;
  std::uint8_t Version = Version5;       // the version byte of greeting, selection, request, reply

  // Opens the transport under the background context, runs the exchange and returns the
  // transport itself; the bound address is dropped. No time limit applies. On failure no
  // connection stays open.
  boost::asio::awaitable<DialResult> Dial(std::string network, std::string address) const;
  // As Dial, bounded by ctx, and keeps the bound address.
  boost::asio::awaitable<DialContextResult> DialContext(ContextPtr ctx, std::string network,
                                                        std::string address) const;
  // Runs the exchange over c, which it never closes, not even on failure.
  boost::asio::awaitable<BoundResult> DialWithConn(ContextPtr ctx, boost::asio::ip::tcp::socket& c,
                                                   std::string network, std::string address) const;

  // Internal steps, public for tests.
  Cause validateTarget(std::string_view network, std::string_view address) const;
  using PathAddrs = DialPath;
  PathAddrs pathAddrs(std::string_view address) const;
  boost::asio::awaitable<std::pair<std::optional<Addr>, Cause>> connect(ContextPtr ctx,
                                                                        boost::asio::ip::tcp::socket& c,
                                                                        std::string address) const;
  // A failure of a dial to address as Dial reports it (ComposeDialError with cmd and proxyAddress).
  OpError compose(std::string_view network, std::string_view address, Cause cause) const;

 private:
  struct Dialled;
  boost::asio::awaitable<TransportResult> openTransport(ContextPtr ctx) const;
  boost::asio::awaitable<Dialled> dial(ContextPtr ctx, const std::string& address) const;
};

// What the dialer's exchange sends a node: its version byte, command, methods and credentials,
// with the exchange handing the chosen method to Authenticate when it has that and no credentials.
NodeSettings ExchangeSettings(const Dialer& d);

// cmd CmdConnect, the given network and address, nothing else set (version byte 6).
Dialer NewDialer(std::string network, std::string address);

struct UsernamePassword {
  std::string Username;
  std::string Password;

  // Method 0: nothing to do. Method 2: the RFC 1929 sub-negotiation, refusing empty or over-long
  // fields before sending anything. Any other method is unsupported. The context is not used.
  // Safe to let the UsernamePassword go while the returned coroutine runs.
  boost::asio::awaitable<Cause> Authenticate(ContextPtr ctx, boost::asio::ip::tcp::socket& rw,
                                             AuthMethod auth) const;
};

// A plain TCP connection to address ("tcp", "tcp4" or "tcp6"), resolving names asynchronously
// (through nodeAddresses when given) and trying each address in turn. Ends early, with the
// context's error, when ctx ends.
boost::asio::awaitable<TransportResult> dialTcp(ContextPtr ctx, std::string network, std::string address,
                                                NodeAddressCache* nodeAddresses = nullptr);

}  // namespace tamsio::upstream
