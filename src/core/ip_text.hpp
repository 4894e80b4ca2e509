// The one text form of IP addresses in what the system shows: the SOCKS5 request's target, the
// upstream dial's addresses and the errors that quote them. One formatter, so that a target reads
// the same whichever way the client named it.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace tamsio::core {

// a.b.c.d in decimal.
std::string ipv4Text(std::span<const std::uint8_t, 4> address);

// An IPv6 address in its RFC 5952 text form (lower-case hex, the longest run of two or more zero
// groups as "::", the first one on a tie), except that an IPv4-mapped address (::ffff:a.b.c.d) is
// written as plain dotted IPv4: that is the address a node dials, so it is named as the IPv4
// target it is. The IPv4-compatible form (::a.b.c.d) is not mapped and stays hexadecimal.
std::string ipv6Text(std::span<const std::uint8_t, 16> address);

// ipv4Text or ipv6Text of the address; an IPv6 address with a scope keeps its "%zone" suffix as
// Asio writes it.
std::string ipText(const boost::asio::ip::address& ip);

}  // namespace tamsio::core
