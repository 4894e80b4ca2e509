#include "proxy/socks5_request.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace tamsio::proxy {

namespace {

namespace asio = boost::asio;

constexpr std::uint8_t Socks5Version = 5;
constexpr std::uint8_t AddressIPv4 = 1;
constexpr std::uint8_t AddressDomain = 3;
constexpr std::uint8_t AddressIPv6 = 4;

std::string dottedIPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", a, b, c, d);
  return {text, static_cast<std::size_t>(n)};
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

// host:port with the host optionally in square brackets; false when the shape is wrong.
bool splitHostPort(std::string_view addr, std::string_view& host, std::string_view& port) {
  std::size_t colon;
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    host = addr.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return false;
    }
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return false;
    }
  }
  port = addr.substr(colon + 1);
  return true;
}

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
      return head.size() < fixed + 1 ? fixed + 1 : fixed + 1 + head[4] + port;
    case AddressIPv6:
      return fixed + 16 + port;
    default:
      return fixed + port;  // no address bytes that a length could be read from: an empty host
  }
}

std::pair<Request, std::string> parseRequest(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  auto at = [&](std::size_t i) -> std::uint8_t { return i < n ? b[i] : 0; };

  Request req;
  req.ver = at(0);
  req.cmd = at(1);
  req.reserve = at(2);
  req.addressType = at(3);
  if (req.ver != Socks5Version) {
    return {Request{}, "sosck version supported"};
  }
  switch (req.addressType) {
    case AddressIPv4:
      req.dstHost = dottedIPv4(at(4), at(5), at(6), at(7));
      break;
    case AddressDomain:
      // The length byte is not trusted: the name is whatever lies between it and the port.
      if (n < 7) {
        return {Request{}, "request too short for a domain name"};
      }
      req.dstHost.assign(b.begin() + 5, b.end() - 2);
      break;
    case AddressIPv6: {
      std::array<std::uint8_t, 16> address;
      for (std::size_t i = 0; i < address.size(); ++i) {
        address[i] = at(4 + i);
      }
      req.dstHost = ipv6Text(address);
      break;
    }
    default:
      break;
  }
  if (n < 2) {
    return {Request{}, "request too short for a port"};
  }
  req.dstPort = std::to_string(static_cast<unsigned>(b[n - 2]) << 8 | b[n - 1]);
  req.dstAddr = joinHostPort(req.dstHost, req.dstPort);
  req.bytes.assign(b.begin(), b.end());
  return {std::move(req), std::string()};
}

std::string NewReply(std::uint8_t rep, std::string_view addr) {
  std::string_view hostText;
  std::string_view portText;
  boost::asio::ip::address host = boost::asio::ip::address_v4::any();
  std::uint16_t port = 0;
  if (splitHostPort(addr, hostText, portText)) {
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address(std::string(hostText), ec);
    if (!ec) {
      host = parsed;
    }
    std::uint16_t value = 0;
    auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (err == std::errc() && end == portText.data() + portText.size()) {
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
  return h.size() >= 3 && h[0] == Socks5Version && h[1] != 0 && h[1] != 255 && h.size() >= greetingLength(h);
}

std::string ipv6Text(std::span<const std::uint8_t, 16> a) {
  bool mapped = true;
  for (std::size_t i = 0; i < 10; ++i) {
    mapped = mapped && a[i] == 0;
  }
  if (mapped && a[10] == 0xff && a[11] == 0xff) {
    return dottedIPv4(a[12], a[13], a[14], a[15]);
  }

  std::array<unsigned, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<unsigned>(a[2 * i]) << 8 | a[2 * i + 1];
  }
  // The longest run of two or more zero groups becomes "::"; the first such run on a tie.
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }

  std::string text;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') {
      text += ':';
    }
    int len = std::snprintf(hex, sizeof hex, "%x", groups[i]);
    text.append(hex, static_cast<std::size_t>(len));
  }
  return text;
}

}  // namespace tamsio::proxy
