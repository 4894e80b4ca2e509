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

#include "upstream/context.hpp"
#include "upstream/node_exchange.hpp"
#include "upstream/node_addresses.hpp"
#include "upstream/socks_error.hpp"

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

// The service's variant carries 6 where RFC 1928 has 5, in spite of the name.
inline constexpr std::uint8_t Version5 = 6;
inline constexpr std::uint8_t StandardVersion5 = 5;

inline constexpr std::uint8_t AddrTypeIPv4 = 1;
inline constexpr std::uint8_t AddrTypeFQDN = 3;
inline constexpr std::uint8_t AddrTypeIPv6 = 4;

inline constexpr std::uint8_t authUsernamePasswordVersion = 1;
inline constexpr std::uint8_t authStatusSucceeded = 0;

// Signed on purpose: any value can be configured; the wire carries its low byte.
struct Command {
  int Value = 0;
  // "socks connect", "socks bind", else "socks <n>".
  std::string String() const;
  friend bool operator==(Command, Command) = default;
};

struct AuthMethod {
  int Value = 0;
  friend bool operator==(AuthMethod, AuthMethod) = default;
};

struct Reply {
  int Value = 0;
  // RFC 1928's reply texts, "unknown code: <n>" for the rest.
  std::string String() const;
  friend bool operator==(Reply, Reply) = default;
};

inline constexpr Command CmdConnect{1};
inline constexpr Command cmdBind{2};

inline constexpr AuthMethod AuthMethodNotRequired{0};
inline constexpr AuthMethod AuthMethodUsernamePassword{2};
inline constexpr AuthMethod AuthMethodNoAcceptableMethods{255};

inline constexpr Reply StatusSucceeded{0};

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
  struct PathAddrs {
    std::optional<Addr> Proxy;
    std::optional<Addr> Target;
    Cause Err;
  };
  PathAddrs pathAddrs(std::string_view address) const;
  boost::asio::awaitable<std::pair<std::optional<Addr>, Cause>> connect(ContextPtr ctx,
                                                                        boost::asio::ip::tcp::socket& c,
                                                                        std::string address) const;
  // A failure of a dial to address as Dial reports it.
  OpError compose(std::string_view network, std::string_view address, Cause cause) const;

 private:
  struct Dialled;
  boost::asio::awaitable<TransportResult> openTransport(ContextPtr ctx) const;
  boost::asio::awaitable<Dialled> dial(ContextPtr ctx, const std::string& address) const;
};

// How long a pipelined opening (the proxy ports' -node_pipelining) waits for the node's answer
// behind its greeting's: this many times the greeting's round trip, within these bounds.
inline constexpr int PipelinedAnswerRoundTrips = 4;
inline constexpr std::chrono::milliseconds PipelinedAnswerFloor{50};
inline constexpr std::chrono::milliseconds PipelinedAnswerCeiling{1000};
std::chrono::steady_clock::duration PipelinedAnswerBound(std::chrono::steady_clock::duration greetingRoundTrip);

// How dialTcp words the failure to connect to one of the node's addresses, and to look its name
// up: for dials that run elsewhere.
Cause ConnectFailure(std::string_view network, const boost::asio::ip::tcp::endpoint& node,
                     const boost::system::error_code& ec);
Cause LookupFailure(std::string_view network, const std::string& host, const boost::system::error_code& ec);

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

struct SplitHostPort {
  std::string Host;
  int Port = 0;
  Cause Err;
};
// host:port with the usual bracket rules; the port must be a decimal number from 1 to 65535.
SplitHostPort splitHostPort(std::string_view address);

// A plain TCP connection to address ("tcp", "tcp4" or "tcp6"), resolving names asynchronously
// (through nodeAddresses when given) and trying each address in turn. Ends early, with the
// context's error, when ctx ends.
boost::asio::awaitable<TransportResult> dialTcp(ContextPtr ctx, std::string network, std::string address,
                                                NodeAddressCache* nodeAddresses = nullptr);

}  // namespace tamsio::upstream
