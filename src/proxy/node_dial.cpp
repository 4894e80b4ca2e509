#include "proxy/node_dial.hpp"

#include "core/net_error.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace tamsio::proxy {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using core::LoopClock;

error_code lastError() { return {errno, boost::system::system_category()}; }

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

NodeDial::NodeDial(core::EventLoop& loop, const LineAccess& lines, relay::LoopSocket& node, Owner& owner,
                   const table::Session& line, const LineDial& dial, std::string targetHost, int targetPort,
                   core::LoopClock::time_point deadline) noexcept
    : loop_(loop),
      lines_(lines),
      node_(node),
      owner_(owner),
      line_(line),
      dial_(dial),
      targetHost_(std::move(targetHost)),
      targetPort_(targetPort),
      deadline_(deadline),
      pipelined_(lines.pipelining != nullptr && !lines.pipelining->readsInTurn(dial.nodeAddress)) {}

NodeDial::~NodeDial() {
  if (lookupToken_) {
    *lookupToken_ = nullptr;
  }
}

void NodeDial::start() noexcept {
  const std::string& host = line_.ForwardIp;
  const auto port = static_cast<unsigned short>(line_.ForwardPort);
  try {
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
  } catch (const std::exception&) {
    fail(upstream::failure(upstream::SocksErrc::dialFailure), std::nullopt);
    return;
  }
  connectNext();
}

// A name is looked up off the loop (core::NameLookup), bounded by the opening's deadline; the answer
// comes back as posted work, and finds the dial only if it is still there. The lookup holds the
// token weakly: once the dial has gone, the lookup is dropped.
void NodeDial::lookUp(const std::string& host, unsigned short port) noexcept {
  try {
    lookupToken_ = std::make_shared<NodeDial*>(this);
    core::EventLoop* loop = &loop_;
    upstream::NodeAddressCache* cache = &lines_.nodeAddresses;
    std::weak_ptr<NodeDial*> token = lookupToken_;
    lines_.lookups.find(
        host, deadline_, token,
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
    fail(upstream::failure(upstream::SocksErrc::dialFailure), std::nullopt);
  }
}

void NodeDial::lookedUp(const error_code& ec, std::vector<tcp::endpoint> found) noexcept {
  lookupToken_.reset();
  if (ec) {
    fail(upstream::LookupFailure("tcp", line_.ForwardIp, ec), std::nullopt);
    return;
  }
  endpoints_ = std::move(found);
  connectNext();
}

// Connects to the node's next address; the first that answers carries the exchange.
void NodeDial::connectNext() noexcept {
  for (;;) {
    if (nextEndpoint_ >= endpoints_.size()) {
      fail(endpoints_.empty() ? upstream::Cause{make_error_code(upstream::SocksErrc::dialFailure),
                                                "dial tcp " + dial_.nodeAddress + ": no suitable address found"}
                              : connectError_,
           std::nullopt);
      return;
    }
    const tcp::endpoint& endpoint = endpoints_[nextEndpoint_++];
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      connectError_ = upstream::ConnectFailure("tcp", endpoint, lastError());
      continue;
    }
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 && errno != EINPROGRESS) {
      connectError_ = upstream::ConnectFailure("tcp", endpoint, lastError());
      ::close(fd);
      continue;
    }
    if (const error_code ec = node_.attach(loop_, fd, false)) {
      connectError_ = upstream::ConnectFailure("tcp", endpoint, ec);
      continue;
    }
    connecting_ = endpoint;
    phase_ = Phase::connecting;
    return;
  }
}

void NodeDial::socketReady() noexcept {
  switch (phase_) {
    case Phase::connecting:
      if (node_.writable()) {
        connected();
      }
      break;
    case Phase::exchange:
      drive();
      break;
    case Phase::lookup:
      break;
  }
}

