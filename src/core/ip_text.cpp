/*
 * Formats addresses from their raw bytes. ipText picks the family and appends any zone; ipv6Text
 * hands mapped addresses to ipv4Text and otherwise works on eight 16-bit groups, first finding the
 * zero run to shorten, then writing the text.
 */
#include "core/ip_text.hpp"

#include <array>
#include <cstdio>

namespace tamsio::core {

std::string ipv4Text(std::span<const std::uint8_t, 4> a) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return {text, static_cast<std::size_t>(n)};
}

std::string ipv6Text(std::span<const std::uint8_t, 16> a) {
  bool mapped = true;
  for (std::size_t i = 0; i < 10; ++i) {
    mapped = mapped && a[i] == 0;
  }
  if (mapped && a[10] == 0xff && a[11] == 0xff) {
    return ipv4Text(a.subspan<12, 4>());
  }

  std::array<unsigned, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) {
    // High byte first: 0x20 and 0x01 give 0x2001.
    groups[i] = static_cast<unsigned>(a[2 * i]) << 8 | a[2 * i + 1];
  }
  int bestStart = -1;
  // Starting at 1 leaves a lone zero group written as 0; the strict comparison below keeps the
  // first of equal runs.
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
      // A run of 5 from group 2 moves i to 6, and the loop's own step goes on to group 7.
      i += bestLength - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!text.empty() && text.back() != ':') {
      text += ':';
    }
    const int len = std::snprintf(hex, sizeof hex, "%x", groups[i]);
    text.append(hex, static_cast<std::size_t>(len));
  }
  return text;
}

std::string ipText(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    return ipv4Text(bytes);
  }
  const auto v6 = ip.to_v6();
  const auto bytes = v6.to_bytes();
  std::string text = ipv6Text(bytes);
  if (v6.scope_id() != 0) {
    // The zone is named as Asio names it (an interface name where there is one); only the address
    // part is formatted here.
    const std::string full = v6.to_string();
    if (const auto percent = full.find('%'); percent != std::string::npos) {
      text += full.substr(percent);
    }
  }
  return text;
}

}  // namespace tamsio::core
