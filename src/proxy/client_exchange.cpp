#include "proxy/client_exchange.hpp"

#include "core/failure.hpp"
#include "core/net_error.hpp"
#include "core/text.hpp"
#include "proxy/client_kind.hpp"
#include "proxy/head_rewrite.hpp"
#include "proxy/http_request.hpp"
#include "proxy/proxy_error.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace tamsio::proxy {

namespace {

namespace asio = boost::asio;

constexpr std::string_view noAuthentication("\x05\x00", 2);
constexpr std::string_view noAcceptableMethod("\x05\xff", 2);

// SOCKS5 reply codes a client is refused with.
constexpr std::uint8_t generalFailure = 1;
constexpr std::uint8_t ttlExpired = 6;
constexpr std::uint8_t commandNotSupported = 7;
constexpr std::uint8_t addressTypeNotSupported = 8;

// Whether a client that has not told its protocol yet began a SOCKS5 greeting.
bool startsSocks5Greeting(std::span<const std::uint8_t> in) { return !in.empty() && in[0] == 5; }

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

ClientStep ClientExchange::refuse(OpeningCause cause, std::string text, std::uint8_t socksReply, bool silent) {
  state_ = State::finished;
  refusal_ = Refusal{cause, std::move(text), socksReply, silent};
  return ClientStep{ClientStep::Kind::refuse};
}

ClientStep ClientExchange::write(std::string_view bytes, State next) {
  state_ = next;
  ClientStep step{ClientStep::Kind::write};
  step.bytes = bytes;
  return step;
}

ClientStep ClientExchange::done(std::size_t consumed) {
  state_ = State::finished;
  request_.consumed = consumed;
  return ClientStep{ClientStep::Kind::done};
}

ClientStep ClientExchange::resume(std::span<const std::uint8_t> in, boost::system::error_code ec) {
  switch (state_) {
    case State::front:
      return front(in, ec);
    case State::greetingReplied:
      // The method reply's outcome is not looked at: a failure shows at the next read.
      state_ = State::request;
      return socksRequest(in, {});
    case State::request:
      return socksRequest(in, ec);
    case State::noMethodReplied:
      return refuse(OpeningCause::unsupportedProtocol, "no acceptable authentication methods", generalFailure, true);
    case State::head:
      return httpHead(in, ec);
    case State::finished:
      break;
  }
  return ClientStep{ClientStep::Kind::refuse};
}

Refusal ClientExchange::lateRefusal(std::span<const std::uint8_t> in) const {
  Refusal late{OpeningCause::deadline, "Unsupported protocol", ttlExpired};
  if (state_ == State::front && startsSocks5Greeting(in)) {
    late.silent = true;  // a greeting cut short: no SOCKS5 message answers it, and HTTP text is none
  } else if (state_ == State::noMethodReplied) {
    late.silent = true;  // its greeting was refused already
  } else if (request_.protocol != ClientProtocol::socks5 && IsHTTP(in)) {
    late.text = "http.NewHTTPRequest:" + core::failure(ProxyErrc::headTimeout).Text;
  }
  return late;
}

ClientStep ClientExchange::front(std::span<const std::uint8_t> in, boost::system::error_code ec) {
  switch (sniffClient(in)) {
    case ClientKind::NeedMore:
      if (!ec) {
        return ClientStep{ClientStep::Kind::read, in.size() + 1};
      }
      // A client that leaves without a byte (a port scan, a health check) is let go at once; one
      // that only stopped sending after a few bytes may still read the answer.
      if (in.empty() || ec != asio::error::eof) {
        return refuse(OpeningCause::clientLeft, {}, generalFailure, true);
      }
      if (startsSocks5Greeting(in)) {
        // No SOCKS5 message answers half a greeting, and HTTP text is no answer to a SOCKS5 client.
        return refuse(OpeningCause::clientLeft,
                      "NewRequest:" + core::failure(ProxyErrc::socksRead, core::errorText(ec)).Text, generalFailure,
                      true);
      }
      return refuse(OpeningCause::unsupportedProtocol, "Unsupported protocol");
    case ClientKind::Unsupported:
      return refuse(OpeningCause::unsupportedProtocol, "Unsupported protocol");
    case ClientKind::Socks5: {
      request_.protocol = ClientProtocol::socks5;
      greetingLength_ = greetingLength(in);
      const auto methods = in.subspan(2, greetingLength_ - 2);
      if (std::find(methods.begin(), methods.end(), std::uint8_t{0}) == methods.end()) {
        return write(noAcceptableMethod, State::noMethodReplied);
      }
      return write(noAuthentication, State::greetingReplied);
    }
    case ClientKind::Http:
      state_ = State::head;
      return httpHead(in, ec);
  }
  return refuse(OpeningCause::unsupportedProtocol, "Unsupported protocol");
}

ClientStep ClientExchange::socksRequest(std::span<const std::uint8_t> in, boost::system::error_code ec) {
  const auto body = in.subspan(greetingLength_);
  const std::size_t need = requestLength(body);
  if (body.size() < need) {
    if (ec) {
      return refuse(OpeningCause::clientLeft,
                    "NewRequest:" + core::failure(ProxyErrc::socksRead, core::errorText(ec)).Text);
    }
    return ClientStep{ClientStep::Kind::read, greetingLength_ + need};
  }
  auto [request, err] = parseRequest(body.first(need));
  if (err) {
    return refuse(OpeningCause::badRequest, "NewRequest:" + err.Text);
  }
  switch (request.cmd) {
    case 1:
      break;
    case 2:
      return refuse(OpeningCause::unsupportedProtocol, "CMD_BIND_ERROR:", commandNotSupported);
    case 3:
      return refuse(OpeningCause::unsupportedProtocol, "CMD_ASSOCIATE_ERROR", commandNotSupported);
    default:
      return refuse(OpeningCause::unsupportedProtocol, "CMD_UNSUPPORTED:" + std::to_string(request.cmd),
                    commandNotSupported);
  }
  if (request.addressType != 1 && request.addressType != 3 && request.addressType != 4) {
    return refuse(OpeningCause::badRequest, "NewRequest:address type not supported", addressTypeNotSupported);
  }
  if (request.dstHost.empty()) {
    return refuse(OpeningCause::badRequest, "NewRequest:empty domain name");
  }
  if (core::hasControlCharacter(request.dstHost)) {
    return refuse(OpeningCause::badRequest, "NewRequest:invalid control character in domain name");
  }
  request_.address = std::move(request.dstAddr);
  return done(greetingLength_ + need);
}

ClientStep ClientExchange::httpHead(std::span<const std::uint8_t> in, boost::system::error_code ec) {
  const std::string_view seen = asText(in);
  const std::size_t end = headEnd(seen, searchFrom_);
  if (end == std::string_view::npos || end > headLimit_) {
    if (end != std::string_view::npos || in.size() > headLimit_) {
      return refuse(OpeningCause::badRequest,
                    "http.NewHTTPRequest:" +
                        core::failure(ProxyErrc::headTooLarge, std::to_string(headLimit_) + " bytes").Text);
    }
    if (ec) {
      // A head cut short by the client's end cannot be answered: it has stopped talking HTTP.
      const core::Failure why = ec == asio::error::eof ? core::failure(ProxyErrc::headEof)
                                                       : core::failure(ProxyErrc::headRead, core::errorText(ec));
      return refuse(OpeningCause::clientLeft, "http.NewHTTPRequest:" + why.Text, generalFailure, true);
    }
    searchFrom_ = headSearchResume(in.size());
    return ClientStep{ClientStep::Kind::read, in.size() + 1};
  }

  HttpParseResult parsed = ParseHTTPRequest(seen.substr(0, end));
  if (!parsed.req.Method.empty()) {
    request_.protocol = parsed.req.IsHTTPS() ? ClientProtocol::httpConnect : ClientProtocol::httpPlain;
  }
  if (parsed.err) {
    // A head without a request line of two words is not answered: the client is not speaking
    // to a proxy in a way a reply could help.
    return refuse(OpeningCause::badRequest, "http.NewHTTPRequest:" + parsed.err.Text, generalFailure,
                  parsed.closeConnection);
  }
  // A proxy client names its target in absolute form. A request in origin form that carries
  // Origin or Sec-Fetch-Site is a browser talking to the port as if it were a web server: a page
  // that rebound its own name to 127.0.0.1 would have the line fetch whatever that name is at the
  // exit node, and read the answer.
  if (!parsed.req.IsHTTPS() && parsed.req.hostOrURL.starts_with('/') &&
      (parsed.req.hasHeader("origin") || parsed.req.hasHeader("sec-fetch-site"))) {
    return refuse(OpeningCause::webPage, "Requests from web pages are refused: a proxy client sends an absolute URL");
  }
  if (!parsed.req.IsHTTPS()) {
    request_.forwardHead = ForwardHead(parsed.req);
  }
  request_.address = std::move(parsed.req.Host);
  return done(end);
}

}  // namespace tamsio::proxy
