// The loop-driven relay over real TCP connections on 127.0.0.1: bytes both ways with half-closes
// passed on, a bulk transfer that yields and arrives whole, a reset that cuts both sides, and a cut
// from the owner.
#include "relay/joint.hpp"

#include "core/event_loop.hpp"
#include "relay/copy_pools.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tamsio::relay {
namespace {

// Two connected TCP sockets on 127.0.0.1; the first is non-blocking (the relay's side).
std::pair<int, int> tcpPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int outside = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(outside, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int inside = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  ::close(listener);
  return {inside, outside};
}

// Owns both relay-side sockets on a loop thread and hands their reports to the joint.
class Tunnel final : public Joint::Owner, public LoopSocket::Owner {
 public:
  Tunnel() {
    clientPeer = clientPair_.second;
    targetPeer = targetPair_.second;
    thread_ = std::thread([this] {
      loop_.run();
      releaseSpares();  // the copy buffers and pipes the thread kept for reuse
    });
    loop_.post([this] {
      client_.attach(loop_, clientPair_.first, true);
      target_.attach(loop_, targetPair_.first, true);
      joint_.start();
    });
  }
  ~Tunnel() {
    loop_.stop();
    thread_.join();
    ::close(clientPeer);
    if (targetPeer >= 0) {
      ::close(targetPeer);
    }
  }

  void cut() {
    loop_.post([this] { joint_.cut(); });
  }

  // How the relay ended: the first direction's error, then up and down.
  std::tuple<boost::system::error_code, std::int64_t, std::int64_t> result() { return done_.get_future().get(); }

  int clientPeer = -1;  // the client's own end
  int targetPeer = -1;  // the target's own end

 private:
  void socketReady(LoopSocket&) noexcept override {
    if (!closed_) {
      joint_.onReady();
    }
  }

  void jointEnded(const boost::system::error_code& first) noexcept override {
    closed_ = true;
    client_.close();
    target_.close();
    done_.set_value({first, joint_.up(), joint_.down()});
  }
  void jointYielded() noexcept override {
    ++yields_;
    loop_.post([this] {
      if (!closed_) {
        joint_.resume();
      }
    });
  }

  const std::pair<int, int> clientPair_ = tcpPair();
  const std::pair<int, int> targetPair_ = tcpPair();
  core::EventLoop loop_;
  LoopSocket client_{*this};
  LoopSocket target_{*this};
  Joint joint_{client_, target_, nullptr, *this};
  bool closed_ = false;
  int yields_ = 0;
  std::promise<std::tuple<boost::system::error_code, std::int64_t, std::int64_t>> done_;
  std::thread thread_;
};

std::string readAll(int fd, bool& reset) {
  std::string out;
  char chunk[65536];
  reset = false;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else {
      reset = n < 0;
      return out;
    }
  }
}

void sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
}

TEST(Joint, BothWaysWithHalfClosesPassedOn) {
  Tunnel t;
  sendAll(t.clientPeer, "hello");
  ::shutdown(t.clientPeer, SHUT_WR);
  bool reset = false;
  EXPECT_EQ(readAll(t.targetPeer, reset), "hello");  // then the end, passed on
  EXPECT_FALSE(reset);
  sendAll(t.targetPeer, "world!");
  ::shutdown(t.targetPeer, SHUT_WR);
  EXPECT_EQ(readAll(t.clientPeer, reset), "world!");
  EXPECT_FALSE(reset);
  const auto [first, up, down] = t.result();
  EXPECT_EQ(first, boost::asio::error::eof);
  EXPECT_EQ(up, 5);
  EXPECT_EQ(down, 6);
}

TEST(Joint, BulkArrivesWholeAcrossYields) {
  Tunnel t;
  std::string bulk(8 << 20, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) {
    bulk[i] = static_cast<char>(i * 7 + i / 4096);
  }
  std::thread writer([&] {
    sendAll(t.targetPeer, bulk);
    ::shutdown(t.targetPeer, SHUT_WR);
  });
  bool reset = false;
  const std::string got = readAll(t.clientPeer, reset);
  writer.join();
  EXPECT_TRUE(got == bulk);
  ::shutdown(t.clientPeer, SHUT_WR);
  const auto [first, up, down] = t.result();
  EXPECT_EQ(down, static_cast<std::int64_t>(bulk.size()));
  EXPECT_EQ(up, 0);
}

