/*
 * Gives the exchange's failures their wording. A SocksErrc becomes an error code in a category of
 * its own, failure() joins the category's text with a detail into a Cause, and OpError::Error()
 * puts the operation and addresses in front of that cause's text.
 */
#include "upstream/socks_error.hpp"

#include "core/ip_text.hpp"
#include "core/text.hpp"

namespace tamsio::upstream {

namespace {

class SocksCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tamsio.socks"; }

  std::string message(int value) const override {
    // Texts that end in a space are meant to be followed by a detail: unexpectedVersion with
    // detail "4" reads "unexpected protocol version 4". There is no default label, so values
    // outside the enum drop to the numbered text below.
    switch (static_cast<SocksErrc>(value)) {
      case SocksErrc::networkNotImplemented: return "network not implemented";
      case SocksErrc::commandNotImplemented: return "command not implemented";
      case SocksErrc::nilContext: return "nil context";
      case SocksErrc::badAddress: return "bad address";
      case SocksErrc::portOutOfRange: return "port number out of range ";
      case SocksErrc::tooManyAuthMethods: return "too many authentication methods";
      case SocksErrc::unexpectedVersion: return "unexpected protocol version ";
      case SocksErrc::noAcceptableAuthMethods: return "no acceptable authentication methods";
      case SocksErrc::unsupportedAuthMethod: return "unsupported authentication method ";
      case SocksErrc::invalidUsernamePassword: return "invalid username/password";
      case SocksErrc::invalidAuthVersion: return "invalid username/password version";
      case SocksErrc::authenticationFailed: return "username/password authentication failed";
      case SocksErrc::fqdnTooLong: return "FQDN too long";
      case SocksErrc::replyFailure: return "unknown error ";
      case SocksErrc::nonZeroReserved: return "non-zero reserved field";
      case SocksErrc::unknownAddressType: return "unknown address type ";
      case SocksErrc::contextCanceled: return "context canceled";
      case SocksErrc::deadlineExceeded: return "context deadline exceeded";
      case SocksErrc::dialFailure: return "dial failed";
    }
    return "socks error " + std::to_string(value);
  }
};

}  // namespace

const boost::system::error_category& socksCategory() {
  // Boost tells categories without an id apart by address, so every code has to refer to this one
  // instance; a second one would make equal values compare unequal.
  static const SocksCategory category;
  return category;
}

boost::system::error_code make_error_code(SocksErrc e) { return {static_cast<int>(e), socksCategory()}; }

Cause failure(SocksErrc e, std::string_view detail) { return core::failure(make_error_code(e), detail); }

std::string Addr::String() const {
  // IP wins when it is set, and Name is then ignored.
  return core::joinHostPort(IP ? core::ipText(*IP) : Name, std::to_string(Port));
}

std::string String(const std::optional<Addr>& a) { return a ? a->String() : "<nil>"; }

std::string OpError::Error() const {
  std::string s = Op;
  if (!Net.empty()) {
    s += ' ';
    s += Net;
  }
  if (Source) {
    s += ' ';
    s += Source->String();
  }
  if (Address) {
    s += Source ? "->" : " ";
    s += Address->String();
  }
  s += ": ";
  s += Err.Text;
  return s;
}

}  // namespace tamsio::upstream
