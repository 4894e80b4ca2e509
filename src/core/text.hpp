// Small text helpers that the parsers share: ASCII case folding, trimming, and host:port texts.
// All pure and allocation-free except joinHostPort; views point into the caller's text.
#pragma once

#include <string>
#include <string_view>

namespace tamsio::core {

// Whether a and b are equal once the ASCII letters are folded to one case; every other byte
// (UTF-8 included) must match exactly, so no locale can make two different names equal.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Whether text begins with prefix, in the sense of equalsIgnoreCase.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

// s without the bytes of `set` at either end. The set is the caller's: header values are trimmed
// of spaces only, while head rewriting also takes tabs and line ends off a name.
std::string_view trim(std::string_view s, std::string_view set);

// Whether s holds an ASCII control character (0x00 to 0x1f, or DEL): no host name or address
// may. Space and bytes from 0x80 up are not control characters.
bool hasControlCharacter(std::string_view s);

// host ":" port, the host in square brackets when it holds a ':' (an IPv6 literal).
std::string joinHostPort(std::string_view host, std::string_view port);

// Why a host:port text does not split.
enum class HostPortFault {
  none,
  missingPort,             // no ':' for a port, or a bracketed host not followed by ':'
  missingCloseBracket,     // '[' opens the host and no ']' closes it
  tooManyColons,           // a colon in an unbracketed host, or more than one after ']'
  unexpectedOpenBracket,   // a '[' anywhere but at the start (strict rules only)
  unexpectedCloseBracket,  // a ']' anywhere but closing a bracketed host (strict rules only)
};

// How strictly splitHostPort reads its text.
enum class HostPortRules {
  // The host is the text up to the last ':', or between a leading '[' and the first ']', which a
  // ':' must follow directly; an unbracketed host may hold no ':'. Nothing else is checked: the
  // port is everything behind that colon, whatever it holds, and stray brackets stay in the
  // host, for callers that validate host and port afterwards.
  lenient,
  // As lenient, and besides: the port holds no ':' after a bracketed host, and no '[' or ']' may
  // appear but the pair around the host (the usual rules for a dial address).
  strict,
};

struct HostPort {
  std::string_view host;  // without its brackets
  std::string_view port;  // not looked at: may be empty or not a number
  HostPortFault fault = HostPortFault::none;  // host and port are empty unless none
};

// Splits host:port (the host in square brackets when it holds a ':').
HostPort splitHostPort(std::string_view address, HostPortRules rules);

// A Host header's host with an optional port: the port follows the last ':' unless that colon lies
// inside an IPv6 literal's brackets. The host is kept as written, brackets included.
struct HostOptionalPort {
  std::string_view host;
  std::string_view port;  // empty when hasPort is false; may be empty when it is true ("h:")
  bool hasPort = false;
};
HostOptionalPort splitOptionalPort(std::string_view value);

}  // namespace tamsio::core
