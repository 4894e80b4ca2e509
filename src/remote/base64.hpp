// Base64 with the standard alphabet of RFC 4648 and '=' fill, as the service writes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamsio::remote {

std::string Base64Encode(std::string_view bytes);

struct Base64Decoded {
  // On a fault: the bytes of the complete groups before it, possibly none.
  std::string bytes;
  // Offset in the text of the first character that made it invalid.
  std::optional<std::size_t> faultAt;

  bool ok() const { return !faultAt; }
};

// Strict about the fill: the text must come in groups of four, a group may end in "=" or "==",
// and only CR and LF may follow the fill. CR and LF are skipped anywhere; any other character
// outside the alphabet is a fault. Low bits left over in the last group are ignored.
Base64Decoded Base64Decode(std::string_view text);

}  // namespace tamsio::remote
