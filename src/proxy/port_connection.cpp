#include "proxy/port_connection.hpp"

#include "core/failure.hpp"
#include "core/net_error.hpp"
#include "proxy/client_exchange.hpp"
#include "proxy/error_reply.hpp"
#include "proxy/http_request.hpp"
#include "proxy/node_dial.hpp"
#include "proxy/proxy_error.hpp"
#include "proxy/socks5_request.hpp"
#include "relay/joint.hpp"
#include "relay/loop_socket.hpp"
#include "relay/step_runner.hpp"
#include "upstream/socks_terms.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

constexpr int KeepAliveSeconds = 30;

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

// The local exchange as the step runner drives it: every byte the client has sent so far is the
// exchange's input, kept in a buffer that grows with the head, up to a little beyond the longest.
struct ClientSteps {
  explicit ClientSteps(std::size_t headBytes) : exchange(headBytes), headBytes_(headBytes) {}

  relay::RunStep next() noexcept {
    switch (step.kind) {
      case ClientStep::Kind::read:
        return {relay::RunStep::Kind::read, step.want, {}};
      case ClientStep::Kind::write:
        return {relay::RunStep::Kind::write, 0, step.bytes};
      case ClientStep::Kind::done:
      case ClientStep::Kind::refuse:
        break;
    }
    return {};
  }
  void wrote(const error_code& ec) noexcept { step = exchange.resume(seen(), ec); }
  std::span<std::uint8_t> room() noexcept {
    if (have_ == bytes.size()) {
      // Room for what the step wants, and at most a little beyond the longest head.
      const std::size_t grown = std::max({bytes.size() * 2, step.want, firstRead});
      try {
        bytes.resize(std::min(grown, std::max(headBytes_ + 1, step.want)));
      } catch (const std::bad_alloc&) {
        bytes.resize(bytes.size() + 1);  // a byte at a time rather than none
      }
    }
    return {bytes.data() + have_, bytes.size() - have_};
  }
  void received(std::size_t n) noexcept { have_ += n; }
  std::size_t have() const noexcept { return have_; }
  void read(const error_code& ec) noexcept { step = exchange.resume(seen(), ec); }

  std::span<const std::uint8_t> seen() const noexcept { return {bytes.data(), have_}; }

  ClientExchange exchange;
  ClientStep step;
  std::vector<std::uint8_t> bytes;

 private:
  std::size_t have_ = 0;
  std::size_t headBytes_;
};

}  // namespace

