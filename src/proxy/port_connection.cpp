#include "proxy/port_connection.hpp"

#include "core/failure.hpp"
#include "core/net_error.hpp"
#include "proxy/client_exchange.hpp"
#include "proxy/error_reply.hpp"
#include "proxy/http_request.hpp"
#include "proxy/line_dialer.hpp"
#include "proxy/proxy_error.hpp"
#include "proxy/socks5_request.hpp"
#include "relay/joint.hpp"
#include "relay/nonblocking_io.hpp"
#include "upstream/node_exchange.hpp"
#include "upstream/socks_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamsio::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using core::LoopClock;

namespace {

// SOCKS5 reply codes.
constexpr std::uint8_t generalFailure = 1;
constexpr std::uint8_t notAllowed = 2;
constexpr std::uint8_t ttlExpired = 6;

// The first read of a client takes up to this much; a head that outgrows it grows the buffer.
constexpr std::size_t firstRead = 4096;

constexpr std::uint32_t readable = EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP;
constexpr std::uint32_t writable = EPOLLOUT | EPOLLERR | EPOLLHUP;
// The peer's end of stream, or an error: reported once, and the relay must know it.
constexpr std::uint32_t ending = EPOLLRDHUP | EPOLLERR | EPOLLHUP;

constexpr int KeepAliveSeconds = 30;

error_code lastError() { return {errno, boost::system::system_category()}; }

void closeFd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Once a tunnel relays, idle and dead peers are found by TCP keep-alive alone. Accepted clients
// inherit it from their listener; a node's connection is given it here, once its tunnel has
// relayed a while (core::Limits::nodeKeepAliveAfter).
void enableKeepAlive(int fd) noexcept {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KeepAliveSeconds, sizeof KeepAliveSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KeepAliveSeconds, sizeof KeepAliveSeconds);
}

// The refusal for a line that cannot serve, or nothing when it can.
std::optional<Refusal> lineRefusal(const table::SessionPtr& line) {
  if (!line) {
    return Refusal{OpeningCause::noLine, "No IP selected for this port", notAllowed};
  }
  if (line->Sn.empty()) {
    return Refusal{OpeningCause::unusableLine, "The IP specified by the port is not available", notAllowed};
  }
  if (line->ForwardIp.empty() || line->ForwardPort < 1 || line->ForwardPort > 65535) {
    return Refusal{OpeningCause::unusableLine, "Service acquisition failed", notAllowed};
  }
  return std::nullopt;
}

// The wait for a pipelined opening's answer behind the greeting's, rounded up to one of a few
// periods so that the loop keeps few deadline lists.
LoopClock::duration answerBoundPeriod(LoopClock::duration greetingRoundTrip) {
  const auto bound = upstream::PipelinedAnswerBound(greetingRoundTrip);
  LoopClock::duration period = upstream::PipelinedAnswerFloor;
  while (period < bound && period < upstream::PipelinedAnswerCeiling) {
    period *= 2;
  }
  return std::min<LoopClock::duration>(period, upstream::PipelinedAnswerCeiling);
}

}  // namespace

class PortConnection final : public core::Retired, public relay::Joint::Owner {
 public:
  PortConnection(core::EventLoop& loop, LiveConnections& live, int fd, const tcp::endpoint& client,
                 std::int64_t port, const LineAccess& lines, core::OpenCount::Hold hold)
      : loop_(loop),
        live_(live),
        lines_(lines),
        hold_(std::move(hold)),
        port_(port),
        clientEndpoint_(client),
        client_(fd),
        o_(std::make_unique<Opening>(*this, lines.limits.headBytes)) {
    next_ = live_.head_;
    if (next_ != nullptr) {
      next_->prev_ = this;
    }
    live_.head_ = this;
  }

  ~PortConnection() override {
    closeFd(client_);
    closeFd(node_);
  }

  void start() noexcept {
    o_->started = loop_.now();
    if (live_.cutting_ || loop_.add(client_, clientSide_)) {
      refuse(Refusal{OpeningCause::clientLeft, "the program is stopping", generalFailure, true});
      return;
    }
    loop_.deadlines(lines_.limits.headDeadline()).arm(o_->headTimer, o_->started);
    loop_.deadlines(lines_.limits.opening).arm(o_->openingTimer, o_->started);
    o_->step = o_->exchange.resume({});
    driveClient({});
  }

