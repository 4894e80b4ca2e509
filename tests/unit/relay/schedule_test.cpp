// The relay and the step runner under schedules of arrivals, ends, resets and full buffers, with
// the loop's reports handed over late and coalesced (scheduled_relay.hpp): every byte arrives once
// and in order, every end is passed on, and nothing waits for a report that has already come.
#include "relay/step_runner.hpp"
#include "scheduled_relay.hpp"
#include "upstream/node_exchange.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

namespace tamsio::relay {
namespace {

using testing::ScheduledRelay;
using Side = ScheduledRelay::Side;

// A schedule in words: "c+N"/"t+N" the client/target sends N bytes; "c-N"/"t-N" it reads up to N;
// "c."/"t." it ends its stream; "c!"/"t!" it goes away at once; "d" the reports so far reach the
// relay; "r" the directions that yielded run again.
void play(ScheduledRelay& relay, const std::string& schedule) {
  std::istringstream words(schedule);
  std::string word;
  while (words >> word) {
    if (word == "d") {
      relay.deliver();
      continue;
    }
    if (word == "r") {
      relay.resume();
      continue;
    }
    const Side side = word[0] == 'c' ? Side::client : Side::target;
    const std::size_t n = word.size() > 2 ? std::stoul(word.substr(2)) : 0;
    switch (word[1]) {
      case '+': relay.send(side, n); break;
      case '-': relay.take(side, n); break;
      case '.': relay.shutdown(side); break;
      case '!': relay.vanish(side); break;
      default: FAIL() << "unknown word " << word;
    }
  }
}

struct Schedule {
  const char* name;
  int buffer;  // every socket's send buffer
  const char* words;
};

// The stalls these guard against: a report that came while its direction was busy writing, and an
// end that came with the last bytes.
const Schedule schedules[] = {
    {"slow reader of a long response", 4096, "t+60000 d t+60000 d c-3000 t+60000 d c-100000 d t+20000 c-5000 d"},
    {"reader pauses while the target trickles", 4096,
     "t+1000 d t+1000 d t+1000 d t+1000 d t+1000 d t+1000 d c-1500 d t+1000 t+1000 d c-1"},
    {"slow writer of a long upload", 4096, "c+60000 d c+60000 t-2000 d c+60000 d t-70000 d"},
    {"both ways full at once", 4096, "c+50000 t+50000 d c+50000 t+50000 d c-1000 t-1000 d c+10 t+10"},
    {"bytes and their end in one report", 65536, "c+100 c. t+200 t. d"},
    {"the end in a report of its own", 65536, "c+100 d c. d t+5 d t. d"},
    {"the end while the other side is full", 4096, "t+100000 d c+10 c. d t. c-500 d"},
    {"the end behind bytes that wait to be written", 4096, "t+80000 t. d c-2000 d"},
    {"reports held back over many arrivals", 4096, "t+3000 t+3000 t+3000 c+3000 c+3000 c-100 t-100 t+3000 d"},
    {"bulk through a pipe with the reader behind", 1 << 20,
     "t+400000 d c-1000 d t+400000 d r c-70000 d r t+400000 d r"},
    {"bulk turns to short messages", 1 << 20, "t+300000 d r c-300000 d r t+10 d t+10 d c-5 t+300000 d"},
    {"a short message into a full pipe's wake", 1 << 20, "c+200000 d r t-10 d r c+3 d r"},
    {"the client goes away with bytes unread", 4096, "t+30000 d c!"},
    {"the target goes away with bytes unread", 4096, "c+30000 d t!"},
    {"the client goes away while its upload waits", 4096, "c+30000 d t-100 c! d"},
};

TEST(RelaySchedule, EveryByteAndEveryEndArrives) {
  for (const bool tcp : {false, true})
  for (const Schedule& s : schedules) {
    SCOPED_TRACE(std::string(s.name) + (tcp ? " (TCP)" : " (AF_UNIX)"));
    ScheduledRelay relay(s.buffer, tcp);
    play(relay, s.words);
    EXPECT_EQ(relay.settle(), "");
    // Then both streams end: the ends are passed on and the relay ends, whatever stood in the way.
    relay.shutdown(Side::client);
    relay.shutdown(Side::target);
    EXPECT_EQ(relay.settle(), "");
    EXPECT_TRUE(relay.ended());
  }
}

// The node exchange over a socket pair under the same kind of schedule: the node's answers in
// every split, the node's end with or inside them. The runner must finish as soon as the reports
// that decide it have come, never waiting for another.
class NodeSteps {
 public:
  explicit NodeSteps(const upstream::NodeSettings& settings) : exchange_(settings, "example.com", 443) {
    step_ = exchange_.start();
  }

