/*
 * Runs the client side of a SOCKS opening as a state machine that does no I/O of its own. start()
 * builds the first message, and each resume() checks what the last step brought and returns the
 * next one, with state_ naming the step whose outcome is awaited. The in-turn and the pipelined
 * path part in start() and meet again at the reply's head. Failure and success both end in
 * finish(), after which start() and resume() only hand back a done step.
 */
#include "upstream/node_exchange.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace tamsio::upstream {

namespace asio = boost::asio;

std::optional<asio::ip::address> parseIp(std::string_view host) {
  // make_address would accept a zone, but the 16 address bytes of a request have no room for one,
  // so such a host has to travel as a name.
  if (host.empty() || host.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) {
    return std::nullopt;
  }
  return ip;
}

NodeExchange::NodeExchange(const NodeSettings& settings, std::string host, int port, bool pipelined)
    : version_(settings.version),
      cmd_(settings.command.Value),
      offerAuth_(!settings.methods.empty() && (settings.customAuth || settings.credentials)),
      customAuth_(settings.customAuth && !settings.credentials),
      credentials_(settings.credentials ? &*settings.credentials : nullptr),
      host_(std::move(host)),
      port_(port) {
  // The greeting carries the method count in one byte, so 256 methods would go out as 0. Finishing
  // here makes start() return a done step, and the caller finds the cause in failed().
  if (offerAuth_ && settings.methods.size() > 255) {
    state_ = State::finished;
    err_ = failure(SocksErrc::tooManyAuthMethods);
    return;
  }
  for (const AuthMethod m : settings.methods) {
    methods_.push_back(static_cast<std::uint8_t>(m.Value));
  }
  // Only what the in-turn exchange would send, known before the node's first answer: the
  // credentials' sub-negotiation for the user name/password method this exchange answers itself.
  if (pipelined && offerAuth_ && !customAuth_ && credentials_) {
    const std::string& user = credentials_->Username;
    const std::string& password = credentials_->Password;
    const bool offersPassword = std::find(methods_.begin(), methods_.end(),
                                          static_cast<std::uint8_t>(AuthMethodUsernamePassword.Value)) != methods_.end();
    // These limits mirror the checks in appendAuth() and appendRequest(), which is why start() can
    // ignore their results; change them together. Falling short here is no error: the exchange
    // runs in turn and reports the problem only if it reaches that message.
    pipelined_ = offersPassword && !user.empty() && user.size() <= 255 && !password.empty() && password.size() <= 255 &&
                 (parseIp(host_) || host_.size() <= 255);
  }
}

NodeStep NodeExchange::write(State next) {
  state_ = next;
  NodeStep step;
  step.kind = NodeStep::Kind::write;
  // The step only views out_, so out_ must stay unchanged until the caller resumes.
  step.bytes = out_;
  return step;
}

NodeStep NodeExchange::read(State next, std::size_t n) {
  state_ = next;
  NodeStep step;
  step.kind = NodeStep::Kind::read;
  step.count = n;
  return step;
}

NodeStep NodeExchange::finish(Cause err) {
  state_ = State::finished;
  err_ = std::move(err);
  return NodeStep{};
}

NodeStep NodeExchange::start() {
  if (state_ == State::finished) {
    return NodeStep{};
  }
  out_.clear();
  out_.push_back(version_);
  if (!offerAuth_) {
    out_.push_back(1);
    out_.push_back(static_cast<std::uint8_t>(AuthMethodNotRequired.Value));
  } else {
    out_.push_back(static_cast<std::uint8_t>(methods_.size()));
    out_.insert(out_.end(), methods_.begin(), methods_.end());
  }
  // With version byte 6, methods 0 and 2, user "ab", password "c" and an IPv4 target, this one
  // write holds 6 2 0 2, then 1 2 a b 1 c, then a 10-byte request: 20 bytes in all.
  if (pipelined_) {
    appendAuth();
    appendRequest();
    return write(State::pipelinedWrite);
  }
  return write(State::greeting);
}

