// A relay driven by a schedule instead of by a loop: both of its sockets are AF_UNIX stream pairs
// (a send lands in the peer's queue before the call returns, so nothing depends on timing) or TCP
// connections on 127.0.0.1 (whose loopback delivers within the send too, and whose kernel reports
// room again only after a send found none, as with every real peer), the schedule plays the client
// and the target, and it decides when the readiness reports reach the relay. The reports are the kernel's own: an edge-triggered epoll of the schedule's, registered
// like the event loop registers, hands over exactly what the loop would have seen, only later,
// coalesced with whatever came since.
//
// Shared by the unit test's table of schedules and the fuzz target over schedules. Nothing here
// asserts: check() says what went wrong, or nothing.
#pragma once

#include "core/event_loop.hpp"
#include "relay/copy_pools.hpp"
#include "relay/joint.hpp"
#include "relay/loop_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tamsio::relay::testing {

// The byte at position i of either direction's stream; each direction has its own seed.
inline char patternByte(std::uint64_t i, bool up) {
  return static_cast<char>((i * 31 + (i >> 9) + (up ? 7 : 101)) & 0xff);
}

class ScheduledRelay final : public Joint::Owner, public LoopSocket::Owner {
 public:
  enum class Side { client, target };

  // bufferBytes: the send (and for TCP the receive) buffer of every socket, which the kernel
  // rounds up to its minimum.
  ScheduledRelay(int bufferBytes, bool tcp) : tcp_(tcp) {
    int client[2];
    int target[2];
    pair(client, bufferBytes, tcp);
    pair(target, bufferBytes, tcp);
    peers_[0].fd = client[1];
    peers_[1].fd = target[1];
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    clientSocket_.attach(loop_, client[0], true);
    targetSocket_.attach(loop_, target[0], true);
    watch(clientSocket_);
    watch(targetSocket_);
    joint_.start();
  }
  ScheduledRelay(const ScheduledRelay&) = delete;
  ScheduledRelay& operator=(const ScheduledRelay&) = delete;
  ~ScheduledRelay() {
    clientSocket_.close();
    targetSocket_.close();
    for (Peer& p : peers_) {
      if (p.fd >= 0) {
        ::close(p.fd);
      }
    }
    ::close(epoll_);
    releaseSpares();
  }

  // The peer sends up to n more bytes of its stream, as many as its socket takes now.
  void send(Side side, std::size_t n) {
    Peer& p = peer(side);
    if (p.fd < 0 || p.shut) {
      return;
    }
    std::string chunk(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      chunk[i] = patternByte(p.sent + i, side == Side::client);
    }
    const ssize_t put = ::send(p.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      p.sent += static_cast<std::uint64_t>(put);
    }
  }

  // The peer ends its stream (its sending side).
  void shutdown(Side side) {
    Peer& p = peer(side);
    if (p.fd >= 0 && !p.shut) {
      ::shutdown(p.fd, SHUT_WR);
      p.shut = true;
    }
  }

  // The peer goes away at once; with bytes it has not read, the relay's side sees a reset.
  void vanish(Side side) {
    Peer& p = peer(side);
    if (p.fd >= 0) {
      ::close(p.fd);
      p.fd = -1;
      p.vanished = true;
    }
  }

