// Failure causes of the upstream SOCKS exchange. A cause is the system's failure shape (an error
// code to branch on and the exact text that proxy clients are shown); OpError composes a cause
// with the operation and the two addresses into the one error value that every dial returns.
#pragma once

#include "core/failure.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tamsio::upstream {

// The exchange's own failures. The category's messages are the fixed part of each text; a cause
// built with failure() may append a detail such as a byte value.
enum class SocksErrc {
  networkNotImplemented = 1,   // "network not implemented"
  commandNotImplemented,       // "command not implemented"
  nilContext,                  // "nil context"
  badAddress,                  // host:port splitting or port conversion; the text says which
  portOutOfRange,              // "port number out of range " + port text
  tooManyAuthMethods,          // "too many authentication methods"
  unexpectedVersion,           // "unexpected protocol version " + byte
  noAcceptableAuthMethods,     // "no acceptable authentication methods"
  unsupportedAuthMethod,       // "unsupported authentication method " + method
  invalidUsernamePassword,     // "invalid username/password"
  invalidAuthVersion,          // "invalid username/password version"
  authenticationFailed,        // "username/password authentication failed"
  fqdnTooLong,                 // "FQDN too long"
  replyFailure,                // "unknown error " + reply text
  nonZeroReserved,             // "non-zero reserved field"
  unknownAddressType,          // "unknown address type " + type
  contextCanceled,             // "context canceled"
  deadlineExceeded,            // "context deadline exceeded"
  dialFailure,                 // transport could not be opened; the text carries the details
};

const boost::system::error_category& socksCategory();
boost::system::error_code make_error_code(SocksErrc e);

// Why one step failed. Empty (no code) means success; a network event keeps its own code.
using Cause = core::Failure;

// A cause of the exchange's own kind: the category's text followed directly by detail.
Cause failure(SocksErrc e, std::string_view detail = {});

// A SOCKS address: a name or an IP, and a port. Exactly one of Name and IP is in use.
struct Addr {
  std::string Name;
  std::optional<boost::asio::ip::address> IP;
  int Port = 0;

  std::string Network() const { return "socks"; }
  // host:port, the host in square brackets when it holds a colon; an IP as core::ipText writes it,
  // so an IPv4-mapped IPv6 address reads as the IPv4 address it is.
  std::string String() const;
};

// "<nil>" for an absent address, else a.String().
std::string String(const std::optional<Addr>& a);

// A failed network operation: "<Op> <Net> <Source>-><Address>: <cause>", parts left out when
// absent (see Error()).
struct OpError {
  std::string Op;
  std::string Net;
  std::optional<Addr> Source;
  std::optional<Addr> Address;
  Cause Err;
  // The node's reply code when it answered the request with a failure.
  std::optional<std::uint8_t> NodeReply;

  std::string Error() const;
};

}  // namespace tamsio::upstream

template <>
struct boost::system::is_error_code_enum<tamsio::upstream::SocksErrc> : std::true_type {};