void NodeDial::connected() noexcept {
  // Writable without an error reported: the connection is made, and only a failure needs asking.
  int err = 0;
  socklen_t length = sizeof err;
  if (node_.failed() && ::getsockopt(node_.fd(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
    err = errno;
  }
  if (err != 0) {
    connectError_ = upstream::ConnectFailure("tcp", connecting_, error_code(err, boost::system::system_category()));
    node_.close();
    connectNext();
    return;
  }
  phase_ = Phase::exchange;
  exchange_.emplace(dial_.settings, targetHost_, targetPort_, pipelined_);
  settled_ = false;
  lost_ = false;
  have_ = 0;
  step_ = exchange_->start();
  drive();
}

void NodeDial::drive() noexcept {
  if (!relay::RunSteps(node_, *this)) {
    // Waiting for the node. The answer behind a pipelined greeting's is bounded: a node that reads
    // a message per segment never gives it.
    if (step_.kind == upstream::NodeStep::Kind::read && step_.afterPipelinedGreeting && !answerTimer_.armed()) {
      loop_.deadlines(answerBoundPeriod(LoopClock::now() - greetingSent_)).arm(answerTimer_, loop_.now());
    }
    return;
  }
  if (lost_) {
    inTurnAgain(false);
    return;
  }
  done();
}

relay::RunStep NodeDial::next() noexcept {
  for (;;) {
    switch (step_.kind) {
      case upstream::NodeStep::Kind::write:
        return {relay::RunStep::Kind::write, 0,
                std::string_view(reinterpret_cast<const char*>(step_.bytes.data()), step_.bytes.size())};
      case upstream::NodeStep::Kind::read:
        if (lost_) {
          return {};
        }
        return {relay::RunStep::Kind::read, step_.count, {}};
      case upstream::NodeStep::Kind::authenticate:
        // The lines' settings always carry their credentials; another method is not run here.
        step_ = exchange_->resume(
            upstream::failure(upstream::SocksErrc::unsupportedAuthMethod, std::to_string(step_.method)));
        continue;
      case upstream::NodeStep::Kind::done:
        return {};
    }
  }
}

void NodeDial::wrote(const error_code& ec) noexcept {
  greetingSent_ = LoopClock::now();
  step_ = exchange_->resume(upstream::Cause{ec});
}

// The read step's answer is whole at the front of in_ (or the read failed): the exchange takes it,
// and what came behind it stays for the next step (or, behind the last answer, for the client).
void NodeDial::read(const error_code& ec) noexcept {
  if (ec) {
    if (exchange_->pipelined() && !settled_) {
      lost_ = true;  // run again in turn, on a new connection
      return;
    }
    const upstream::Cause err{ec == asio::error::eof && have_ > 0 ? core::unexpectedEof() : ec};
    have_ = 0;
    step_ = exchange_->resume(err);
    return;
  }
  if (step_.afterPipelinedGreeting) {
    answerTimer_.disarm();
    settled_ = true;
  }
  const std::size_t count = step_.count;
  std::array<std::uint8_t, 256 + 2> answer;
  std::copy_n(in_.begin(), count, answer.begin());
  std::copy(in_.begin() + static_cast<std::ptrdiff_t>(count), in_.begin() + static_cast<std::ptrdiff_t>(have_),
            in_.begin());
  have_ -= count;
  step_ = exchange_->resume({}, std::span<const std::uint8_t>(answer.data(), count));
}

void NodeDial::done() noexcept {
  if (exchange_->turnOnly() && pipelined_) {
    inTurnAgain(true);
    return;
  }
  if (const upstream::Cause& err = exchange_->failed()) {
    fail(err, exchange_->reply());
    return;
  }
  if (markIfServed_) {
    lines_.pipelining->markInTurn(dial_.nodeAddress);
  }
  owner_.nodeDialed(std::span<const std::uint8_t>(in_.data(), have_));
}

// A pipelined opening that cannot go on runs again in turn, on a new connection. A node that
// stalled on it, or wants no authentication, is marked at once; one that dropped the connection
// only once the opening in turn has worked.
void NodeDial::inTurnAgain(bool mark) noexcept {
  answerTimer_.disarm();
  if (mark) {
    lines_.pipelining->markInTurn(dial_.nodeAddress);
  } else {
    markIfServed_ = true;
  }
  pipelined_ = false;
  node_.close();
  exchange_.reset();
  nextEndpoint_ = 0;
  connectNext();
}

void NodeDial::answerOverdue() noexcept {
  if (phase_ == Phase::exchange && exchange_ && exchange_->pipelined() && !settled_) {
    inTurnAgain(true);
  }
}

void NodeDial::fail(const upstream::Cause& cause, std::optional<std::uint8_t> reply) noexcept {
  answerTimer_.disarm();
  owner_.nodeFailed(cause, reply);
}

}  // namespace tamsio::proxy
