// The exchange with an upstream node as steps without a socket: greeting, method selection,
// user name/password sub-negotiation, request and reply (RFC 1928/1929 framing, with the
// settings' version byte). The caller owns the connection: it starts the exchange, does what each
// step asks (write these bytes, read exactly n bytes, run its own authentication) and
// resumes the exchange with the outcome, until it is done. Tests drive it with scripted bytes.
#pragma once

#include "upstream/socks_error.hpp"
#include "upstream/socks_terms.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamsio::upstream {

// A host as the node reads it: an IP address only in plain dotted or colon form (a zone, "%eth0",
// makes it a name).
std::optional<boost::asio::ip::address> parseIp(std::string_view host);

// What the exchange needs next.
struct NodeStep {
  enum class Kind {
    write,         // write `bytes` whole, then resume with the write's error
    read,          // read exactly `count` bytes, then resume with them (or the read's error)
    authenticate,  // run the caller's own sub-negotiation for `method`, then resume with its cause
    done,          // finished: see failed(), reply() and bound()
  };
  Kind kind = Kind::done;
  std::span<const std::uint8_t> bytes;  // write: valid until the next resume
  std::size_t count = 0;                // read
  int method = 0;                       // authenticate
  // read: the node has answered the greeting of a pipelined opening and this is the answer to
  // what came behind it. A node that reads a message per segment never gives it: the caller
  // bounds this read and, when the node stays silent, gives the opening up as in turnOnly().
  bool afterPipelinedGreeting = false;
};

struct NodeCredentials {
  std::string Username;
  std::string Password;
  friend bool operator==(const NodeCredentials&, const NodeCredentials&) = default;
};

// What an exchange sends a node, whatever the target: plain values, built once and shared by
// every exchange they serve.
struct NodeSettings {
  std::uint8_t version = Version5;  // of greeting, selection, request and reply
  Command command = CmdConnect;
  // Offered in the greeting when credentials are set or customAuth is; otherwise the greeting
  // offers method 0 alone.
  std::vector<AuthMethod> methods;
  // With credentials, method 2 is answered by the exchange itself.
  std::optional<NodeCredentials> credentials;
  // Without credentials: an `authenticate` step hands the method the node chose to the caller.
  bool customAuth = false;
  friend bool operator==(const NodeSettings&, const NodeSettings&) = default;
};

class NodeExchange {
 public:
  using Credentials = NodeCredentials;
  // For a connection to host:port through the node; the caller keeps settings for the
  // exchange's life (their credentials are borrowed). pipelined: send greeting, user
  // name/password and request in one write, when the exchange can know them all up front
  // (credentials given, the request encodable); otherwise in turn.
  NodeExchange(const NodeSettings& settings, std::string host, int port, bool pipelined = false);

  // The first step.
  NodeStep start();
  // The next step, given what the last one gave: the bytes of a read, or the error of a read,
  // write or authentication (a read that failed gives no bytes).
  NodeStep resume(const Cause& err, std::span<const std::uint8_t> got = {});

  // Once done: the failure (empty on success), the node's reply code when it answered the
  // request with one other than success, and the address it reports as bound on success.
  const Cause& failed() const { return err_; }
  std::optional<std::uint8_t> reply() const { return reply_; }
  const std::optional<Addr>& bound() const { return bound_; }
  // Whether the greeting, user name/password and request leave in one write.
  bool pipelined() const { return pipelined_; }
  // Once done: the pipelined opening cannot go on because the node chose to skip authentication,
  // so it reads the credentials as the request. The node wants the exchange in turn.
  bool turnOnly() const { return turnOnly_; }

 private:
  enum class State {
    greeting, selection, authWrite, authRead, customAuth, request, replyHead, replyName, replyRest,
    pipelinedWrite, pipelinedSelection, pipelinedAuthRead, finished
  };

  NodeStep write(State next);
  NodeStep read(State next, std::size_t n);
  NodeStep finish(Cause err);
  NodeStep sendRequest();
  // Appends the messages to out_; false (with the exchange finished) when they cannot be made.
  bool appendAuth();
  bool appendRequest();

  std::uint8_t version_;
  int cmd_;
  bool offerAuth_;
  std::vector<std::uint8_t> methods_;
  bool customAuth_;
  const Credentials* credentials_;
  std::string host_;
  int port_;
  bool pipelined_ = false;
  bool turnOnly_ = false;

  State state_ = State::greeting;
  std::vector<std::uint8_t> out_;
  std::uint8_t atyp_ = 0;
  Cause err_;
  std::optional<std::uint8_t> reply_;
  std::optional<Addr> bound_;
};

}  // namespace tamsio::upstream
