#include "core/ip_text.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamsio::core {
namespace {

namespace ip = boost::asio::ip;

TEST(IpText, WritesEachAddressAsTheSystemShowsIt) {
  const struct {
    std::string_view address;  // any form Asio parses
    std::string_view text;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1::", "1::"},
      // Mapped: the IPv4 address it is, as an HTTP CONNECT and a SOCKS5 request both name it.
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"::ffff:0.0.0.0", "0.0.0.0"},
      // Compatible (deprecated) form and near misses of the mapped prefix stay hexadecimal.
      {"::1.2.3.4", "::102:304"},
      {"::fffe:1.2.3.4", "::fffe:102:304"},
      {"1::ffff:1.2.3.4", "1::ffff:102:304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    const ip::address address = ip::make_address(std::string(c.address));
    EXPECT_EQ(ipText(address), c.text);
    if (address.is_v6()) {
      EXPECT_EQ(ipv6Text(address.to_v6().to_bytes()), c.text);
    }
  }
}

// Away from embedded IPv4 the form is the platform's own (RFC 5952): every choice of zero and
// non-zero groups, which is every way "::" can be placed, reads as inet_ntop writes it.
TEST(IpText, AgreesWithInetNtopOnEveryPlacementOfZeroGroups) {
  for (unsigned pattern = 0; pattern < 256; ++pattern) {
    std::array<std::uint8_t, 16> bytes{};
    for (unsigned group = 0; group < 8; ++group) {
      if (pattern & (1u << group)) {
        bytes[2 * group] = 0x0a;
        bytes[2 * group + 1] = static_cast<std::uint8_t>(0xb0 + group);
      }
    }
    // inet_ntop writes six leading zero groups and a non-zero seventh as dotted IPv4.
    if ((pattern & 0x3f) == 0 && (pattern & 0x40) != 0) {
      continue;
    }
    char platform[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, bytes.data(), platform, sizeof platform), nullptr);
    SCOPED_TRACE(platform);
    EXPECT_EQ(ipv6Text(bytes), platform);
  }
}

TEST(IpText, KeepsTheZoneOfAScopedAddress) {
  ip::address_v6 scoped = ip::make_address_v6("fe80::1");
  scoped.scope_id(1);
  const std::string text = ipText(scoped);
  EXPECT_EQ(text.substr(0, 8), "fe80::1%");
  EXPECT_EQ(text, scoped.to_string());
}

}  // namespace
}  // namespace tamsio::core
