/*
 * Compares, trims, joins and splits short texts by plain byte rules. Trimming and splitting return
 * views, so the caller's text must outlive the result. splitHostPort says why it refuses a text,
 * while splitOptionalPort accepts any text and treats a missing port as normal.
 */
#include "core/text.hpp"

#include <algorithm>

namespace tamsio::core {

namespace {

char foldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

HostPort refused(HostPortFault fault) { return {{}, {}, fault}; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return foldCase(x) == foldCase(y); });
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string text;
  const bool bracket = host.find(':') != std::string_view::npos;
  // Room for the colon, and for two brackets when needed: "::1" and "80" give the 8 bytes of
  // "[::1]:80". The host must come without brackets, or it gets a second pair.
  text.reserve(host.size() + port.size() + (bracket ? 3 : 1));
  if (bracket) {
    text += '[';
  }
  text += host;
  if (bracket) {
    text += ']';
  }
  text += ':';
  text += port;
  return text;
}

HostPort splitHostPort(std::string_view address, HostPortRules rules) {
  const bool strict = rules == HostPortRules::strict;
  const auto lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) {
    return refused(HostPortFault::missingPort);
  }
  std::string_view host;
  std::size_t portColon = lastColon;
  // Where stray brackets are looked for: past the opening one, and past the closing one.
  std::size_t openFrom = 0;
  std::size_t closeFrom = 0;
  // A colon was found above, so the text is not empty and front() is valid.
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) {
      return refused(HostPortFault::missingCloseBracket);
    }
    // In "[::1]" the last colon lies inside the brackets, so only this test finds that the port is
    // missing.
    if (close + 1 == address.size() || address[close + 1] != ':') {
      return refused(HostPortFault::missingPort);
    }
    // "[::1]:80:90" has its bracket's colon at 5 and its last at 8: strict refuses it, lenient
    // gives the port "80:90".
    if (strict && close + 1 != lastColon) {
      return refused(HostPortFault::tooManyColons);
    }
    host = address.substr(1, close - 1);
    portColon = close + 1;
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) {
      return refused(HostPortFault::tooManyColons);
    }
  }
  if (strict) {
    if (address.find('[', openFrom) != std::string_view::npos) {
      return refused(HostPortFault::unexpectedOpenBracket);
    }
    if (address.find(']', closeFrom) != std::string_view::npos) {
      return refused(HostPortFault::unexpectedCloseBracket);
    }
  }
  return {host, address.substr(portColon + 1), HostPortFault::none};
}

bool hasControlCharacter(std::string_view s) {
  for (const char c : s) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return true;
    }
  }
  return false;
}

HostOptionalPort splitOptionalPort(std::string_view value) {
  const auto colon = value.rfind(':');
  // A ']' behind the last colon means the colon belongs to the address: "[::1]" is all host,
  // "[::1]:80" has port "80".
  if (colon == std::string_view::npos || value.find(']', colon) != std::string_view::npos) {
    return {value, {}, false};
  }
  return {value.substr(0, colon), value.substr(colon + 1), true};
}

}  // namespace tamsio::core
