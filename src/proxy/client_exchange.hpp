// The local exchange with a proxy port's client as steps without a socket: tell SOCKS5 from HTTP
// by the first bytes, then run the SOCKS5 greeting and request, or read the HTTP request head
// whole and parse it. The runner (port_connection.hpp) owns the socket and the bytes read: it hands the
// exchange every byte the client has sent so far and does what the step asks, until the exchange
// is done (the client asked for a target) or refuses. Success replies (SOCKS5 success, CONNECT's
// 200) are not the exchange's: they wait until the tunnel is really there.
#pragma once

#include "proxy/opening_outcome.hpp"
#include "proxy/socks5_request.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamsio::proxy {

// Why an opening ends without a tunnel, and how the client hears of it.
struct Refusal {
  OpeningCause cause = OpeningCause::badRequest;
  std::string text;            // an HTTP client's error reply text (also what the outcome keeps)
  std::uint8_t socksReply = 1;  // the reply code a SOCKS5 client gets
  bool silent = false;         // close without a word
};

// What the client asked for once the exchange is done.
struct ClientRequest {
  ClientProtocol protocol = ClientProtocol::unknown;
  std::string address;  // host:port, the host in square brackets when it holds a ':'
  // A plain request's head as it goes to the target (the body bytes that came with it are not
  // here: they are behind `consumed` in the runner's bytes).
  std::string forwardHead;
  std::size_t consumed = 0;  // bytes of the client's input that the exchange used
};

struct ClientStep {
  enum class Kind {
    read,    // resume once the input holds at least `want` bytes, or with the read's error
    write,   // write `bytes` to the client, then resume (with the write's error)
    done,    // request() holds what the client asked for
    refuse,  // refusal() says why; the runner answers and closes
  };
  Kind kind = Kind::read;
  std::size_t want = 0;
  std::string_view bytes;
};

class ClientExchange {
 public:
  // headLimit: the longest HTTP request head taken.
  explicit ClientExchange(std::size_t headLimit) : headLimit_(headLimit) {}

  // The next step, given every byte the client has sent so far (consumed or not) and the error of
  // the last read or write, if it failed. The first call has no bytes and no error.
  ClientStep resume(std::span<const std::uint8_t> in, boost::system::error_code ec = {});

  // What the client spoke, as far as it is known.
  ClientProtocol protocol() const { return request_.protocol; }
  // Only after a done step.
  const ClientRequest& request() const { return request_; }
  ClientRequest& request() { return request_; }
  // Only after a refuse step.
  const Refusal& refusal() const { return refusal_; }

  // How the client is refused when the opening's deadline passes before the exchange is done or
  // refuses, given every byte the client has sent: a SOCKS5 client with reply 06 once its greeting
  // is whole, and without a word while the greeting is still coming (no SOCKS5 message answers
  // half a greeting); an HTTP client with the head's time-out; any other with "Unsupported
  // protocol".
  Refusal lateRefusal(std::span<const std::uint8_t> in) const;

 private:
  enum class State { front, greetingReplied, request, noMethodReplied, head, finished };

  ClientStep front(std::span<const std::uint8_t> in, boost::system::error_code ec);
  ClientStep socksRequest(std::span<const std::uint8_t> in, boost::system::error_code ec);
  ClientStep httpHead(std::span<const std::uint8_t> in, boost::system::error_code ec);
  ClientStep refuse(OpeningCause cause, std::string text, std::uint8_t socksReply = 1, bool silent = false);
  ClientStep write(std::string_view bytes, State next);
  ClientStep done(std::size_t consumed);

  std::size_t headLimit_;
  State state_ = State::front;
  std::size_t greetingLength_ = 0;
  std::size_t searchFrom_ = 0;
  ClientRequest request_;
  Refusal refusal_;
};

}  // namespace tamsio::proxy
