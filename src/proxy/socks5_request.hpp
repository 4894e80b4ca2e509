// The local SOCKS5 messages as the proxy ports hold them: recognising the greeting, framing the
// client's request by its own lengths however the client splits it, parsing it, and building
// replies. Pure: the exchange itself is in client_exchange.hpp.
#pragma once

#include "core/failure.hpp"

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

// The most request bytes gathered; a request that needs more is refused. (A request framed by its
// lengths is at most 262 bytes.)
inline constexpr std::size_t RequestLimit = 1024;

// How many bytes the request needs, as far as its first bytes tell: 4 until the address type is
// known (5 for a domain name, until its length byte is), then the whole request: 4, the address
// (4 bytes, 1 + the length byte, or 16; none for an unknown type) and 2 port bytes. The request is
// complete once that many bytes are there; bytes behind it are the client's first data.
std::size_t requestLength(std::span<const std::uint8_t> head);

// Parses a framed request (at most RequestLimit bytes, as requestLength frames it). The address is
// taken where the request's type puts it, the port from the last two bytes and a domain name runs
// up to them; positions past the bytes read as 0. second is the failure (a ProxyErrc code and its
// text), empty on success (then first is the request).
std::pair<Request, core::Failure> parseRequest(std::span<const std::uint8_t> gathered);

// The reply message: 05, rep, 00, then type 1 and 4 address bytes for an IPv4 (or IPv4-mapped)
// host, else type 4 and 16 bytes, then the port big-endian. addr is host:port with an IP literal
// host (IPv6 in square brackets); a host or port that does not parse is sent as zero. In a string.
std::string NewReply(std::uint8_t rep, std::string_view addr);

// Whether the bytes begin with a whole SOCKS5 greeting: 05, a method count and that many method
// bytes. A count of 0 makes a whole greeting of two bytes that offers no method (answered 05 FF).
// What follows it in the same read is the start of the request.
bool IsSocks5(std::span<const std::uint8_t> h);

// The greeting's length (2 + its method count); meaningful once h holds 2 bytes.
inline std::size_t greetingLength(std::span<const std::uint8_t> h) { return std::size_t{h[1]} + 2; }

}  // namespace tamsio::proxy
