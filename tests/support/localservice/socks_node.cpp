/*
 * Plays the server side of a SOCKS exchange for one accepted client: it agrees on a method, checks
 * credentials, reads the request, dials the target and then copies bytes both ways.
 * ServeNodeClient runs these steps strictly in order over one reused buffer and adds one event to
 * the state's node log as soon as the outcome is known. A successful exchange also registers the
 * tunnel's exit address under the local port of the target connection while the two pump
 * coroutines run. Socket errors come back as values in tuples, so a failed read ends the coroutine
 * early without an exception.
 */
#include "localservice/socks_node.hpp"

#include "core/await.hpp"
#include "localservice/accounts.hpp"
#include "localservice/options.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tamsio::support {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using core::useTuple;

// These numbers go on the wire as they are and match what SOCKS clients send, so they must not be
// renumbered.
constexpr std::uint8_t MethodNoAuth = 0x00;
constexpr std::uint8_t MethodUserPass = 0x02;
// Sent in place of a chosen method to say that none of the offered ones will do; the node then
// ends the exchange.
constexpr std::uint8_t MethodNone = 0xFF;

// The values are the REP byte of the reply, hence the gaps: only the codes this node sends are
// listed.
enum ReplyCode : std::uint8_t {
  Succeeded = 0,
  GeneralFailure = 1,
  HostUnreachable = 4,
  ConnectionRefused = 5,
  CommandNotSupported = 7,
  AddressTypeNotSupported = 8,
};

// Bounds the node's own dial of the target, so a black-holed target gives a reply instead of a
// hang; the client's side of the exchange has no deadline, as the real nodes have none.
constexpr std::chrono::seconds TargetConnectLimit{10};

// Per direction, and only while bytes flow: an idle tunnel holds no buffer.
constexpr std::size_t RelayBufferSize = 64 * 1024;

// Closing both sockets is how one pump stops the other: the other's pending operation then fails,
// and it calls this again. Errors are ignored because that second close finds the sockets closed
// already.
void closeBoth(tcp::socket& a, tcp::socket& b) {
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

// Copies one direction until end of stream or an error. The buffer exists only between a readable
// socket and the first short read, so the loop has two states: waiting without a buffer, and
// reading with one.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::unique_ptr<char[]> buffer;
  for (;;) {
    if (!buffer) {
      // End of stream and socket errors also end this wait; the read below then tells them apart
      // from data.
      auto [waitEc] = co_await from.async_wait(tcp::socket::wait_read, useTuple);
      if (waitEc) {
        closeBoth(from, to);
        co_return;
      }
      buffer = std::make_unique_for_overwrite<char[]>(RelayBufferSize);
    }
    auto [readEc, n] = co_await from.async_read_some(asio::buffer(buffer.get(), RelayBufferSize), useTuple);
    // Bytes are passed on before readEc is looked at, so data that arrives together with an error
    // is not lost.
    if (n > 0) {
      auto [writeEc, written] = co_await asio::async_write(to, asio::buffer(buffer.get(), n), useTuple);
      if (writeEc) {
        closeBoth(from, to);
        co_return;
      }
    }
    if (readEc == asio::error::eof) {
      // Half-close: the other direction goes on until its own end of stream.
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (readEc) {
      closeBoth(from, to);
      co_return;
    }
    // A short read suggests that the socket is drained, so the buffer goes and the loop waits
    // again. A full read of 65536 bytes keeps it and reads on at once, which saves an allocation
    // per block during bulk transfer.
    if (n < RelayBufferSize) {
      buffer.reset();
    }
  }
}

// Sorts a resolve or connect error into the few codes a client can tell apart. The timed_out that
// ServeNodeClient sets when its limit expires lands in HostUnreachable, as does a name that does
// not resolve.
std::uint8_t replyCodeFor(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused) {
    return ConnectionRefused;
  }
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
      ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::timed_out || ec == asio::error::operation_aborted) {
    return HostUnreachable;
  }
  return GeneralFailure;
}

// Derives the log's word from the reply code and not from the error, so the log and the client's
// reply cannot disagree.
std::string_view resultFor(std::uint8_t code) {
  switch (code) {
    case ConnectionRefused:
      return "refused";
    case HostUnreachable:
      return "unreachable";
    default:
      return "failed";
  }
}