// Each field goes out behind a one-byte length, hence the limit of 255. On false the exchange is
// already finished, so the caller just returns a default step, whose kind is done.
bool NodeExchange::appendAuth() {
  const std::string& user = credentials_->Username;
  const std::string& password = credentials_->Password;
  if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255) {
    finish(failure(SocksErrc::invalidUsernamePassword));
    return false;
  }
  out_.push_back(authUsernamePasswordVersion);
  out_.push_back(static_cast<std::uint8_t>(user.size()));
  out_.insert(out_.end(), user.begin(), user.end());
  out_.push_back(static_cast<std::uint8_t>(password.size()));
  out_.insert(out_.end(), password.begin(), password.end());
  return true;
}

NodeStep NodeExchange::sendRequest() {
  out_.clear();
  if (!appendRequest()) {
    return NodeStep{};
  }
  return write(State::request);
}

bool NodeExchange::appendRequest() {
  out_.push_back(version_);
  out_.push_back(static_cast<std::uint8_t>(cmd_));
  out_.push_back(0);
  if (auto ip = parseIp(host_)) {
    if (ip->is_v6() && ip->to_v6().is_v4_mapped()) {
      ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
    }
    if (ip->is_v4()) {
      const auto bytes = ip->to_v4().to_bytes();
      out_.push_back(AddrTypeIPv4);
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    } else {
      const auto bytes = ip->to_v6().to_bytes();
      out_.push_back(AddrTypeIPv6);
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
  } else {
    if (host_.size() > 255) {
      finish(failure(SocksErrc::fqdnTooLong));
      return false;
    }
    out_.push_back(AddrTypeFQDN);
    out_.push_back(static_cast<std::uint8_t>(host_.size()));
    out_.insert(out_.end(), host_.begin(), host_.end());
  }
  // High byte first: port 8080 is 0x1f90 and leaves as 31, 144.
  out_.push_back(static_cast<std::uint8_t>(port_ >> 8));
  out_.push_back(static_cast<std::uint8_t>(port_ & 0xff));
  return true;
}

NodeStep NodeExchange::resume(const Cause& err, std::span<const std::uint8_t> got) {
  if (state_ == State::finished) {
    return NodeStep{};
  }
  // This must come before the switch: a failed read brings no bytes, and the cases below index got
  // unchecked, relying on the caller to deliver exactly the count asked for.
  if (err) {
    return finish(err);
  }
  // A state stands for the step just completed: in greeting, the greeting has been written and its
  // answer is to be read next.
  switch (state_) {
    case State::greeting:
      return read(State::selection, 2);

    case State::selection: {
      if (got[0] != version_) {
        return finish(failure(SocksErrc::unexpectedVersion, std::to_string(got[0])));
      }
      if (got[1] == AuthMethodNoAcceptableMethods.Value) {
        return finish(failure(SocksErrc::noAcceptableAuthMethods));
      }
      const int method = got[1];
      // Tested before the method is looked at, so the caller's own authentication runs even when
      // the node chose method 0.
      if (customAuth_) {
        state_ = State::customAuth;
        NodeStep step;
        step.kind = NodeStep::Kind::authenticate;
        step.method = method;
        return step;
      }
      if (!credentials_ || method == AuthMethodNotRequired.Value) {
        return sendRequest();
      }
      if (method != AuthMethodUsernamePassword.Value) {
        return finish(failure(SocksErrc::unsupportedAuthMethod, std::to_string(method)));
      }
      out_.clear();
      if (!appendAuth()) {
        return NodeStep{};
      }
      return write(State::authWrite);
    }

    case State::pipelinedWrite:
      return read(State::pipelinedSelection, 2);

    case State::pipelinedSelection: {
      if (got[0] != version_) {
        return finish(failure(SocksErrc::unexpectedVersion, std::to_string(got[0])));
      }
      if (got[1] == AuthMethodNoAcceptableMethods.Value) {
        return finish(failure(SocksErrc::noAcceptableAuthMethods));
      }
      if (got[1] == AuthMethodNotRequired.Value) {
        // The node takes the credentials already sent for the request.
        turnOnly_ = true;
        // The cause has the same code as for any other unexpected method, so turnOnly_ is what
        // tells the caller that an in-turn attempt can help.
        return finish(failure(SocksErrc::unsupportedAuthMethod, std::to_string(got[1])));
      }
      if (got[1] != AuthMethodUsernamePassword.Value) {
        return finish(failure(SocksErrc::unsupportedAuthMethod, std::to_string(got[1])));
      }
      NodeStep step = read(State::pipelinedAuthRead, 2);
      step.afterPipelinedGreeting = true;
      return step;
    }

    case State::pipelinedAuthRead:
      if (got[0] != authUsernamePasswordVersion) {
        return finish(failure(SocksErrc::invalidAuthVersion));
      }
      if (got[1] != authStatusSucceeded) {
        return finish(failure(SocksErrc::authenticationFailed));
      }
      // The request left with the greeting, so the reply comes next; authRead, by contrast, still
      // has to send it.
      return read(State::replyHead, 4);

    case State::authWrite:
      return read(State::authRead, 2);

    case State::authRead:
      if (got[0] != authUsernamePasswordVersion) {
        return finish(failure(SocksErrc::invalidAuthVersion));
      }
      if (got[1] != authStatusSucceeded) {
        return finish(failure(SocksErrc::authenticationFailed));
      }
      return sendRequest();

    case State::customAuth:
      return sendRequest();

    case State::request:
      return read(State::replyHead, 4);

    case State::replyHead:
      if (got[0] != version_) {
        return finish(failure(SocksErrc::unexpectedVersion, std::to_string(got[0])));
      }
      if (got[1] != StatusSucceeded.Value) {
        // reply_ is set only here, so it stays empty when the exchange fails for another reason.
        // The rest of the node's reply is left unread.
        reply_ = got[1];
        return finish(failure(SocksErrc::replyFailure, Reply{got[1]}.String()));
      }
      if (got[2] != 0) {
        return finish(failure(SocksErrc::nonZeroReserved));
      }
      atyp_ = got[3];
      // The head's last byte decides how much follows: 4 + 2 bytes for IPv4, 16 + 2 for IPv6, and
      // for a name first its length byte. Exact counts matter, because whatever comes after the
      // reply belongs to the tunnelled connection and must stay in the socket.
      switch (atyp_) {
        case AddrTypeIPv4: return read(State::replyRest, 4 + 2);
        case AddrTypeIPv6: return read(State::replyRest, 16 + 2);
        case AddrTypeFQDN: return read(State::replyName, 1);
        default: return finish(failure(SocksErrc::unknownAddressType, std::to_string(atyp_)));
      }

    case State::replyName:
      // A length byte of 9 asks for 11 bytes, the name and the port; a length of 0 still reads the
      // port.
      return read(State::replyRest, std::size_t{got[0]} + 2);

    case State::replyRest: {
      Addr bound;
      const std::size_t rest = got.size();
      if (atyp_ == AddrTypeIPv4) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy_n(got.begin(), bytes.size(), bytes.begin());
        bound.IP = asio::ip::make_address_v4(bytes);
      } else if (atyp_ == AddrTypeIPv6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy_n(got.begin(), bytes.size(), bytes.begin());
        bound.IP = asio::ip::make_address_v6(bytes);
      } else {
        bound.Name.assign(got.begin(), got.end() - 2);
      }
      // The port is the last two bytes whatever the address type: 31, 144 gives 31 * 256 + 144 =
      // 8080.
      bound.Port = (int{got[rest - 2]} << 8) | int{got[rest - 1]};
      bound_ = std::move(bound);
      return finish(Cause{});
    }

    // Already turned away at the top; listed so that the switch covers each state.
    case State::finished:
      break;
  }
  return NodeStep{};
}

}  // namespace tamsio::upstream