  // For a stop: a tunnel is cut as a reset would, an opening ends without a word.
  void cut() noexcept {
    if (phase_ == Phase::relaying) {
      joint_->cut();
    } else if (phase_ != Phase::ended) {
      refuse(Refusal{OpeningCause::clientLeft, "the program is stopping", generalFailure, true});
    }
  }

  // Once the loop has stopped for good.
  void unlinkForClose() noexcept { unlink(); }

  PortConnection* nextLive() const noexcept { return next_; }

 private:
  enum class Phase { exchange, lookup, connecting, node, forwarding, relaying, ended };

  struct ClientSide final : core::Watcher {
    PortConnection& c;
    explicit ClientSide(PortConnection& owner) : c(owner) {}
    void onReady(std::uint32_t events) noexcept override { c.clientReady(events); }
  };
  struct NodeSide final : core::Watcher {
    PortConnection& c;
    explicit NodeSide(PortConnection& owner) : c(owner) {}
    void onReady(std::uint32_t events) noexcept override { c.nodeReady(events); }
  };
  enum class TimerKind { head, opening, answer, keepAlive };
  struct Timer final : core::Deadline {
    PortConnection& c;
    TimerKind kind;
    Timer(PortConnection& owner, TimerKind k) : c(owner), kind(k) {}
    void onDeadline() noexcept override { c.timedOut(kind); }
  };

  // The client's side.

  void clientReady(std::uint32_t events) noexcept {
    if (o_ && (events & readable) != 0) {
      o_->clientDrained = false;
      o_->clientEndReported |= (events & ending) != 0;
    }
    switch (phase_) {
      case Phase::exchange:
        if (!o_->clientOut.empty()) {
          if ((events & writable) != 0) {
            flushClientOut();
          }
        } else if ((events & readable) != 0) {
          driveClient({});
        }
        break;
      case Phase::lookup:
      case Phase::connecting:
      case Phase::node:
        if ((events & readable) != 0) {
          watchClient();
        }
        break;
      case Phase::relaying:
        joint_->onEvents(client_, events);
        break;
      case Phase::forwarding:
      case Phase::ended:
        break;
    }
  }

  std::span<const std::uint8_t> seen() const { return {o_->clientBytes.data(), o_->clientHave}; }

  // Drives the local exchange's steps over the client's socket until it waits, is done or refuses.
  void driveClient(error_code ec) noexcept {
    for (;;) {
      switch (o_->step.kind) {
        case ClientStep::Kind::read: {
          if (o_->clientHave == o_->clientBytes.size()) {
            // Room for what the step wants, and at most a little beyond the longest head.
            const std::size_t headBytes = lines_.limits.headBytes;
            const std::size_t grown = std::max({o_->clientBytes.size() * 2, o_->step.want, firstRead});
            o_->clientBytes.resize(std::min(grown, std::max(headBytes + 1, o_->step.want)));
          }
          std::size_t n = 0;
          const std::size_t room = o_->clientBytes.size() - o_->clientHave;
          ec = relay::receiveNow(client_, o_->clientBytes.data() + o_->clientHave, room, n);
          if (ec == asio::error::would_block) {
            o_->clientDrained = true;
            return;
          }
          o_->clientDrained = !ec && n < room;
          o_->clientHave += n;
          o_->step = o_->exchange.resume(seen(), ec);
          if (o_->exchange.protocol() == ClientProtocol::socks5) {
            o_->headTimer.disarm();  // the opening deadline alone bounds a SOCKS5 client from here
          }
          break;
        }
        case ClientStep::Kind::write: {
          std::size_t n = 0;
          ec = relay::sendNow(client_, reinterpret_cast<const std::uint8_t*>(o_->step.bytes.data()), o_->step.bytes.size(), n);
          if (ec == asio::error::would_block || (!ec && n < o_->step.bytes.size())) {
            o_->clientOut.assign(o_->step.bytes.substr(ec ? 0 : n));
            return;
          }
          o_->step = o_->exchange.resume(seen(), ec);
          break;
        }
        case ClientStep::Kind::done:
          exchangeDone();
          return;
        case ClientStep::Kind::refuse:
          refuse(o_->exchange.refusal());
          return;
      }
    }
  }