// VER REP RSV ATYP BND.ADDR BND.PORT
std::vector<std::uint8_t> replyBytes(std::uint8_t version, std::uint8_t code, const tcp::endpoint& bound) {
  // The length follows from the address family: 10 bytes for IPv4 and 22 for IPv6. The version is
  // the node's own, so a v6 node's replies start with 6.
  std::vector<std::uint8_t> out{version, code, 0};
  if (bound.address().is_v6()) {
    out.push_back(4);
    auto bytes = bound.address().to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(1);
    auto bytes = bound.address().to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // The port goes high byte first: 1080 is 0x0438 and is sent as 0x04, 0x38.
  out.push_back(static_cast<std::uint8_t>(bound.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(bound.port() & 0xFF));
  return out;
}

// Stands in the reply when there is no bound address to report, because the address and port
// fields must be present even in a refusal.
const tcp::endpoint noAddress{asio::ip::address_v4::any(), 0};

// The kind decides how the name is looked up: a v6 node matches the long dynamic name, a v5 node
// the plain account name. The event gets its "account" field only on success, so a log entry
// without it means that no login was accepted.
bool credentialsValid(NodeKind kind, const std::string& user, const std::string& password,
                      json::object& event) {
  const Account* account = nullptr;
  switch (kind) {
    case NodeKind::Version6:
      account = MatchDynamicUserName(user);
      break;
    case NodeKind::Version5:
      account = FindAccountByUserName(user);
      break;
    case NodeKind::Version5Reject:
      return false;
  }
  if (account == nullptr || password != account->password) {
    return false;
  }
  event["account"] = account->userName;
  return true;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new kind lacks a name; the last return
// serves values outside the enum.
std::string_view NodeName(NodeKind kind) {
  switch (kind) {
    case NodeKind::Version6:
      return "v6";
    case NodeKind::Version5:
      return "v5";
    case NodeKind::Version5Reject:
      return "v5-reject";
  }
  return "?";
}

std::string ExitIpOfUserName(std::string_view user) {
  const auto last = user.rfind('-');
  // A hyphen at index 0 has nothing before it, and last - 1 would wrap round to npos and make the
  // second search cover the whole string.
  if (last == std::string_view::npos || last == 0) {
    return {};
  }
  const auto before = user.rfind('-', last - 1);
  if (before == std::string_view::npos) {
    return {};
  }
  return std::string(user.substr(before + 1, last - before - 1));
}

asio::awaitable<void> ServeNodeClient(tcp::socket client, NodeConfig config, ServiceState& state) {
  const std::uint8_t version = config.kind == NodeKind::Version6 ? 6 : 5;
  json::object event{{"node", NodeName(config.kind)}, {"user", ""},   {"password", ""},
                     {"target", ""},                  {"methods", json::array{}}};
  // Moves the event into the log, so it may run only once per client, and nothing may read the
  // event afterwards. Every path out of the coroutine calls it just before returning, except
  // success, which logs before the tunnel starts.
  auto finish = [&](std::string_view result) {
    event["result"] = result;
    state.nodeLog.add(std::move(event));
  };
  // Room for the longest message of the exchange: a sub-negotiation of 1 + 1 + 255 + 1 + 255 bytes.
  std::array<std::uint8_t, 520> buf{};

  // Greeting: VER NMETHODS METHODS...
  if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf, 2), useTuple); ec) {
    finish("closed");
    co_return;
  }
  if (buf[0] != version) {
    finish("bad-version");
    co_return;
  }
  const std::size_t methodCount = buf[1];
  // A count of 0 makes this an empty read that succeeds at once; no method is then offered and the
  // client gets MethodNone.
  if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf, methodCount), useTuple); ec) {
    finish("closed");
    co_return;
  }
  bool offersUserPass = false;
  bool offersNoAuth = false;
  auto& methods = event["methods"].as_array();
  for (std::size_t i = 0; i < methodCount; ++i) {
    methods.push_back(buf[i]);
    offersUserPass = offersUserPass || buf[i] == MethodUserPass;
    offersNoAuth = offersNoAuth || buf[i] == MethodNoAuth;
  }
  // User/password wins whenever it is offered, even where no authentication is allowed: methods 0
  // and 2 give 2. Method 0 alone is taken only with allowNoAuth, otherwise the answer is 0xFF.
  const std::uint8_t method = offersUserPass                        ? MethodUserPass
                              : (offersNoAuth && config.allowNoAuth) ? MethodNoAuth
                                                                     : MethodNone;
  buf[0] = version;
  buf[1] = method;
  co_await asio::async_write(client, asio::buffer(buf, 2), useTuple);
  if (method == MethodNone) {
    finish("no-acceptable-method");
    co_return;
  }

  if (method == MethodUserPass) {
    // VER ULEN UNAME PLEN PASSWD, version 1 whatever the node's own version.
    if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf, 2), useTuple); ec) {
      finish("closed");
      co_return;
    }
    if (buf[0] != 1) {
      finish("bad-auth-version");
      co_return;
    }
    const std::size_t userLength = buf[1];
    // The extra byte is PLEN, which follows the name directly and so ends up at buf[userLength].
    // Name and length must be copied out before the next read overwrites the buffer from its
    // start.
    if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf, userLength + 1), useTuple); ec) {
      finish("closed");
      co_return;
    }
    std::string user(buf.begin(), buf.begin() + userLength);
    const std::size_t passwordLength = buf[userLength];
    if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf, passwordLength), useTuple); ec) {
      event["user"] = user;
      finish("closed");
      co_return;
    }
    std::string password(buf.begin(), buf.begin() + passwordLength);
    event["user"] = user;
    event["password"] = password;
    // Checked before the credentials, so a refused line is logged as "line-refused" even when its
    // password is right. The client sees the same failure status either way.
    const bool refused = config.kind == NodeKind::Version6 && state.LineRefused(user);
    const bool valid = !refused && credentialsValid(config.kind, user, password, event);
    buf[0] = 1;
    buf[1] = valid ? 0 : 1;
    co_await asio::async_write(client, asio::buffer(buf, 2), useTuple);
    if (!valid) {
      finish(refused ? "line-refused" : "auth-failed");
      co_return;
    }
  }

  // Request: VER CMD RSV ATYP DST.ADDR DST.PORT
  if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf, 4), useTuple); ec) {
    finish("closed");
    co_return;
  }
  if (buf[0] != version) {
    finish("bad-version");
    co_return;
  }
  const std::uint8_t command = buf[1];
  const std::uint8_t addressType = buf[3];
  std::string host;
  bool hostIsName = false;
  std::size_t addressLength = 0;
  if (addressType == 1) {
    addressLength = 4;
  } else if (addressType == 4) {
    addressLength = 16;
  } else if (addressType == 3) {
    if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf, 1), useTuple); ec) {
      finish("closed");
      co_return;
    }
    addressLength = buf[0];
    hostIsName = true;
  } else {
    // Without a known type the address length is unknown too, so the rest of the request stays
    // unread.
    auto reply = replyBytes(version, AddressTypeNotSupported, noAddress);
    co_await asio::async_write(client, asio::buffer(reply), useTuple);
    finish("bad-address-type");
    co_return;
  }
  // Address and port come in one read, at most 255 + 2 bytes, and the port starts at
  // buf[addressLength].
  if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf, addressLength + 2), useTuple); ec) {
    finish("closed");
    co_return;
  }
  if (hostIsName) {
    host.assign(buf.begin(), buf.begin() + addressLength);
  } else if (addressType == 1) {
    std::array<unsigned char, 4> bytes;
    std::copy_n(buf.begin(), 4, bytes.begin());
    host = asio::ip::address_v4(bytes).to_string();
  } else {
    std::array<unsigned char, 16> bytes;
    std::copy_n(buf.begin(), 16, bytes.begin());
    host = asio::ip::address_v6(bytes).to_string();
  }
  // High byte first: 0x1F, 0x90 gives 31 * 256 + 144 = 8080.
  const unsigned port = buf[addressLength] * 256u + buf[addressLength + 1];
  // An IPv6 address gets brackets so that its colons stay apart from the port's: "[::1]:443".
  event["target"] = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  // The command is judged only after the whole request has been read, so the log shows the target
  // of a refused command as well.
  if (command != 1) {
    auto reply = replyBytes(version, CommandNotSupported, noAddress);
    co_await asio::async_write(client, asio::buffer(reply), useTuple);
    finish("bad-command");
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolveEc, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), useTuple);
  tcp::socket target(executor);
  boost::system::error_code connectEc = resolveEc;
  if (!resolveEc) {
    asio::steady_timer limit(executor, TargetConnectLimit);
    // The first to finish wins and the other is cancelled. A failed connect also counts as
    // finished, since its error is a value; index 0 therefore means "connect ended", and its code
    // must still be read.
    auto outcome = co_await (asio::async_connect(target, endpoints, useTuple) || limit.async_wait(useTuple));
    if (outcome.index() == 0) {
      connectEc = std::get<0>(std::get<0>(outcome));
    } else {
      connectEc = asio::error::timed_out;
    }
  }
  if (connectEc) {
    const std::uint8_t code = replyCodeFor(connectEc);
    auto reply = replyBytes(version, code, noAddress);
    co_await asio::async_write(client, asio::buffer(reply), useTuple);
    event["error"] = connectEc.message();
    finish(resultFor(code));
    co_return;
  }
  boost::system::error_code ec;
  target.set_option(tcp::no_delay(true), ec);
  // From here on ec tells whether bound is valid; the reply and both uses of the exit table depend
  // on it.
  auto bound = target.local_endpoint(ec);
  auto reply = replyBytes(version, Succeeded, ec ? noAddress : bound);
  if (auto [writeEc, n] = co_await asio::async_write(client, asio::buffer(reply), useTuple); writeEc) {
    finish("closed");
    co_return;
  }
  // Must be worked out before finish moves the event away.
  const std::string exitIp =
      config.kind == NodeKind::Version6 ? ExitIpOfUserName(event["user"].as_string()) : config.exitIp;
  finish("ok");
  if (!exitIp.empty() && !ec) {
    // Registered before the first byte is relayed, so the origin can already find the port when
    // the client's request reaches it.
    state.exits.Set(bound.port(), exitIp);
  }
  // Completes when both directions have ended, so a half-closed tunnel keeps its exit address
  // until the other side is done too.
  co_await (pump(client, target) && pump(target, client));
  if (!exitIp.empty() && !ec) {
    state.exits.Erase(bound.port());
  }
}

}  // namespace tamsio::support