// A stream that turns from bulk to short messages and back: the copy changes between the buffer
// and the pipe on the way, and every byte arrives in order.
TEST(Joint, BulkAndShortMessagesInTurnArriveInOrder) {
  Tunnel t;
  std::string sent;
  auto bulk = [&sent](char seed) {
    std::string part(1 << 20, '\0');
    for (std::size_t i = 0; i < part.size(); ++i) {
      part[i] = static_cast<char>(seed + i * 13 + i / 1000);
    }
    sent += part;
    return part;
  };
  const std::string first = bulk('a');
  std::vector<std::string> messages;
  for (int i = 0; i < 40; ++i) {
    messages.push_back("message " + std::to_string(i) + "\n");
    sent += messages.back();
  }
  const std::string last = bulk('z');
  std::thread writer([&] {
    sendAll(t.targetPeer, first);
    for (const std::string& message : messages) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // each its own burst
      sendAll(t.targetPeer, message);
    }
    sendAll(t.targetPeer, last);
    ::shutdown(t.targetPeer, SHUT_WR);
  });
  bool reset = false;
  const std::string got = readAll(t.clientPeer, reset);
  writer.join();
  EXPECT_FALSE(reset);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  ::shutdown(t.clientPeer, SHUT_WR);
  const auto [first_, up, down] = t.result();
  EXPECT_EQ(down, static_cast<std::int64_t>(sent.size()));
}

// A sender that has written all it had and waits, with no end of stream behind it: every byte still
// has to come through, however the reads happen to split (a splice may stop short of what is queued).
TEST(Joint, EveryQueuedByteComesThroughWithoutAnEnd) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Tunnel t;
    // Many small segments, queued while the client does not read: a splice takes at most one per
    // pipe slot, so it stops short of the queue.
    const int on = 1;
    ::setsockopt(t.targetPeer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string piece(100, 'b');
    std::string bulk;
    for (int i = 0; i < 2000; ++i) {
      bulk += piece;
    }
    std::thread writer([&] {
      for (int i = 0; i < 2000; ++i) {
        sendAll(t.targetPeer, piece);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const timeval patience{5, 0};
    ::setsockopt(t.clientPeer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::size_t got = 0;
    char chunk[65536];
    while (got < bulk.size()) {
      const ssize_t n = ::recv(t.clientPeer, chunk, sizeof chunk, 0);
      if (n <= 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    writer.join();
    EXPECT_EQ(got, bulk.size());
    ::shutdown(t.clientPeer, SHUT_WR);
    ::shutdown(t.targetPeer, SHUT_WR);
    t.result();
  }
}

TEST(Joint, ResetOnOneSideResetsTheOther) {
  Tunnel t;
  sendAll(t.clientPeer, "request");
  const linger now{1, 0};
  ::setsockopt(t.targetPeer, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(t.targetPeer);
  t.targetPeer = -1;
  bool reset = false;
  readAll(t.clientPeer, reset);
  EXPECT_TRUE(reset);
  const auto [first, up, down] = t.result();
  EXPECT_NE(first, boost::asio::error::eof);
  EXPECT_TRUE(first);
}

TEST(Joint, CutResetsBoth) {
  Tunnel t;
  sendAll(t.clientPeer, "x");
  bool reset = false;
  char byte;
  EXPECT_EQ(::recv(t.targetPeer, &byte, 1, 0), 1);
  t.cut();
  readAll(t.clientPeer, reset);
  EXPECT_TRUE(reset);
  readAll(t.targetPeer, reset);
  EXPECT_TRUE(reset);
  EXPECT_EQ(std::get<0>(t.result()), boost::asio::error::operation_aborted);
}

}  // namespace
}  // namespace tamsio::relay