  void flushClientOut() noexcept {
    std::size_t n = 0;
    const error_code ec =
        relay::sendNow(client_, reinterpret_cast<const std::uint8_t*>(o_->clientOut.data()), o_->clientOut.size(), n);
    if (ec == asio::error::would_block) {
      return;
    }
    if (!ec && n < o_->clientOut.size()) {
      o_->clientOut.erase(0, n);
      return;
    }
    o_->clientOut.clear();
    o_->step = o_->exchange.resume(seen(), ec);
    driveClient({});
  }

  // While the tunnel is dialled: what the client sends meanwhile (a TLS hello behind a CONNECT,
  // say) goes into the tunnel first, up to the early-data bound; past it, it stays in the socket.
  // A failure (a reset) gives the dial up at once. An end of stream is not taken for leaving: a
  // client that shuts down its sending side right after its request still waits for the answer,
  // which the relay delivers after passing the end on.
  void watchClient() noexcept {
    std::uint8_t chunk[4096];
    o_->clientDrained = false;
    while (!o_->clientEnded && o_->first.size() < lines_.limits.earlyData) {
      std::size_t n = 0;
      const error_code ec =
          relay::receiveNow(client_, chunk, std::min(sizeof chunk, lines_.limits.earlyData - o_->first.size()), n);
      if (ec == asio::error::would_block) {
        o_->clientDrained = true;
        return;
      }
      if (ec == asio::error::eof) {
        o_->clientEnded = true;  // the end stays in the socket for the relay to find
        return;
      }
      if (ec) {
        refuse(Refusal{OpeningCause::clientLeft, "the client left while its tunnel was dialled", generalFailure, true});
        return;
      }
      o_->first.append(reinterpret_cast<const char*>(chunk), n);
    }
  }

  void exchangeDone() noexcept {
    o_->headTimer.disarm();
    ClientRequest& request = o_->exchange.request();
    o_->outcome.protocol = request.protocol;
    o_->outcome.target = request.address;

    // The port's line, looked up once: what the table says later does not change this connection.
    o_->line = lines_.table.Load(port_);
    if (auto refusal = lineRefusal(o_->line)) {
      refuse(std::move(*refusal));
      return;
    }

    // What goes into the tunnel first: a plain request's head as rewritten, then whatever the
    // client sent behind its request, then what it sends while the tunnel is dialled.
    o_->first = std::move(request.forwardHead);
    o_->first.append(reinterpret_cast<const char*>(o_->clientBytes.data()) + request.consumed, o_->clientHave - request.consumed);
    std::vector<std::uint8_t>().swap(o_->clientBytes);

    try {
      o_->dial = live_.dials_.For(o_->line, lines_);
    } catch (const std::exception&) {
      refuse(Refusal{OpeningCause::dialFailed, "no memory for the line's dialer", generalFailure, true});
      return;
    }
    const upstream::SplitHostPort target = upstream::splitHostPort(request.address);
    if (target.Err) {
      dialFailed(target.Err, std::nullopt);
      return;
    }
    o_->targetHost = target.Host;
    o_->targetPort = target.Port;
    o_->pipelined = lines_.pipelining != nullptr && !lines_.pipelining->readsInTurn(o_->dial->nodeAddress);
    phase_ = Phase::lookup;
    findNode();
  }

  // The node's side.

  void findNode() noexcept {
    const std::string& host = o_->line->ForwardIp;
    const auto port = static_cast<unsigned short>(o_->line->ForwardPort);
    if (auto ip = upstream::parseIp(host)) {
      o_->endpoints.emplace_back(*ip, port);
    } else if (auto cached = lines_.nodeAddresses.find(host)) {
      for (const auto& address : *cached) {
        o_->endpoints.emplace_back(address, port);
      }
    } else {
      lookUp(host, port);
      return;
    }
    connectNext();
  }

  // A name is looked up off the loop (core::NameLookup), bounded by the opening's deadline; the
  // answer comes back as posted work, and finds the connection only if it is still there. The
  // lookup holds the token weakly: once the opening has gone, the lookup is dropped.
  void lookUp(const std::string& host, unsigned short port) noexcept {
    try {
      o_->lookupToken = std::make_shared<PortConnection*>(this);
      core::EventLoop* loop = &loop_;
      upstream::NodeAddressCache* cache = &lines_.nodeAddresses;
      std::weak_ptr<PortConnection*> token = o_->lookupToken;
      lines_.lookups.find(
          host, o_->started + lines_.limits.opening, token,
          [loop, cache, host, port, token](const error_code& ec, core::NameLookup::Addresses addresses) {
            std::vector<tcp::endpoint> found;
            for (const auto& address : addresses) {
              found.emplace_back(address, port);
            }
            if (!ec) {
              cache->store(host, std::move(addresses));
            }
            loop->post([token, ec, found = std::move(found)]() mutable {
              if (const auto held = token.lock(); held && *held != nullptr) {
                (*held)->lookedUp(ec, std::move(found));
              }
            });
          });
    } catch (const std::exception&) {
      dialFailed(upstream::failure(upstream::SocksErrc::dialFailure), std::nullopt);
    }
  }

