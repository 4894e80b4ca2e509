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

constexpr int KeepAliveSeconds = 30;

error_code lastError() { return {errno, boost::system::system_category()}; }

void closeFd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Once a tunnel relays, idle and dead peers are found by TCP keep-alive alone. Accepted clients
// inherit it from their listener; a node's connection is given it here.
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
        exchange_(lines.limits.headBytes) {
    next_ = live_.head_;
    if (next_ != nullptr) {
      next_->prev_ = this;
    }
    live_.head_ = this;
  }

  ~PortConnection() override {
    if (lookupToken_) {
      *lookupToken_ = nullptr;
    }
    closeFd(client_);
    closeFd(node_);
  }

  void start() noexcept {
    started_ = loop_.now();
    if (live_.cutting_ || loop_.add(client_, clientSide_)) {
      refuse(Refusal{OpeningCause::clientLeft, "the program is stopping", generalFailure, true});
      return;
    }
    loop_.deadlines(lines_.limits.headDeadline()).arm(headTimer_, started_);
    loop_.deadlines(lines_.limits.opening).arm(openingTimer_, started_);
    step_ = exchange_.resume({});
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
  enum class TimerKind { head, opening, answer };
  struct Timer final : core::Deadline {
    PortConnection& c;
    TimerKind kind;
    Timer(PortConnection& owner, TimerKind k) : c(owner), kind(k) {}
    void onDeadline() noexcept override { c.timedOut(kind); }
  };

  // The client's side.

  void clientReady(std::uint32_t events) noexcept {
    switch (phase_) {
      case Phase::exchange:
        if (!clientOut_.empty()) {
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

  std::span<const std::uint8_t> seen() const { return {clientBytes_.data(), clientHave_}; }

  // Drives the local exchange's steps over the client's socket until it waits, is done or refuses.
  void driveClient(error_code ec) noexcept {
    for (;;) {
      switch (step_.kind) {
        case ClientStep::Kind::read: {
          if (clientHave_ == clientBytes_.size()) {
            // Room for what the step wants, and at most a little beyond the longest head.
            const std::size_t headBytes = lines_.limits.headBytes;
            const std::size_t grown = std::max({clientBytes_.size() * 2, step_.want, firstRead});
            clientBytes_.resize(std::min(grown, std::max(headBytes + 1, step_.want)));
          }
          std::size_t n = 0;
          ec = relay::receiveNow(client_, clientBytes_.data() + clientHave_, clientBytes_.size() - clientHave_, n);
          if (ec == asio::error::would_block) {
            return;
          }
          clientHave_ += n;
          step_ = exchange_.resume(seen(), ec);
          if (exchange_.protocol() == ClientProtocol::socks5) {
            headTimer_.disarm();  // the opening deadline alone bounds a SOCKS5 client from here
          }
          break;
        }
        case ClientStep::Kind::write: {
          std::size_t n = 0;
          ec = relay::sendNow(client_, reinterpret_cast<const std::uint8_t*>(step_.bytes.data()), step_.bytes.size(), n);
          if (ec == asio::error::would_block || (!ec && n < step_.bytes.size())) {
            clientOut_.assign(step_.bytes.substr(ec ? 0 : n));
            return;
          }
          step_ = exchange_.resume(seen(), ec);
          break;
        }
        case ClientStep::Kind::done:
          exchangeDone();
          return;
        case ClientStep::Kind::refuse:
          refuse(exchange_.refusal());
          return;
      }
    }
  }

  void flushClientOut() noexcept {
    std::size_t n = 0;
    const error_code ec =
        relay::sendNow(client_, reinterpret_cast<const std::uint8_t*>(clientOut_.data()), clientOut_.size(), n);
    if (ec == asio::error::would_block) {
      return;
    }
    if (!ec && n < clientOut_.size()) {
      clientOut_.erase(0, n);
      return;
    }
    clientOut_.clear();
    step_ = exchange_.resume(seen(), ec);
    driveClient({});
  }

  // While the tunnel is dialled: what the client sends meanwhile (a TLS hello behind a CONNECT,
  // say) goes into the tunnel first, up to the early-data bound; past it, it stays in the socket.
  // A failure (a reset) gives the dial up at once. An end of stream is not taken for leaving: a
  // client that shuts down its sending side right after its request still waits for the answer,
  // which the relay delivers after passing the end on.
  void watchClient() noexcept {
    std::uint8_t chunk[4096];
    while (!clientEnded_ && first_.size() < lines_.limits.earlyData) {
      std::size_t n = 0;
      const error_code ec =
          relay::receiveNow(client_, chunk, std::min(sizeof chunk, lines_.limits.earlyData - first_.size()), n);
      if (ec == asio::error::would_block) {
        return;
      }
      if (ec == asio::error::eof) {
        clientEnded_ = true;  // the end stays in the socket for the relay to find
        return;
      }
      if (ec) {
        refuse(Refusal{OpeningCause::clientLeft, "the client left while its tunnel was dialled", generalFailure, true});
        return;
      }
      first_.append(reinterpret_cast<const char*>(chunk), n);
    }
  }

  void exchangeDone() noexcept {
    headTimer_.disarm();
    ClientRequest& request = exchange_.request();
    outcome_.protocol = request.protocol;
    outcome_.target = request.address;

    // The port's line, looked up once: what the table says later does not change this connection.
    line_ = lines_.table.Load(port_);
    if (auto refusal = lineRefusal(line_)) {
      refuse(std::move(*refusal));
      return;
    }

    // What goes into the tunnel first: a plain request's head as rewritten, then whatever the
    // client sent behind its request, then what it sends while the tunnel is dialled.
    first_ = std::move(request.forwardHead);
    first_.append(reinterpret_cast<const char*>(clientBytes_.data()) + request.consumed, clientHave_ - request.consumed);
    std::vector<std::uint8_t>().swap(clientBytes_);

    nodeAddress_ = NodeAddress(*line_);
    dialer_ = DialerFor(*line_, nodeAddress_, lines_.account, &lines_.nodeAddresses);
    const upstream::SplitHostPort target = upstream::splitHostPort(request.address);
    if (target.Err) {
      dialFailed(target.Err, std::nullopt);
      return;
    }
    targetHost_ = target.Host;
    targetPort_ = target.Port;
    pipelined_ = lines_.pipelining != nullptr && !lines_.pipelining->readsInTurn(nodeAddress_);
    phase_ = Phase::lookup;
    findNode();
  }

  // The node's side.

  void findNode() noexcept {
    const std::string& host = line_->ForwardIp;
    const auto port = static_cast<unsigned short>(line_->ForwardPort);
    if (auto ip = upstream::parseIp(host)) {
      endpoints_.emplace_back(*ip, port);
    } else if (auto cached = lines_.nodeAddresses.find(host)) {
      for (const auto& address : *cached) {
        endpoints_.emplace_back(address, port);
      }
    } else {
      lookUp(host, port);
      return;
    }
    connectNext();
  }

  // A name is looked up off the loop, by the resolver of an Asio context; the answer comes back
  // as posted work, and finds the connection only if it is still there.
  void lookUp(const std::string& host, unsigned short port) noexcept {
    try {
      lookupToken_ = std::make_shared<PortConnection*>(this);
      asio::io_context& context = lines_.lookups.next();
      auto resolver = std::make_shared<tcp::resolver>(context);
      core::EventLoop* loop = &loop_;
      upstream::NodeAddressCache* cache = &lines_.nodeAddresses;
      resolver->async_resolve(
          host, std::to_string(port),
          [resolver, loop, cache, host, token = lookupToken_](const error_code& ec, tcp::resolver::results_type results) {
            std::vector<tcp::endpoint> found;
            std::vector<asio::ip::address> addresses;
            for (const auto& entry : results) {
              found.push_back(entry.endpoint());
              addresses.push_back(entry.endpoint().address());
            }
            if (!ec) {
              cache->store(host, std::move(addresses));
            }
            loop->post([token, ec, found = std::move(found)]() mutable {
              if (*token != nullptr) {
                (*token)->lookedUp(ec, std::move(found));
              }
            });
          });
    } catch (const std::exception&) {
      dialFailed(upstream::failure(upstream::SocksErrc::dialFailure), std::nullopt);
    }
  }

  void lookedUp(const error_code& ec, std::vector<tcp::endpoint> found) noexcept {
    lookupToken_.reset();
    if (phase_ != Phase::lookup) {
      return;
    }
    if (ec) {
      dialFailed(upstream::LookupFailure("tcp", line_->ForwardIp, ec), std::nullopt);
      return;
    }
    endpoints_ = std::move(found);
    connectNext();
  }

  // Connects to the node's next address; the first that answers carries the exchange.
  void connectNext() noexcept {
    for (;;) {
      if (nextEndpoint_ >= endpoints_.size()) {
        dialFailed(endpoints_.empty() ? upstream::Cause{make_error_code(upstream::SocksErrc::dialFailure),
                                                        "dial tcp " + nodeAddress_ + ": no suitable address found"}
                                      : connectError_,
                   std::nullopt);
        return;
      }
      const tcp::endpoint& endpoint = endpoints_[nextEndpoint_++];
      node_ = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (node_ < 0) {
        connectError_ = upstream::ConnectFailure("tcp", endpoint, lastError());
        continue;
      }
      enableKeepAlive(node_);
      if (::connect(node_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 && errno != EINPROGRESS) {
        connectError_ = upstream::ConnectFailure("tcp", endpoint, lastError());
        closeFd(node_);
        continue;
      }
      if (const error_code ec = loop_.add(node_, nodeSide_)) {
        connectError_ = upstream::ConnectFailure("tcp", endpoint, ec);
        closeFd(node_);
        continue;
      }
      connecting_ = endpoint;
      phase_ = Phase::connecting;
      return;
    }
  }

  void nodeReady(std::uint32_t events) noexcept {
    switch (phase_) {
      case Phase::connecting:
        if ((events & writable) != 0) {
          connected();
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

  void connected() noexcept {
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(node_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
      err = errno;
    }
    if (err != 0) {
      connectError_ = upstream::ConnectFailure("tcp", connecting_, error_code(err, boost::system::system_category()));
      closeFd(node_);
      connectNext();
      return;
    }
    phase_ = Phase::node;
    nodeExchange_.emplace(dialer_, targetHost_, targetPort_, dialer_.Credentials, pipelined_);
    settled_ = false;
    nodeStep_ = nodeExchange_->start();
    nodeSent_ = 0;
    nodeHave_ = 0;
    driveNode();
  }

  // Drives the node exchange's steps over the node's socket until it waits or is done. Each
  // message leaves in one write, and each answer is read to its exact length, so nothing the
  // target sends behind the reply is taken from the tunnel.
  void driveNode() noexcept {
    for (;;) {
      switch (nodeStep_.kind) {
        case upstream::NodeStep::Kind::write: {
          std::size_t n = 0;
          const error_code ec = relay::sendNow(node_, nodeStep_.bytes.data() + nodeSent_,
                                               nodeStep_.bytes.size() - nodeSent_, n);
          if (ec == asio::error::would_block) {
            return;
          }
          if (!ec && (nodeSent_ += n) < nodeStep_.bytes.size()) {
            continue;
          }
          nodeSent_ = 0;
          greetingSent_ = LoopClock::now();
          nodeStep_ = nodeExchange_->resume(upstream::Cause{ec});
          break;
        }
        case upstream::NodeStep::Kind::read: {
          std::size_t n = 0;
          const error_code ec = relay::receiveNow(node_, nodeIn_.data() + nodeHave_, nodeStep_.count - nodeHave_, n);
          if (ec == asio::error::would_block) {
            if (nodeStep_.afterPipelinedGreeting && !answerTimer_.armed()) {
              loop_.deadlines(answerBoundPeriod(LoopClock::now() - greetingSent_)).arm(answerTimer_, loop_.now());
            }
            return;
          }
          if (ec) {
            const upstream::Cause err{ec == asio::error::eof && nodeHave_ > 0 ? core::unexpectedEof() : ec};
            if (nodeExchange_->pipelined() && !settled_) {
              inTurnAgain(false);
              return;
            }
            nodeHave_ = 0;
            nodeStep_ = nodeExchange_->resume(err);
            break;
          }
          nodeHave_ += n;
          if (nodeHave_ < nodeStep_.count) {
            continue;
          }
          if (nodeStep_.afterPipelinedGreeting) {
            answerTimer_.disarm();
            settled_ = true;
          }
          const std::size_t count = nodeHave_;
          nodeHave_ = 0;
          nodeStep_ = nodeExchange_->resume({}, std::span<const std::uint8_t>(nodeIn_.data(), count));
          break;
        }
        case upstream::NodeStep::Kind::authenticate:
          // The program's dialers always carry their credentials; another method is not run here.
          nodeStep_ = nodeExchange_->resume(upstream::failure(upstream::SocksErrc::unsupportedAuthMethod,
                                                              std::to_string(nodeStep_.method)));
          break;
        case upstream::NodeStep::Kind::done:
          nodeDone();
          return;
      }
    }
  }

  // A pipelined opening that cannot go on runs again in turn, on a new connection. A node that
  // stalled on it, or wants no authentication, is marked at once; one that dropped the connection
  // only once the opening in turn has worked.
  void inTurnAgain(bool mark) noexcept {
    answerTimer_.disarm();
    if (mark) {
      lines_.pipelining->markInTurn(nodeAddress_);
    } else {
      markIfServed_ = true;
    }
    pipelined_ = false;
    closeFd(node_);
    nextEndpoint_ = 0;
    phase_ = Phase::lookup;
    connectNext();
  }

  void nodeDone() noexcept {
    if (nodeExchange_->turnOnly() && pipelined_) {
      inTurnAgain(true);
      return;
    }
    if (const upstream::Cause& err = nodeExchange_->failed()) {
      dialFailed(err, nodeExchange_->reply());
      return;
    }
    if (markIfServed_) {
      lines_.pipelining->markInTurn(nodeAddress_);
    }
    // Only now is the tunnel there, and the client told so.
    if (outcome_.protocol == ClientProtocol::socks5) {
      sendToClient(NewReply(0, "0.0.0.0:0"));
    } else if (outcome_.protocol == ClientProtocol::httpConnect) {
      sendToClient(HTTPSReplyText);
    }
    phase_ = Phase::forwarding;
    forwardFirst();
  }

  void sendToClient(std::string_view answer) noexcept {
    std::size_t n = 0;
    relay::sendNow(client_, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(), n);
  }

  // Writes the tunnel's first bytes to the node, then relays.
  void forwardFirst() noexcept {
    while (firstSent_ < first_.size()) {
      std::size_t n = 0;
      const error_code ec = relay::sendNow(node_, reinterpret_cast<const std::uint8_t*>(first_.data()) + firstSent_,
                                           first_.size() - firstSent_, n);
      if (ec == asio::error::would_block) {
        return;
      }
      if (ec) {
        // The client already spoke its protocol to the target, so an error reply in its stream
        // would be taken for the target's bytes.
        refuse(Refusal{OpeningCause::dialFailed, "TARGET:ERROR:" + core::errorText(ec), generalFailure, true});
        return;
      }
      firstSent_ += n;
    }
    startRelay();
  }

  void dialFailed(const upstream::Cause& cause, std::optional<std::uint8_t> nodeReply) noexcept {
    upstream::OpError err = dialer_.compose("tcp", outcome_.target, cause);
    Refusal failed{OpeningCause::dialFailed, "NET:ERROR:" + err.Error(), generalFailure};
    if (nodeReply && *nodeReply >= 1 && *nodeReply <= 8) {
      failed.socksReply = *nodeReply;
    }
    outcome_.nodeReply = nodeReply;
    refuse(std::move(failed));
  }

  // What an HTTP client is told when the deadline passes while its tunnel is being dialled: the
  // dial's error as the dial would compose it under a deadline.
  std::string dialTimeoutText() const {
    return "NET:ERROR:" +
           dialer_.compose("tcp", outcome_.target, upstream::failure(upstream::SocksErrc::deadlineExceeded)).Error();
  }

  void timedOut(TimerKind kind) noexcept {
    switch (kind) {
      case TimerKind::answer:
        if (phase_ == Phase::node && nodeExchange_->pipelined() && !settled_) {
          inTurnAgain(true);
        }
        return;
      case TimerKind::head:
        if (phase_ == Phase::exchange && exchange_.protocol() != ClientProtocol::socks5) {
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
    if (exchange_.protocol() != ClientProtocol::socks5 && IsHTTP(seen())) {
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
    if (outcome_.protocol == ClientProtocol::unknown) {
      outcome_.protocol = exchange_.protocol();
    }
    outcome_.cause = refusal.cause;
    outcome_.text = std::move(refusal.text);
    if (!refusal.silent && client_ >= 0) {
      try {
        const std::string answer = outcome_.protocol == ClientProtocol::socks5
                                       ? NewReply(refusal.socksReply, "0.0.0.0:0")
                                       : HttpTagErrorText(StatusForbidden, "", outcome_.text);
        sendToClient(answer);
      } catch (const std::exception&) {
      }
    }
    closeFd(client_);
    closeFd(node_);
    outcome_.duration = LoopClock::now() - started_;
    report(0);
    finish();
  }

  void startRelay() noexcept {
    headTimer_.disarm();
    openingTimer_.disarm();
    outcome_.duration = LoopClock::now() - started_;
    TunnelWatch watch = report(static_cast<std::int64_t>(first_.size()));
    std::string().swap(first_);
    ended_ = std::move(watch.ended);
    meter_ = std::move(watch.meter);
    phase_ = Phase::relaying;
    joint_.emplace(client_, node_, meter_.get(), *this);
    joint_->start();
  }

  TunnelWatch report(std::int64_t forwarded) noexcept {
    if (lines_.events == nullptr) {
      return {};
    }
    return lines_.events->OpeningEnded(port_, clientEndpoint_, line_, outcome_, forwarded);
  }

  void jointEnded(const error_code& first) noexcept override {
    const std::int64_t up = joint_->up();
    const std::int64_t down = joint_->down();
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
    headTimer_.disarm();
    openingTimer_.disarm();
    answerTimer_.disarm();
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
  LoopClock::time_point started_;
  OpeningOutcome outcome_;
  table::SessionPtr line_;

  ClientSide clientSide_{*this};
  NodeSide nodeSide_{*this};
  Timer headTimer_{*this, TimerKind::head};
  Timer openingTimer_{*this, TimerKind::opening};
  Timer answerTimer_{*this, TimerKind::answer};

  // The local exchange.
  ClientExchange exchange_;
  ClientStep step_;
  std::vector<std::uint8_t> clientBytes_;
  std::size_t clientHave_ = 0;
  std::string clientOut_;  // a step's write that the client's socket did not take at once
  std::string first_;      // what goes into the tunnel first
  std::size_t firstSent_ = 0;
  bool clientEnded_ = false;

  // The node.
  std::string nodeAddress_;
  upstream::Dialer dialer_;
  std::string targetHost_;
  int targetPort_ = 0;
  std::shared_ptr<PortConnection*> lookupToken_;
  std::vector<tcp::endpoint> endpoints_;
  std::size_t nextEndpoint_ = 0;
  tcp::endpoint connecting_;
  upstream::Cause connectError_;
  std::optional<upstream::NodeExchange> nodeExchange_;
  upstream::NodeStep nodeStep_;
  std::size_t nodeSent_ = 0;
  std::array<std::uint8_t, 256 + 2> nodeIn_{};
  std::size_t nodeHave_ = 0;
  LoopClock::time_point greetingSent_;
  bool pipelined_ = false;
  bool settled_ = false;       // the node has answered what came behind its greeting
  bool markIfServed_ = false;  // a pipelined opening was lost: mark the node if in turn works

  // The tunnel.
  std::optional<relay::Joint> joint_;
  std::shared_ptr<relay::TunnelMeter> meter_;
  relay::RelayCallback ended_;
  bool resumePosted_ = false;
  bool retireAfterResume_ = false;
};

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

void ServeConnection(core::EventLoop& loop, LiveConnections& live, int fd, const tcp::endpoint& client,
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