class PortConnection final : public core::Retired,
                             public relay::LoopSocket::Owner,
                             public NodeDial::Owner,
                             public relay::Joint::Owner {
 public:
  PortConnection(core::EventLoop& loop, LiveConnections& live, int fd, const tcp::endpoint& client,
                 std::int64_t port, const LineAccess& lines, core::OpenCount::Hold hold)
      : loop_(loop),
        live_(live),
        lines_(lines),
        hold_(std::move(hold)),
        port_(port),
        clientEndpoint_(client),
        o_(std::make_unique<Opening>(*this, lines.limits.headBytes)) {
    if (client_.attach(loop_, fd, true)) {
      attachFailed_ = true;
    }
    next_ = live_.head_;
    if (next_ != nullptr) {
      next_->prev_ = this;
    }
    live_.head_ = this;
  }

  void start() noexcept {
    o_->started = loop_.now();
    if (live_.cutting_ || attachFailed_) {
      refuse(Refusal{OpeningCause::clientLeft, "the program is stopping", generalFailure, true});
      return;
    }
    loop_.deadlines(lines_.limits.headDeadline()).arm(o_->headTimer, o_->started);
    loop_.deadlines(lines_.limits.opening).arm(o_->openingTimer, o_->started);
    o_->client.step = o_->client.exchange.resume({});
    driveClient();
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
  // exchange: the local exchange; dialling: the node is dialled (node_dial.hpp); forwarding: the
  // tunnel's first bytes go to the node.
  enum class Phase : std::uint8_t { exchange, dialling, forwarding, relaying, ended };

  enum class TimerKind { head, opening, keepAlive };
  struct Timer final : core::Deadline {
    PortConnection& c;
    TimerKind kind;
    Timer(PortConnection& owner, TimerKind k) : c(owner), kind(k) {}
    void onDeadline() noexcept override { c.timedOut(kind); }
  };

  void socketReady(relay::LoopSocket& s) noexcept override {
    if (&s == &client_) {
      clientReady();
    } else {
      nodeReady();
    }
  }

  // The client's side.

  void clientReady() noexcept {
    switch (phase_) {
      case Phase::exchange:
        driveClient();
        break;
      case Phase::dialling:
        watchClient();
        break;
      case Phase::relaying:
        joint_->onReady();
        break;
      case Phase::forwarding:  // what the client sends now waits in its socket for the relay
      case Phase::ended:
        break;
    }
  }

  // Runs the local exchange until it waits for the client, is done or refuses.
  void driveClient() noexcept {
    const bool finished = relay::RunSteps(client_, o_->client);
    if (o_->client.exchange.protocol() == ClientProtocol::socks5) {
      o_->headTimer.disarm();  // the opening deadline alone bounds a SOCKS5 client from here
    }
    if (!finished) {
      return;
    }
    if (o_->client.step.kind == ClientStep::Kind::refuse) {
      refuse(o_->client.exchange.refusal());
    } else {
      exchangeDone();
    }
  }

  // While the tunnel is dialled: what the client sends meanwhile (a TLS hello behind a CONNECT,
  // say) goes into the tunnel first, up to the early-data bound; past it, it stays in the socket.
  // A failure (a reset) gives the dial up at once. An end of stream is not taken for leaving: a
  // client that shuts down its sending side right after its request still waits for the answer,
  // which the relay delivers after passing the end on (the socket keeps reporting the end).
  void watchClient() noexcept {
    std::uint8_t chunk[4096];
    while (o_->first.size() < lines_.limits.earlyData) {
      std::size_t n = 0;
      const error_code ec = client_.receive(chunk, std::min(sizeof chunk, lines_.limits.earlyData - o_->first.size()), n);
      if (ec == asio::error::would_block || ec == asio::error::eof) {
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
    ClientRequest& request = o_->client.exchange.request();
    o_->outcome.protocol = request.protocol;
    o_->outcome.target = request.address;

    // The port's line, looked up once: what the table says later does not change this connection.
    o_->line = lines_.table.Load(port_);
    if (auto refusal = lineRefusal(o_->line)) {
      refuse(std::move(*refusal));
      return;
    }
    if (lines_.events != nullptr && lines_.events->BudgetSpent(port_, o_->line)) {
      refuse(Refusal{OpeningCause::budgetSpent, "Byte budget exhausted for this port", notAllowed});
      return;
    }

    // What goes into the tunnel first: a plain request's head as rewritten, then whatever the
    // client sent behind its request, then what it sends while the tunnel is dialled.
    const std::span<const std::uint8_t> seen = o_->client.seen();
    o_->first = std::move(request.forwardHead);
    o_->first.append(reinterpret_cast<const char*>(seen.data()) + request.consumed, seen.size() - request.consumed);
    std::vector<std::uint8_t>().swap(o_->client.bytes);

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
    phase_ = Phase::dialling;
    o_->nodeDial.emplace(loop_, lines_, node_, *this, *o_->line, *o_->dial, target.Host, target.Port,
                         o_->started + lines_.limits.opening);
    o_->nodeDial->start();
  }

  // The node's side.

  void nodeReady() noexcept {
    switch (phase_) {
      case Phase::dialling:
        o_->nodeDial->socketReady();
        break;
      case Phase::forwarding:
        forwardFirst();
        break;
      case Phase::relaying:
        joint_->onReady();
        break;
      case Phase::exchange:
      case Phase::ended:
        break;
    }
  }

  void nodeDialed(std::span<const std::uint8_t> early) noexcept override {
    // Only now is the tunnel there, and the client told so; what the target sent behind the
    // node's reply follows the answer. What the client's socket does not take at once waits in
    // it, ahead of everything the relay sends the client.
    static const std::string socksSucceeded = NewReply(0, "0.0.0.0:0");  // the same bytes for every tunnel
    const std::string_view answer = o_->outcome.protocol == ClientProtocol::httpConnect ? std::string_view(HTTPSReplyText)
                                    : o_->outcome.protocol == ClientProtocol::socks5   ? std::string_view(socksSucceeded)
                                                                                        : std::string_view();
    if (!answer.empty()) {
      client_.write(answer);  // a failure shows in the relay's first send to the client
    }
    if (!early.empty()) {
      client_.write(std::string_view(reinterpret_cast<const char*>(early.data()), early.size()));
      downForwarded_ = static_cast<std::uint16_t>(early.size());
    }
    phase_ = Phase::forwarding;
    if (const error_code ec = node_.write(o_->first)) {
      firstNotSent(ec);
      return;
    }
    forwardFirst();
  }

  void nodeFailed(const upstream::Cause& cause, std::optional<std::uint8_t> reply) noexcept override {
    dialFailed(cause, reply);
  }

  // Once the tunnel's first bytes are with the node, relays.
  void forwardFirst() noexcept {
    const error_code ec = node_.flush();
    if (ec == asio::error::would_block) {
      return;
    }
    if (ec) {
      firstNotSent(ec);
      return;
    }
    startRelay();
  }

  void firstNotSent(const error_code& ec) noexcept {
    // The client already spoke its protocol to the target, so an error reply in its stream
    // would be taken for the target's bytes.
    refuse(Refusal{OpeningCause::dialFailed, "TARGET:ERROR:" + core::errorText(ec), generalFailure, true});
  }

  void dialFailed(const upstream::Cause& cause, std::optional<std::uint8_t> nodeReply) noexcept {
    upstream::OpError err = composeDialError(cause);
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
    return "NET:ERROR:" + composeDialError(upstream::failure(upstream::SocksErrc::deadlineExceeded)).Error();
  }

  // The dial's error for cause, as every dial through the line's node composes it.
  upstream::OpError composeDialError(upstream::Cause cause) const {
    return upstream::ComposeDialError(o_->dial->settings.command, o_->dial->nodeAddress, "tcp", o_->outcome.target,
                                      std::move(cause));
  }

  void timedOut(TimerKind kind) noexcept {
    switch (kind) {
      case TimerKind::keepAlive:
        if (phase_ == Phase::relaying && node_.isOpen()) {
          enableKeepAlive(node_.fd());
        }
        return;
      case TimerKind::head:
        if (phase_ == Phase::exchange && o_->client.exchange.protocol() != ClientProtocol::socks5) {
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
      case Phase::dialling:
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
  void refuseLate() noexcept { refuse(o_->client.exchange.lateRefusal(o_->client.seen())); }

  // What the client is told when its opening ends without a tunnel, once and for all: a SOCKS5
  // client a reply with the refusal's code, any other the error reply with its text, unless the
  // refusal is silent. Never waits: the answer is small and goes to a fresh connection's empty
  // send buffer. Then both connections are closed.
  void refuse(Refusal refusal) noexcept {
    if (phase_ == Phase::ended) {
      return;
    }
    if (o_->outcome.protocol == ClientProtocol::unknown) {
      o_->outcome.protocol = o_->client.exchange.protocol();
    }
    o_->outcome.cause = refusal.cause;
    o_->outcome.text = std::move(refusal.text);
    if (!refusal.silent && client_.isOpen()) {
      try {
        const std::string answer = o_->outcome.protocol == ClientProtocol::socks5
                                       ? NewReply(refusal.socksReply, "0.0.0.0:0")
                                       : HttpTagErrorText(StatusForbidden, "", o_->outcome.text);
        client_.write(answer);
      } catch (const std::exception&) {
      }
    }
    client_.close();
    node_.close();
    o_->outcome.duration = LoopClock::now() - o_->started;
    report(0);
    finish();
  }

  void startRelay() noexcept {
    o_->outcome.duration = LoopClock::now() - o_->started;
    // Armed before the report: past it, nothing of the line access is read again.
    loop_.deadlines(lines_.limits.nodeKeepAliveAfter).arm(keepAliveTimer_, loop_.now());
    TunnelWatch watch = report(static_cast<std::int64_t>(o_->first.size()));
    o_.reset();
    ended_ = std::move(watch.ended);
    meter_ = std::move(watch.meter);
    if (meter_ && downForwarded_ > 0) {
      meter_->addDown(downForwarded_);
    }
    phase_ = Phase::relaying;
    joint_.emplace(client_, node_, meter_.get(), *this);
    joint_->start();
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
    client_.close();
    node_.close();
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
  // In the endpoint's padding: an idle tunnel's object stays one size class smaller.
  bool linked_ = true;
  bool attachFailed_ = false;
  Phase phase_ = Phase::exchange;
  PortConnection* prev_ = nullptr;
  PortConnection* next_ = nullptr;

  relay::LoopSocket client_{*this};
  relay::LoopSocket node_{*this};

  // Everything that only the opening needs, gone once the tunnel relays.
  struct Opening {
    Opening(PortConnection& c, std::size_t headBytes)
        : client(headBytes), headTimer{c, TimerKind::head}, openingTimer{c, TimerKind::opening} {}
    LoopClock::time_point started;
    OpeningOutcome outcome;
    table::SessionPtr line;
    ClientSteps client;  // the local exchange
    std::string first;   // what goes into the tunnel first
    std::shared_ptr<const LineDial> dial;
    std::optional<NodeDial> nodeDial;
    Timer headTimer;
    Timer openingTimer;
  };
  std::unique_ptr<Opening> o_;

  // The tunnel.
  std::optional<relay::Joint> joint_;
  std::shared_ptr<relay::TunnelMeter> meter_;
  TunnelEnded ended_;
  bool resumePosted_ = false;
  bool retireAfterResume_ = false;
  std::uint16_t downForwarded_ = 0;  // the target's bytes that came with the node's reply
  Timer keepAliveTimer_{*this, TimerKind::keepAlive};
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
