// The local SOCKS5 exchange as the proxy ports hold it: recognising a lone greeting, reading the
// client's request (gathered the way clients actually send it, parsed leniently), and building
// replies. No authentication is offered; which commands are carried is the dispatcher's call.
#pragma once

#include "relay/buffered_conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsio::proxy {

// One client request. dstAddr is the dial target: dstHost, ":" and dstPort, the host in square
// brackets when it holds a ":".
struct Request {
  std::uint8_t ver = 0;
  std::uint8_t cmd = 0;
  std::uint8_t reserve = 0;
  std::uint8_t addressType = 0;
  std::string dstHost;
  std::string dstPort;
  std::string dstAddr;
  // The bytes as gathered, at most RequestLimit.
  std::vector<std::uint8_t> bytes;
};

// The most request bytes gathered; a request that needs more is refused.
inline constexpr std::size_t RequestLimit = 1024;

// Reads the request from a client positioned just behind its greeting, with no deadline, and
// parses it. second is the failure text, empty on success (then first is the request).
boost::asio::awaitable<std::pair<Request, std::string>> NewRequest(relay::BufferedConn& conn);

// Parses gathered request bytes (at most RequestLimit). The address is taken where the request's
// type puts it, but the port is always the last two bytes gathered and a domain name runs up to
// them; positions past the gathered bytes read as 0. second as for NewRequest.
std::pair<Request, std::string> parseRequest(std::span<const std::uint8_t> gathered);

// The reply message: 05, rep, 00, then type 1 and 4 address bytes for an IPv4 (or IPv4-mapped)
// host, else type 4 and 16 bytes, then the port big-endian. addr is host:port with an IP literal
// host (IPv6 in square brackets); a host or port that does not parse is sent as zero. In a string.
std::string NewReply(std::uint8_t rep, std::string_view addr);

// Whether a first burst is exactly one SOCKS5 greeting: 05, a method count other than 0 and 255,
// and that many method bytes, nothing more.
bool IsSocks5(std::span<const std::uint8_t> h);

// An IPv6 address in its RFC 5952 text form; an IPv4-mapped address as plain dotted IPv4.
std::string ipv6Text(std::span<const std::uint8_t, 16> address);

}  // namespace tamsio::proxy