  RunStep next() {
    switch (step_.kind) {
      case upstream::NodeStep::Kind::write:
        return {RunStep::Kind::write, 0,
                std::string_view(reinterpret_cast<const char*>(step_.bytes.data()), step_.bytes.size())};
      case upstream::NodeStep::Kind::read:
        return {RunStep::Kind::read, step_.count, {}};
      default:
        return {};
    }
  }
  void wrote(const boost::system::error_code& ec) { step_ = exchange_.resume(upstream::Cause{ec}); }
  std::span<std::uint8_t> room() { return {in_.data() + have_, in_.size() - have_}; }
  void received(std::size_t n) { have_ += n; }
  std::size_t have() const { return have_; }
  void read(const boost::system::error_code& ec) {
    if (ec) {
      have_ = 0;
      step_ = exchange_.resume(upstream::Cause{ec});
      return;
    }
    std::array<std::uint8_t, 300> answer;
    const std::size_t count = step_.count;
    std::copy_n(in_.begin(), count, answer.begin());
    std::copy(in_.begin() + static_cast<std::ptrdiff_t>(count), in_.begin() + static_cast<std::ptrdiff_t>(have_),
              in_.begin());
    have_ -= count;
    step_ = exchange_.resume({}, std::span<const std::uint8_t>(answer.data(), count));
  }

  const upstream::NodeExchange& exchange() const { return exchange_; }

 private:
  upstream::NodeExchange exchange_;
  upstream::NodeStep step_;
  std::array<std::uint8_t, 300> in_{};
  std::size_t have_ = 0;
};

class RunnerOverPair final : public LoopSocket::Owner {
 public:
  RunnerOverPair() {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair);
    node = pair[1];
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    socket_.attach(loop_, pair[0], false);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &socket_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, pair[0], &ev);
  }
  ~RunnerOverPair() {
    socket_.close();
    if (node >= 0) {
      ::close(node);
    }
    ::close(epoll_);
  }

  // Hands over the reports so far; the runner runs on each.
  void deliver() {
    epoll_event events[4];
    const int n = ::epoll_wait(epoll_, events, 4, 0);
    for (int i = 0; i < n; ++i) {
      socket_.onReady(events[i].events);
    }
  }
  bool done() const { return done_; }
  const NodeSteps& steps() const { return steps_; }

  int node = -1;  // the node's end

 private:
  void socketReady(LoopSocket& s) noexcept override {
    if (!done_) {
      done_ = RunSteps(s, steps_);
    }
  }

  core::EventLoop loop_;
  int epoll_ = -1;
  LoopSocket socket_{*this};
  upstream::NodeSettings settings_{upstream::StandardVersion5,
                                   upstream::CmdConnect,
                                   {upstream::AuthMethodNotRequired, upstream::AuthMethodUsernamePassword},
                                   upstream::NodeCredentials{"u", "pw"}};
  NodeSteps steps_{settings_};
  bool done_ = false;
};

TEST(RunnerSchedule, FinishesOnTheReportsThatDecideIt) {
  // The node's answers as one stream: method 2 chosen, user name/password accepted, success with
  // an IPv4 address bound, then the target's first bytes.
  const std::string answers = std::string("\x05\x02", 2) + std::string("\x01\x00", 2) +
                              std::string("\x05\x00\x00\x01\x0a\x00\x00\x01\x01\xbb", 10) + "HELLO";
  const std::size_t replyEnds = 14;
  // Every split of the answers in two pieces, with the node's end nowhere, behind the first piece
  // (in the same report or its own) or behind the second.
  for (std::size_t split = 0; split <= answers.size(); ++split) {
    for (int end = 0; end < 4; ++end) {
      SCOPED_TRACE("split " + std::to_string(split) + ", end " + std::to_string(end));
      RunnerOverPair r;
      r.deliver();  // connected: the greeting goes out
      ::send(r.node, answers.data(), split, MSG_NOSIGNAL);
      if (end == 1) {
        ::shutdown(r.node, SHUT_WR);
      }
      r.deliver();
      if (end == 2) {
        ::shutdown(r.node, SHUT_WR);
        r.deliver();
      }
      if (end != 1 && end != 2) {
        ::send(r.node, answers.data() + split, answers.size() - split, MSG_NOSIGNAL);
        if (end == 3) {
          ::shutdown(r.node, SHUT_WR);
        }
        r.deliver();
      }
      const bool whole = end == 0 || end == 3 || split >= replyEnds;
      EXPECT_TRUE(r.done()) << "the runner waits for a report that already came";
      if (r.done()) {
        EXPECT_EQ(static_cast<bool>(r.steps().exchange().failed()), !whole)
            << r.steps().exchange().failed().Text;
      }
    }
  }
}

}  // namespace
}  // namespace tamsio::relay
