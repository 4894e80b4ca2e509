// What a SOCKS dial towards an upstream node means apart from any I/O: the version bytes,
// commands, methods and replies of the exchange (RFC 1928/1929 framing; the service's variant
// carries its own version byte), a dial address split as the dial reads it, and the dial's
// failures worded as proxy clients see them. The proxy ports' node dial and the Asio dialer
// (asio_path/socks_client.hpp) share them, so both word every failure alike.
#pragma once

#include "upstream/socks_error.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The user name and password a line sends its node.
struct UserAuth {
  std::string User;
  std::string Password;
};

// How long a pipelined opening (the proxy ports' -node_pipelining) waits for the node's answer
// behind its greeting's: this many times the greeting's round trip, within these bounds.
inline constexpr int PipelinedAnswerRoundTrips = 4;
inline constexpr std::chrono::milliseconds PipelinedAnswerFloor{50};
inline constexpr std::chrono::milliseconds PipelinedAnswerCeiling{1000};
std::chrono::steady_clock::duration PipelinedAnswerBound(std::chrono::steady_clock::duration greetingRoundTrip);

struct SplitHostPort {
  std::string Host;
  int Port = 0;
  Cause Err;
};
// host:port with the usual bracket rules; the port must be a decimal number from 1 to 65535.
SplitHostPort splitHostPort(std::string_view address);

// host and port text with the usual bracket rules; the port text is not looked at.
struct HostPortText {
  std::string_view Host;
  std::string_view Port;
  Cause Err;
};
HostPortText splitHostPortText(std::string_view hostport);

// A signed decimal number: optional sign, then digits only.
std::optional<std::int64_t> parseSigned(std::string_view text);

// A fault of a dial address: "address <address>: <why>", or why alone for an empty address.
Cause addressError(std::string_view address, std::string_view why);

// A failure to open the transport to a node: "dial <network>[ <where>]: <cause's text>".
Cause dialError(std::string_view network, std::string_view where, const Cause& cause);

// How a dial words the failure to connect to one of the node's addresses, and to look its name up.
Cause ConnectFailure(std::string_view network, const boost::asio::ip::tcp::endpoint& node,
                     const boost::system::error_code& ec);
Cause LookupFailure(std::string_view network, const std::string& host, const boost::system::error_code& ec);

// The node's and the target's addresses of a dial: splitHostPort of nodeAddress, then of
// address; each an IP when its host text reads as one, else a name. At the first failure both are
// absent.
struct DialPath {
  std::optional<Addr> Proxy;
  std::optional<Addr> Target;
  Cause Err;
};
DialPath SplitDialPath(std::string_view nodeAddress, std::string_view address);

// A failed dial to address through the node at nodeAddress as proxy clients are shown it: the
// command, the network, both addresses of SplitDialPath and the cause.
OpError ComposeDialError(Command cmd, std::string_view nodeAddress, std::string_view network,
                         std::string_view address, Cause cause);

}  // namespace tamsio::upstream
