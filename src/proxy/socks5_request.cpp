/*
 * Frames, parses and builds SOCKS5 messages on plain byte ranges, without any I/O. A caller asks
 * requestLength repeatedly as bytes arrive, hands the completed frame to parseRequest, and takes
 * its answer from NewReply. parseRequest finds the port and the end of a domain name by counting
 * back from the end of its input, so it must be given exactly one frame with no client data behind
 * it.
 */
#include "proxy/socks5_request.hpp"

#include "core/ip_text.hpp"
#include "core/text.hpp"
#include "proxy/proxy_error.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace tamsio::proxy {

namespace {

namespace asio = boost::asio;

constexpr std::uint8_t Socks5Version = 5;
constexpr std::uint8_t AddressIPv4 = 1;
constexpr std::uint8_t AddressDomain = 3;
constexpr std::uint8_t AddressIPv6 = 4;

}  // namespace

std::size_t requestLength(std::span<const std::uint8_t> head) {
  constexpr std::size_t fixed = 4;  // version, command, reserved, address type
  constexpr std::size_t port = 2;
  if (head.size() < fixed) {
    return fixed;
  }
  switch (head[3]) {
    case AddressIPv4:
      return fixed + 4 + port;
    case AddressDomain:
      // The length byte sits at index 4, so it is asked for before it is read. A length of 11 then
      // gives 5 + 11 + 2 = 18.
      return head.size() < fixed + 1 ? fixed + 1 : fixed + 1 + head[4] + port;
    case AddressIPv6:
      return fixed + 16 + port;
    default:
      return fixed + port;  // no address bytes that a length could be read from: an empty host
  }
}

std::pair<Request, core::Failure> parseRequest(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  // Reads past the end give 0, so an empty input fails the version check below instead of reading
  // out of bounds.
  auto at = [&](std::size_t i) -> std::uint8_t { return i < n ? b[i] : 0; };

  Request req;
  req.ver = at(0);
  req.cmd = at(1);
  req.reserve = at(2);
  req.addressType = at(3);
  if (req.ver != Socks5Version) {
    return {Request{}, core::failure(ProxyErrc::socksVersion)};
  }
  switch (req.addressType) {
    case AddressIPv4:
      req.dstHost = core::ipv4Text(std::array<std::uint8_t, 4>{at(4), at(5), at(6), at(7)});
      break;
    case AddressDomain:
      // The length byte is not trusted: the name is whatever lies between it and the port.
      if (n < 7) {
        return {Request{}, core::failure(ProxyErrc::socksShortDomain)};
      }
      // For 18 bytes this takes indexes 5 to 15, an 11-letter name. With 7 bytes, the least let
      // through above, the name is empty.
      req.dstHost.assign(b.begin() + 5, b.end() - 2);
      break;
    case AddressIPv6: {
      std::array<std::uint8_t, 16> address;
      for (std::size_t i = 0; i < address.size(); ++i) {
        address[i] = at(4 + i);
      }
      req.dstHost = core::ipv6Text(address);
      break;
    }
    default:
      break;
  }
  // Only a lone version byte can still be this short here; the check keeps b[n - 2] in range.
  if (n < 2) {
    return {Request{}, core::failure(ProxyErrc::socksShortPort)};
  }
  // Big-endian: 01 BB gives 256 + 187 = "443".
  req.dstPort = std::to_string(static_cast<unsigned>(b[n - 2]) << 8 | b[n - 1]);
  req.dstAddr = core::joinHostPort(req.dstHost, req.dstPort);
  req.bytes.assign(b.begin(), b.end());
  return {std::move(req), core::Failure{}};
}

std::string NewReply(std::uint8_t rep, std::string_view addr) {
  boost::asio::ip::address host = boost::asio::ip::address_v4::any();
  std::uint16_t port = 0;
  // Lenient on purpose: whatever does not parse below is sent as zero anyway.
  if (const auto split = core::splitHostPort(addr, core::HostPortRules::lenient);
      split.fault == core::HostPortFault::none) {
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address(std::string(split.host), ec);
    if (!ec) {
      host = parsed;
    }
    std::uint16_t value = 0;
    auto [end, err] = std::from_chars(split.port.data(), split.port.data() + split.port.size(), value);
    // The whole port text has to be a number that fits 16 bits; "80x" and "70000" both leave the
    // port at 0.
    if (err == std::errc() && end == split.port.data() + split.port.size()) {
      port = value;
    }
  }
  if (host.is_v6() && host.to_v6().is_v4_mapped()) {
    host = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, host.to_v6());
  }

  std::string reply{char(Socks5Version), char(rep), char(0)};
  if (host.is_v4()) {
    reply.push_back(char(AddressIPv4));
    for (auto byte : host.to_v4().to_bytes()) {
      reply.push_back(char(byte));
    }
  } else {
    reply.push_back(char(AddressIPv6));
    for (auto byte : host.to_v6().to_bytes()) {
      reply.push_back(char(byte));
    }
  }
  reply.push_back(char(port >> 8));
  reply.push_back(char(port & 0xff));
  return reply;
}

bool IsSocks5(std::span<const std::uint8_t> h) {
  // The size test comes first because greetingLength reads h[1]. 05 02 00 is not yet whole: two
  // methods need 4 bytes.
  return h.size() >= 2 && h[0] == Socks5Version && h.size() >= greetingLength(h);
}

}  // namespace tamsio::proxy