  // The peer reads up to n bytes (checking each against the other side's stream).
  void take(Side side, std::size_t n) {
    Peer& p = peer(side);
    const bool up = side == Side::target;  // what the target reads went up
    char chunk[8192];
    while (p.fd >= 0 && n > 0) {
      const ssize_t got = ::recv(p.fd, chunk, std::min(n, sizeof chunk), MSG_DONTWAIT);
      if (got == 0) {
        p.sawEnd = true;
        return;
      }
      if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          p.sawError = true;
        }
        return;
      }
      for (ssize_t i = 0; i < got; ++i) {
        if (chunk[i] != patternByte(p.received + static_cast<std::uint64_t>(i), up)) {
          fault_ = fault_.empty() ? "a byte out of order or changed" : fault_;
        }
      }
      p.received += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
  }

  // Hands the relay every report the loop would have fetched by now. True when there was one.
  bool deliver() {
    epoll_event events[8];
    const int n = ::epoll_wait(epoll_, events, 8, 0);
    for (int i = 0; i < n; ++i) {
      static_cast<LoopSocket*>(events[i].data.ptr)->onReady(events[i].events);
    }
    return n > 0;
  }

  // Runs the directions that yielded, as the owner's posted resume would.
  bool resume() {
    if (!yielded_ || ended_) {
      return false;
    }
    yielded_ = false;
    joint_.resume();
    return true;
  }

  // Plays on until nothing moves: the peers read all there is, reports are delivered, yields
  // resumed. Then says what went wrong, or nothing: every byte sent arrived once and in order, an
  // end sent was passed on, and the relay waits for nothing that has already come.
  std::string settle() {
    for (int round = 0; round < 100000; ++round) {
      const std::uint64_t before = peers_[0].received + peers_[1].received;
      take(Side::client, SIZE_MAX);
      take(Side::target, SIZE_MAX);
      bool moved = peers_[0].received + peers_[1].received != before;
      moved |= deliver();
      moved |= resume();
      if (!moved && !(tcp_ && arrivalsPending())) {
        break;
      }
    }
    if (!fault_.empty()) {
      return fault_;
    }
    const Peer& client = peers_[0];
    const Peer& target = peers_[1];
    if (client.vanished || target.vanished) {
      // What arrived is a prefix (checked byte by byte). A peer that went away with nothing unread
      // looks like one that ended its stream, so the relay may wait on the other; once that one
      // has ended or gone too, the relay has ended.
      if (!ended_ && (client.shut || client.vanished) && (target.shut || target.vanished)) {
        return "the relay goes on after both peers ended or went away";
      }
      return {};
    }
    if (target.received != client.sent) {
      return "up: " + std::to_string(target.received) + " of " + std::to_string(client.sent) + " bytes arrived";
    }
    if (client.received != target.sent) {
      return "down: " + std::to_string(client.received) + " of " + std::to_string(target.sent) + " bytes arrived";
    }
    if (client.shut != target.sawEnd || target.shut != client.sawEnd) {
      return "an end of stream was not passed on";
    }
    if (client.shut && target.shut && !ended_) {
      return "both ends passed on, but the relay has not ended";
    }
    if (ended_ && !(client.shut && target.shut) && first_ == boost::asio::error::eof) {
      return "the relay ended before both streams did";
    }
    if (ended_ && first_ != boost::asio::error::eof) {
      return "the relay failed: " + first_.message();
    }
    return {};
  }

  bool ended() const { return ended_; }

 private:
  struct Peer {
    int fd = -1;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    bool shut = false;
    bool vanished = false;
    bool sawEnd = false;
    bool sawError = false;
  };

  Peer& peer(Side side) { return peers_[side == Side::client ? 0 : 1]; }

  // TCP may still hold bytes back for a moment (a delayed acknowledgement, a small segment waiting
  // for one): whether something arrives for a peer or a report for the relay within 200 ms.
  bool arrivalsPending() {
    auto open = [](const Peer& p) { return p.sawEnd || p.sawError ? -1 : p.fd; };  // an end stays readable
    pollfd waits[3] = {{epoll_, POLLIN, 0}, {open(peers_[0]), POLLIN, 0}, {open(peers_[1]), POLLIN, 0}};
    return ::poll(waits, 3, 200) > 0;
  }

  // Two connected non-blocking sockets: [0] the relay's, [1] the peer's.
  static void pair(int (&fds)[2], int bufferBytes, bool tcp) {
    if (!tcp) {
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
      for (const int fd : fds) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
      }
      return;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    fds[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (const int option : {SO_SNDBUF, SO_RCVBUF}) {
      ::setsockopt(fds[1], SOL_SOCKET, option, &bufferBytes, sizeof bufferBytes);
      ::setsockopt(listener, SOL_SOCKET, option, &bufferBytes, sizeof bufferBytes);  // the accepted one's
    }
    const int on = 1;  // small writes leave at once, not behind an acknowledgement
    ::setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::connect(fds[1], reinterpret_cast<sockaddr*>(&address), sizeof address);
    fds[0] = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::close(listener);
  }

  void watch(LoopSocket& s) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &s;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd(), &ev);
  }

  void socketReady(LoopSocket&) noexcept override {
    if (!ended_) {
      joint_.onReady();
    }
  }
  void jointEnded(const boost::system::error_code& first) noexcept override {
    ended_ = true;
    first_ = first;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, clientSocket_.fd(), nullptr);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, targetSocket_.fd(), nullptr);
    clientSocket_.close();
    targetSocket_.close();
  }
  void jointYielded() noexcept override { yielded_ = true; }

  bool tcp_;
  core::EventLoop loop_;  // only registers the sockets; never runs
  int epoll_ = -1;
  LoopSocket clientSocket_{*this};
  LoopSocket targetSocket_{*this};
  Joint joint_{clientSocket_, targetSocket_, nullptr, *this};
  Peer peers_[2];
  bool yielded_ = false;
  bool ended_ = false;
  boost::system::error_code first_;
  std::string fault_;
};

}  // namespace tamsio::relay::testing
