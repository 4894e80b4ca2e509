// The request target of a control call, split into path and query parameters. Callers build
// queries by hand (city=Zürich straight from a shell, a '|' or '"' in an ISP name, a stray '%'), so
// decoding forgives what a strict URL parser refuses: bytes outside the URL alphabet pass through
// as sent, and a '%' that is not followed by two hexadecimal digits stays a '%'. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsio::control {

struct RequestTarget {
  std::string path;      // percent-decoded; '+' stays '+'
  bool hasQuery = false;
  std::string rawQuery;  // as sent, after the '?', for the trailing-slash redirect
  std::vector<std::pair<std::string, std::string>> params;  // decoded, '+' as a space, in order
};

// Empty for a target that is not in origin form (it does not start with '/').
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);

// %XX with two hexadecimal digits becomes that byte; every other byte, a lone '%' included, is
// kept. With plusIsSpace, '+' becomes a space (form encoding, for query keys and values).
std::string DecodePercent(std::string_view text, bool plusIsSpace);

}  // namespace tamsio::control