  void lookedUp(const error_code& ec, std::vector<tcp::endpoint> found) noexcept {
    o_->lookupToken.reset();
    if (phase_ != Phase::lookup) {
      return;
    }
    if (ec) {
      dialFailed(upstream::LookupFailure("tcp", o_->line->ForwardIp, ec), std::nullopt);
      return;
    }
    o_->endpoints = std::move(found);
    connectNext();
  }

  // Connects to the node's next address; the first that answers carries the exchange.
  void connectNext() noexcept {
    for (;;) {
      if (o_->nextEndpoint >= o_->endpoints.size()) {
        dialFailed(o_->endpoints.empty() ? upstream::Cause{make_error_code(upstream::SocksErrc::dialFailure),
                                                        "dial tcp " + o_->dial->nodeAddress + ": no suitable address found"}
                                      : o_->connectError,
                   std::nullopt);
        return;
      }
      const tcp::endpoint& endpoint = o_->endpoints[o_->nextEndpoint++];
      node_ = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (node_ < 0) {
        o_->connectError = upstream::ConnectFailure("tcp", endpoint, lastError());
        continue;
      }
      if (::connect(node_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 && errno != EINPROGRESS) {
        o_->connectError = upstream::ConnectFailure("tcp", endpoint, lastError());
        closeFd(node_);
        continue;
      }
      if (const error_code ec = loop_.add(node_, nodeSide_)) {
        o_->connectError = upstream::ConnectFailure("tcp", endpoint, ec);
        closeFd(node_);
        continue;
      }
      o_->connecting = endpoint;
      phase_ = Phase::connecting;
      return;
    }
  }

  void nodeReady(std::uint32_t events) noexcept {
    if (o_ && (events & readable) != 0) {
      o_->nodeDrained = false;
      o_->nodeEndReported |= (events & ending) != 0;
    }
    switch (phase_) {
      case Phase::connecting:
        if ((events & writable) != 0) {
          connected(events);
        }
        break;
      case Phase::node:
        driveNode();
        break;
      case Phase::forwarding:
        if ((events & writable) != 0) {
          forwardFirst();
        }
        break;
      case Phase::relaying:
        joint_->onEvents(node_, events);
        break;
      default:
        break;
    }
  }

  void connected(std::uint32_t events) noexcept {
    // Writable without an error reported: the connection is made, and only a failure needs asking.
    int err = 0;
    socklen_t length = sizeof err;
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 && ::getsockopt(node_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
      err = errno;
    }
    if (err != 0) {
      o_->connectError = upstream::ConnectFailure("tcp", o_->connecting, error_code(err, boost::system::system_category()));
      closeFd(node_);
      connectNext();
      return;
    }
    phase_ = Phase::node;
    const upstream::Dialer& dialer = o_->dial->dialer;
    o_->nodeExchange.emplace(dialer, o_->targetHost, o_->targetPort,
                             dialer.Credentials ? &*dialer.Credentials : nullptr, o_->pipelined);
    o_->settled = false;
    o_->nodeStep = o_->nodeExchange->start();
    o_->nodeSent = 0;
    o_->nodeHave = 0;
    // A node speaks only once greeted: unless the loop reported bytes (or an end) with the connect,
    // its answer is read once it is reported.
    o_->nodeDrained = (events & readable) == 0;
    driveNode();
  }

  // Drives the node exchange's steps over the node's socket until it waits or is done. Each
  // message leaves in one write, and each answer is read to its exact length, so nothing the
  // target sends behind the reply is taken from the tunnel.
  void driveNode() noexcept {
    for (;;) {
      switch (o_->nodeStep.kind) {
        case upstream::NodeStep::Kind::write: {
          std::size_t n = 0;
          const error_code ec = relay::sendNow(node_, o_->nodeStep.bytes.data() + o_->nodeSent,
                                               o_->nodeStep.bytes.size() - o_->nodeSent, n);
          if (ec == asio::error::would_block) {
            return;
          }
          if (!ec && (o_->nodeSent += n) < o_->nodeStep.bytes.size()) {
            continue;
          }
          o_->nodeSent = 0;
          o_->greetingSent = LoopClock::now();
          o_->nodeStep = o_->nodeExchange->resume(upstream::Cause{ec});
          break;
        }
        case upstream::NodeStep::Kind::read: {
          if (o_->nodeHave >= o_->nodeStep.count) {
            answerRead();
            break;
          }
          if (o_->nodeDrained) {
            // Nothing was left behind the last receive: the next arrival is reported.
            armAnswerBound();
            return;
          }
          std::size_t n = 0;
          const std::size_t room = o_->nodeIn.size() - o_->nodeHave;
          const error_code ec = relay::receiveNow(node_, o_->nodeIn.data() + o_->nodeHave, room, n);
          if (ec == asio::error::would_block) {
            armAnswerBound();
            return;
          }
          if (ec) {
            const upstream::Cause err{ec == asio::error::eof && o_->nodeHave > 0 ? core::unexpectedEof() : ec};
            if (o_->nodeExchange->pipelined() && !o_->settled) {
              inTurnAgain(false);
              return;
            }
            o_->nodeHave = 0;
            o_->nodeStep = o_->nodeExchange->resume(err);
            break;
          }
          o_->nodeHave += n;
          o_->nodeDrained = n < room;
          break;
        }
        case upstream::NodeStep::Kind::authenticate:
          // The program's dialers always carry their credentials; another method is not run here.
          o_->nodeStep = o_->nodeExchange->resume(upstream::failure(upstream::SocksErrc::unsupportedAuthMethod,
                                                              std::to_string(o_->nodeStep.method)));
          break;
        case upstream::NodeStep::Kind::done:
          nodeDone();
          return;
      }
    }
  }

  // The read step's answer is whole in nodeIn: the exchange takes it, and what came behind it
  // stays for the next step (or, behind the last answer, for the client).
  void answerRead() noexcept {
    if (o_->nodeStep.afterPipelinedGreeting) {
      o_->answerTimer.disarm();
      o_->settled = true;
    }
    const std::size_t count = o_->nodeStep.count;
    std::array<std::uint8_t, 256 + 2> answer;
    std::copy_n(o_->nodeIn.begin(), count, answer.begin());
    std::copy(o_->nodeIn.begin() + static_cast<std::ptrdiff_t>(count),
              o_->nodeIn.begin() + static_cast<std::ptrdiff_t>(o_->nodeHave), o_->nodeIn.begin());
    o_->nodeHave -= count;
    o_->nodeStep = o_->nodeExchange->resume({}, std::span<const std::uint8_t>(answer.data(), count));
  }

  void armAnswerBound() noexcept {
    if (o_->nodeStep.afterPipelinedGreeting && !o_->answerTimer.armed()) {
      loop_.deadlines(answerBoundPeriod(LoopClock::now() - o_->greetingSent)).arm(o_->answerTimer, loop_.now());
    }
  }

  // A pipelined opening that cannot go on runs again in turn, on a new connection. A node that
  // stalled on it, or wants no authentication, is marked at once; one that dropped the connection
  // only once the opening in turn has worked.
  void inTurnAgain(bool mark) noexcept {
    o_->answerTimer.disarm();
    if (mark) {
      lines_.pipelining->markInTurn(o_->dial->nodeAddress);
    } else {
      o_->markIfServed = true;
    }
    o_->pipelined = false;
    closeFd(node_);
    o_->nextEndpoint = 0;
    phase_ = Phase::lookup;
    connectNext();
  }

  void nodeDone() noexcept {
    if (o_->nodeExchange->turnOnly() && o_->pipelined) {
      inTurnAgain(true);
      return;
    }
    if (const upstream::Cause& err = o_->nodeExchange->failed()) {
      dialFailed(err, o_->nodeExchange->reply());
      return;
    }
    if (o_->markIfServed) {
      lines_.pipelining->markInTurn(o_->dial->nodeAddress);
    }
    // Only now is the tunnel there, and the client told so; what the target sent behind the
    // node's reply follows the answer.
    static const std::string socksSucceeded = NewReply(0, "0.0.0.0:0");  // the same bytes for every tunnel
    const std::string_view answer = o_->outcome.protocol == ClientProtocol::httpConnect ? std::string_view(HTTPSReplyText)
                                    : o_->outcome.protocol == ClientProtocol::socks5   ? std::string_view(socksSucceeded)
                                                                                        : std::string_view();
    if (o_->nodeHave == 0) {
      if (!answer.empty()) {
        sendToClient(answer);
      }
    } else {
      std::string withTarget(answer);
      withTarget.append(reinterpret_cast<const char*>(o_->nodeIn.data()), o_->nodeHave);
      if (sendToClient(withTarget) < withTarget.size()) {
        // Never seen: a fresh connection's send buffer takes a few hundred bytes at once. The
        // target's first bytes must not be lost, so the tunnel is cut instead.
        refuse(Refusal{OpeningCause::clientLeft, "the client did not take the tunnel's first bytes", generalFailure,
                       true});
        return;
      }
    }
    downForwarded_ = static_cast<std::uint16_t>(o_->nodeHave);
    phase_ = Phase::forwarding;
    forwardFirst();
  }

  // The bytes the client's socket took.
  std::size_t sendToClient(std::string_view answer) noexcept {
    std::size_t n = 0;
    relay::sendNow(client_, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(), n);
    return n;
  }

  // Writes the tunnel's first bytes to the node, then relays.
  void forwardFirst() noexcept {
    while (o_->firstSent < o_->first.size()) {
      std::size_t n = 0;
      const error_code ec = relay::sendNow(node_, reinterpret_cast<const std::uint8_t*>(o_->first.data()) + o_->firstSent,
                                           o_->first.size() - o_->firstSent, n);
      if (ec == asio::error::would_block) {
        return;
      }
      if (ec) {
        // The client already spoke its protocol to the target, so an error reply in its stream
        // would be taken for the target's bytes.
        refuse(Refusal{OpeningCause::dialFailed, "TARGET:ERROR:" + core::errorText(ec), generalFailure, true});
        return;
      }
      o_->firstSent += n;
    }
    startRelay();
  }

  void dialFailed(const upstream::Cause& cause, std::optional<std::uint8_t> nodeReply) noexcept {
    upstream::OpError err = o_->dial->dialer.compose("tcp", o_->outcome.target, cause);
    Refusal failed{OpeningCause::dialFailed, "NET:ERROR:" + err.Error(), generalFailure};
    if (nodeReply && *nodeReply >= 1 && *nodeReply <= 8) {
      failed.socksReply = *nodeReply;
    }
    o_->outcome.nodeReply = nodeReply;
    refuse(std::move(failed));
  }

  // What an HTTP client is told when the deadline passes while its tunnel is being dialled: the
  // dial's error as the dial would compose it under a deadline.
  std::string dialTimeoutText() const {
    return "NET:ERROR:" +
           o_->dial->dialer.compose("tcp", o_->outcome.target, upstream::failure(upstream::SocksErrc::deadlineExceeded)).Error();
  }

  void timedOut(TimerKind kind) noexcept {
    switch (kind) {
      case TimerKind::keepAlive:
        if (phase_ == Phase::relaying && node_ >= 0) {
          enableKeepAlive(node_);
        }
        return;
      case TimerKind::answer:
        if (phase_ == Phase::node && o_->nodeExchange->pipelined() && !o_->settled) {
          inTurnAgain(true);
        }
        return;
      case TimerKind::head:
        if (phase_ == Phase::exchange && o_->exchange.protocol() != ClientProtocol::socks5) {
          refuseLate();
        }
        return;
      case TimerKind::opening:
        break;
    }
    switch (phase_) {
      case Phase::exchange:
        refuseLate();
        break;
      case Phase::lookup:
      case Phase::connecting:
      case Phase::node:
        refuse(Refusal{OpeningCause::deadline, dialTimeoutText(), ttlExpired});
        break;
      case Phase::forwarding:
        refuse(Refusal{OpeningCause::deadline, dialTimeoutText(), generalFailure, true});
        break;
      default:
        break;
    }
  }

  // The deadline passed before the client said what it wants.
  void refuseLate() noexcept {
    Refusal late{OpeningCause::deadline, "Unsupported protocol", ttlExpired};
    if (o_->exchange.protocol() != ClientProtocol::socks5 && IsHTTP(seen())) {
      late.text = "http.NewHTTPRequest:" + core::failure(ProxyErrc::headTimeout).Text;
    }
    refuse(std::move(late));
  }

  // What the client is told when its opening ends without a tunnel, once and for all: a SOCKS5
  // client a reply with the refusal's code, any other the error reply with its text, unless the
  // refusal is silent. Never waits: the answer is small and goes to a fresh connection's empty
  // send buffer. Then both connections are closed.
  void refuse(Refusal refusal) noexcept {
    if (phase_ == Phase::ended) {
      return;
    }
    if (o_->outcome.protocol == ClientProtocol::unknown) {
      o_->outcome.protocol = o_->exchange.protocol();
    }
    o_->outcome.cause = refusal.cause;
    o_->outcome.text = std::move(refusal.text);
    if (!refusal.silent && client_ >= 0) {
      try {
        const std::string answer = o_->outcome.protocol == ClientProtocol::socks5
                                       ? NewReply(refusal.socksReply, "0.0.0.0:0")
                                       : HttpTagErrorText(StatusForbidden, "", o_->outcome.text);
        sendToClient(answer);
      } catch (const std::exception&) {
      }
    }
    closeFd(client_);
    closeFd(node_);
    o_->outcome.duration = LoopClock::now() - o_->started;
    report(0);
    finish();
  }

  void startRelay() noexcept {
    o_->outcome.duration = LoopClock::now() - o_->started;
    // Armed before the report: past it, nothing of the line access is read again.
    loop_.deadlines(lines_.limits.nodeKeepAliveAfter).arm(keepAliveTimer_, loop_.now());
    TunnelWatch watch = report(static_cast<std::int64_t>(o_->first.size()));
    // A side that reported its end (maybe with the bytes the opening read) is read to that end; a
    // side whose last receive left nothing behind is read once it reports an arrival.
    const bool clientEnding = o_->clientEndReported || o_->clientEnded;
    const bool nodeEnding = o_->nodeEndReported;
    const bool readClient = clientEnding || !o_->clientDrained;
    const bool readNode = nodeEnding || !o_->nodeDrained;
    o_.reset();
    ended_ = std::move(watch.ended);
    meter_ = std::move(watch.meter);
    if (meter_ && downForwarded_ > 0) {
      meter_->addDown(downForwarded_);
    }
    phase_ = Phase::relaying;
    joint_.emplace(client_, node_, meter_.get(), *this);
    joint_->start(readClient, readNode, clientEnding, nodeEnding);
  }

  TunnelWatch report(std::int64_t forwarded) noexcept {
    if (lines_.events == nullptr) {
      return {};
    }
    return lines_.events->OpeningEnded(port_, clientEndpoint_, o_->line, o_->outcome, forwarded);
  }

  void jointEnded(const error_code& first) noexcept override {
    const std::int64_t up = joint_->up();
    const std::int64_t down = joint_->down() + downForwarded_;
    closeFd(client_);
    closeFd(node_);
    if (ended_) {
      try {
        ended_(first, down, up);
      } catch (...) {
        // The callback's own failure has nowhere to go.
      }
    }
    finish();
  }

  void jointYielded() noexcept override {
    if (resumePosted_) {
      return;
    }
    resumePosted_ = true;
    try {
      loop_.post([this] {
        resumePosted_ = false;
        if (phase_ == Phase::relaying) {
          joint_->resume();
        } else if (phase_ == Phase::ended && retireAfterResume_) {
          loop_.retire(std::unique_ptr<core::Retired>(this));
        }
      });
    } catch (...) {
      resumePosted_ = false;
      joint_->cut();
    }
  }

  void finish() noexcept {
    phase_ = Phase::ended;
    keepAliveTimer_.disarm();
    o_.reset();
    unlink();
    if (resumePosted_) {
      retireAfterResume_ = true;  // the posted resume still names this connection
      return;
    }
    try {
      loop_.retire(std::unique_ptr<core::Retired>(this));
    } catch (...) {
      // No memory even for the list: the connection leaks rather than being freed under events.
    }
  }

  void unlink() noexcept {
    if (!linked_) {
      return;
    }
    linked_ = false;
    (prev_ != nullptr ? prev_->next_ : live_.head_) = next_;
    if (next_ != nullptr) {
      next_->prev_ = prev_;
    }
    prev_ = next_ = nullptr;
  }

  core::EventLoop& loop_;
  LiveConnections& live_;
  const LineAccess& lines_;
  core::OpenCount::Hold hold_;
  const std::int64_t port_;
  const tcp::endpoint clientEndpoint_;
  PortConnection* prev_ = nullptr;
  PortConnection* next_ = nullptr;
  bool linked_ = true;

  int client_;
  int node_ = -1;
  Phase phase_ = Phase::exchange;

  ClientSide clientSide_{*this};
  NodeSide nodeSide_{*this};

  // Everything that only the opening needs, gone once the tunnel relays.
  struct Opening {
    Opening(PortConnection& c, std::size_t headBytes) : exchange(headBytes), headTimer{c, TimerKind::head},
        openingTimer{c, TimerKind::opening}, answerTimer{c, TimerKind::answer} {}
    ~Opening() {
      if (lookupToken) {
        *lookupToken = nullptr;
      }
    }
    LoopClock::time_point started;
    OpeningOutcome outcome;
    table::SessionPtr line;
    // The local exchange.
    ClientExchange exchange;
    ClientStep step;
    std::vector<std::uint8_t> clientBytes;
    std::size_t clientHave = 0;
    std::string clientOut;  // a step's write that the client's socket did not take at once
    std::string first;      // what goes into the tunnel first
    std::size_t firstSent = 0;
    bool clientEnded = false;
    // The node.
    std::shared_ptr<const LineDial> dial;
    std::string targetHost;
    int targetPort = 0;
    std::shared_ptr<PortConnection*> lookupToken;
    std::vector<tcp::endpoint> endpoints;
    std::size_t nextEndpoint = 0;
    tcp::endpoint connecting;
    upstream::Cause connectError;
    std::optional<upstream::NodeExchange> nodeExchange;
    upstream::NodeStep nodeStep;
    std::size_t nodeSent = 0;
    std::array<std::uint8_t, 256 + 2> nodeIn{};
    std::size_t nodeHave = 0;
    bool nodeDrained = false;  // the last receive from the node left nothing behind
    bool clientDrained = false;  // likewise from the client
    bool nodeEndReported = false;  // the loop reported the node's end of stream (or an error)
    bool clientEndReported = false;
    LoopClock::time_point greetingSent;
    bool pipelined = false;
    bool settled = false;       // the node has answered what came behind its greeting
    bool markIfServed = false;  // a pipelined opening was lost: mark the node if in turn works
    Timer headTimer;
    Timer openingTimer;
    Timer answerTimer;
  };
  std::unique_ptr<Opening> o_;

  // The tunnel.
  std::optional<relay::Joint> joint_;
  std::shared_ptr<relay::TunnelMeter> meter_;
  relay::RelayCallback ended_;
  bool resumePosted_ = false;
  bool retireAfterResume_ = false;
  std::uint16_t downForwarded_ = 0;  // the target's bytes that came with the node's reply
  Timer keepAliveTimer_{*this, TimerKind::keepAlive};
};

std::shared_ptr<const LineDial> LineDials::For(const table::SessionPtr& line, const LineAccess& lines) {
  const auto found = entries_.find(line.get());
  if (found != entries_.end() && found->second.line.lock() == line) {
    return found->second.dial;
  }
  if (entries_.size() >= sweepAt_) {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.line.expired(); });
    sweepAt_ = std::max<std::size_t>(64, entries_.size() * 2);
  }
  auto dial = std::make_shared<LineDial>();
  dial->nodeAddress = NodeAddress(*line);
  dial->dialer = DialerFor(*line, dial->nodeAddress, lines.account, &lines.nodeAddresses);
  entries_[line.get()] = Entry{line, dial};
  return dial;
}

void LiveConnections::cutAll() noexcept {
  cutting_ = true;
  for (PortConnection* c = head_; c != nullptr;) {
    PortConnection* next = c->nextLive();
    c->cut();
    c = next;
  }
}

void LiveConnections::closeAll() noexcept {
  while (head_ != nullptr) {
    PortConnection* c = head_;
    c->unlinkForClose();
    delete c;
  }
}

void HandleHTTPProxy(core::EventLoop& loop, LiveConnections& live, int fd, const tcp::endpoint& client,
                     std::int64_t port, const LineAccess& lines, core::OpenCount::Hold hold) noexcept {
  PortConnection* connection = nullptr;
  try {
    connection = new PortConnection(loop, live, fd, client, port, lines, std::move(hold));
  } catch (...) {
    ::close(fd);  // no memory for one more connection
    return;
  }
  connection->start();
}

}  // namespace tamsio::proxy
