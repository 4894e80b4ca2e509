// The dial of a line's node for one opening, on the connection's event loop: the node's name
// looked up (the cached addresses first, the lookup off the loop), its addresses tried in turn, the
// node exchange (upstream/node_exchange.hpp) run over the first that connects by the step runner
// (relay/step_runner.hpp), and a pipelined opening that the node cannot take run again in turn on a
// new connection. The connection that owns it keeps the opening's deadline and ends the dial by
// destroying it.
#pragma once

#include "core/event_loop.hpp"
#include "proxy/line_dials.hpp"
#include "relay/loop_socket.hpp"
#include "relay/step_runner.hpp"
#include "table/session.hpp"
#include "upstream/node_exchange.hpp"
#include "upstream/socks_error.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamsio::proxy {

class NodeDial {
 public:
  class Owner {
   public:
    // The node has answered with success: the node socket carries the tunnel, and `early` holds
    // what the target sent behind the reply. The dial may be destroyed in the call.
    virtual void nodeDialed(std::span<const std::uint8_t> early) noexcept = 0;
    // The dial failed: why, and the node's reply code when it answered the request with one other
    // than success. The dial may be destroyed in the call.
    virtual void nodeFailed(const upstream::Cause& cause, std::optional<std::uint8_t> reply) noexcept = 0;

   protected:
    ~Owner() = default;
  };

  // node: the connection's socket for the node, closed; the dial opens it on loop. line and dial
  // outlive the dial. deadline: the opening's, which also bounds the name's lookup.
  NodeDial(core::EventLoop& loop, const LineAccess& lines, relay::LoopSocket& node, Owner& owner,
           const table::Session& line, const LineDial& dial, std::string targetHost, int targetPort,
           core::LoopClock::time_point deadline) noexcept;
  NodeDial(const NodeDial&) = delete;
  NodeDial& operator=(const NodeDial&) = delete;
  ~NodeDial();

  void start() noexcept;
  // The loop reported a change of the node socket's readiness.
  void socketReady() noexcept;
  // Whether the dial still waits for the name's lookup.
  bool lookingUp() const noexcept { return phase_ == Phase::lookup; }

  // The step runner's side (relay/step_runner.hpp).
  relay::RunStep next() noexcept;
  void wrote(const boost::system::error_code& ec) noexcept;
  std::span<std::uint8_t> room() noexcept { return {in_.data() + have_, in_.size() - have_}; }
  void received(std::size_t n) noexcept { have_ += n; }
  std::size_t have() const noexcept { return have_; }
  void read(const boost::system::error_code& ec) noexcept;

 private:
  enum class Phase { lookup, connecting, exchange };

  struct AnswerTimer final : core::Deadline {
    NodeDial& dial;
    explicit AnswerTimer(NodeDial& d) : dial(d) {}
    void onDeadline() noexcept override { dial.answerOverdue(); }
  };

  void lookUp(const std::string& host, unsigned short port) noexcept;
  void lookedUp(const boost::system::error_code& ec, std::vector<boost::asio::ip::tcp::endpoint> found) noexcept;
  void connectNext() noexcept;
  void connected() noexcept;
  void drive() noexcept;
  void done() noexcept;
  void inTurnAgain(bool mark) noexcept;
  void answerOverdue() noexcept;
  void fail(const upstream::Cause& cause, std::optional<std::uint8_t> reply) noexcept;

  core::EventLoop& loop_;
  const LineAccess& lines_;
  relay::LoopSocket& node_;
  Owner& owner_;
  const table::Session& line_;
  const LineDial& dial_;
  const std::string targetHost_;
  const int targetPort_;
  const core::LoopClock::time_point deadline_;
  Phase phase_ = Phase::lookup;

  std::shared_ptr<NodeDial*> lookupToken_;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
  std::size_t nextEndpoint_ = 0;
  boost::asio::ip::tcp::endpoint connecting_;
  upstream::Cause connectError_;

  std::optional<upstream::NodeExchange> exchange_;
  upstream::NodeStep step_;
  std::array<std::uint8_t, 256 + 2> in_{};  // the node's answers, and what the target sent behind
  std::size_t have_ = 0;
  core::LoopClock::time_point greetingSent_{};
  bool pipelined_ = false;
  bool settled_ = false;       // the node has answered what came behind its greeting
  bool markIfServed_ = false;  // a pipelined opening was lost: mark the node if in turn works
  bool lost_ = false;          // the node dropped a pipelined opening before it settled
  AnswerTimer answerTimer_{*this};
};

}  // namespace tamsio::proxy
