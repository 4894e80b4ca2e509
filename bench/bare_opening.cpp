// The least work a tunnel opening through an authenticating SOCKS5 node takes: a reference for the
// benchmark's openings section, not part of the program. One thread, one epoll set, each socket
// registered once (edge-triggered), no deadlines, no counters, no error replies, no memory pooling:
// it takes a client's CONNECT head (an IPv4 literal and port) or its SOCKS5 greeting and request
// (IPv4), greets the node with user name and password in turn, answers the client once the node
// answered, then copies both ways until both ends have closed. Whatever goes wrong closes both
// connections. It makes the same system calls per tunnel as the program and nothing else.
//
//   bare_opening LISTEN_PORT NODE_PORT USER PASSWORD      (everything on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A single epoll loop in main accepts clients and hands each event to onClient or onNode, which
// move a Tunnel through its phases. The client's opening is read into the tunnel until it is
// complete. Then dial starts the node connection, and onNode sends each step of the SOCKS5
// exchange after the node's previous answer. Once relaying, both handlers use copy, one for each
// direction. A closed tunnel stays allocated until the current batch of events is over, because
// later events in it may still point there.
enum class Phase { head, socksGreeting, socksRequest, connecting, greeted, authenticated, requested, relaying, closed };

struct Tunnel;
// What an epoll event points to: it tells which of a tunnel's two sockets became ready without a
// lookup by descriptor.
struct Side {
  Tunnel* tunnel;
  bool client;
};

struct Tunnel {
  int client = -1;
  int node = -1;
  Phase phase = Phase::head;
  // Chosen by the client's first byte and read again only when the final answer is sent, in SOCKS
  // or HTTP form.
  bool socks = false;
  std::string in;
  std::uint8_t target[6] = {};  // IPv4 address and port, network order
  // Both sides keep the address of this object and epoll keeps the address of the sides, so a
  // Tunnel must not be copied or moved once created.
  Side clientSide{this, true};
  Side nodeSide{this, false};
  // Counts the directions that reached end of stream; the second one closes the tunnel.
  int ends = 0;
  // Once set, this side is not read again: another recv would give 0 again and count the same end
  // twice.
  bool clientEnded = false;
  bool nodeEnded = false;
};

int epollFd = -1;
sockaddr_in nodeAddress{};
std::string authentication;
// One buffer serves all tunnels because there is one thread and what a recv puts here is used
// before the next recv.
char buffer[65536];
std::vector<Tunnel*> closedInBatch;  // freed once the batch that may still name them is over

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the process.
void sendAll(int fd, const void* data, std::size_t n) { ::send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL); }

void closeTunnel(Tunnel* t) {
  ::close(t->client);
  // A tunnel that fails before dial has no node socket yet.
  if (t->node >= 0) {
    ::close(t->node);
  }
  t->phase = Phase::closed;
  closedInBatch.push_back(t);
}

void dial(Tunnel* t) {
  t->node = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ::connect(t->node, reinterpret_cast<const sockaddr*>(&nodeAddress), sizeof nodeAddress);
  // Registered after connect has started: an unconnected TCP socket reports EPOLLHUP, which onNode
  // would take for a failed connection.
  epoll_event e{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.ptr = &t->nodeSide}};
  ::epoll_ctl(epollFd, EPOLL_CTL_ADD, t->node, &e);
  t->phase = Phase::connecting;
}

// Copies what src has to dst; gives false once the tunnel is closed.
bool copy(Tunnel* t, int src, int dst, bool& ended) {
  for (;;) {
    const ssize_t n = ::recv(src, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      sendAll(dst, buffer, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buffer) {
        return true;
      }
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      return true;
    }
    // An error closes at once, while an end of stream is counted first. If the client ends first,
    // ends becomes 1 and the node can still send; when the node ends too, it becomes 2 and both
    // sockets are closed.
    if (n < 0 || ++t->ends == 2) {
      closeTunnel(t);
      return false;
    }
    ended = true;
    ::shutdown(dst, SHUT_WR);
    return true;
  }
}

void onClient(Tunnel* t, std::uint32_t events) {
  if (t->phase == Phase::relaying) {
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && !t->clientEnded) {
      copy(t, t->client, t->node, t->clientEnded);
    }
    return;
  }
  if (t->phase != Phase::head && t->phase != Phase::socksGreeting && t->phase != Phase::socksRequest) {
    return;
  }
  const ssize_t n = ::recv(t->client, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n <= 0) {
    // EAGAIN is normal here, since main calls in right after accept, before any data is known to
    // have arrived.
    if (n == 0 || errno != EAGAIN) {
      closeTunnel(t);
    }
    return;
  }
  // The opening may arrive in several reads, so each one is added and the whole is examined again.
  t->in.append(buffer, static_cast<std::size_t>(n));
  // 5 is the SOCKS version byte; an HTTP method starts with a letter.
  if (t->phase == Phase::head && t->in[0] == 5) {
    t->phase = Phase::socksGreeting;
    t->socks = true;
  }
  if (t->phase == Phase::socksGreeting) {
    // The second byte counts the methods that follow: 05 01 00 needs 2 + 1 = 3 bytes. The cast
    // keeps counts above 127 from turning negative where char is signed.
    if (t->in.size() < 2 || t->in.size() < 2u + static_cast<std::uint8_t>(t->in[1])) {
      return;
    }
    // Removes just the greeting, so a request that came in the same read stays and is handled
    // below.
    t->in.erase(0, 2 + static_cast<std::uint8_t>(t->in[1]));
    sendAll(t->client, "\x05\x00", 2);
    t->phase = Phase::socksRequest;
    if (t->in.empty()) {
      return;
    }
  }
  if (t->phase == Phase::socksRequest) {
    // Four leading bytes, four of address and two of port.
    if (t->in.size() < 10) {
      return;
    }
    std::memcpy(t->target, t->in.data() + 4, 6);
    t->in.clear();
    dial(t);
    return;
  }
  if (t->in.find("\r\n\r\n") == std::string::npos) {
    return;
  }
  // CONNECT a.b.c.d:port HTTP/1.1
  const std::size_t space = t->in.find(' ');
  const std::size_t colon = t->in.find(':', space);
  const std::size_t end = t->in.find(' ', colon);
  const std::string ip = t->in.substr(space + 1, colon - space - 1);
  const int port = std::atoi(t->in.substr(colon + 1, end - colon - 1).c_str());
  if (space == std::string::npos || colon == std::string::npos || ::inet_pton(AF_INET, ip.c_str(), t->target) != 1) {
    closeTunnel(t);
    return;
  }
  // High byte first, as SOCKS5 wants it: 443 is 0x01BB, giving 1 and 187.
  t->target[4] = static_cast<std::uint8_t>(port >> 8);
  t->target[5] = static_cast<std::uint8_t>(port & 0xff);
  t->in.clear();
  dial(t);
}

void onNode(Tunnel* t, std::uint32_t events) {
  switch (t->phase) {
    case Phase::connecting:
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        closeTunnel(t);
      } else if ((events & EPOLLOUT) != 0) {
        // The first writable event means the connection is up. The greeting offers one method, 2,
        // user name and password.
        sendAll(t->node, "\x05\x01\x02", 3);
        t->phase = Phase::greeted;
      }
      return;
    case Phase::greeted:
    case Phase::authenticated:
    case Phase::requested: {
      const ssize_t n = ::recv(t->node, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN) {
          closeTunnel(t);
        }
        return;
      }
      if (t->phase == Phase::greeted) {
        sendAll(t->node, authentication.data(), authentication.size());
        t->phase = Phase::authenticated;
      } else if (t->phase == Phase::authenticated) {
        std::uint8_t request[10] = {5, 1, 0, 1};
        std::memcpy(request + 4, t->target, 6);
        sendAll(t->node, request, sizeof request);
        t->phase = Phase::requested;
      } else {
        if (t->socks) {
          // The length is given explicitly because the reply contains zero bytes.
          sendAll(t->client, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
        } else {
          sendAll(t->client, "HTTP/1.1 200 Connection established\r\n\r\n", 39);
        }
        t->phase = Phase::relaying;
      }
      return;
    }
    case Phase::relaying:
      if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && !t->nodeEnded) {
        copy(t, t->node, t->client, t->nodeEnded);
      }
      return;
    default:
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    return 2;
  }
  nodeAddress.sin_family = AF_INET;
  nodeAddress.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  nodeAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string user = argv[3];
  const std::string password = argv[4];
  // Version 1, then each text behind its length byte: user "bob" with password "xy" gives 01 03
  // bob 02 xy, 8 bytes.
  authentication = std::string("\x01", 1) + static_cast<char>(user.size()) + user +
                   static_cast<char>(password.size()) + password;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    return 1;
  }
  epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  // The null pointer marks the listener; tunnel sockets carry a Side.
  epoll_event listening{EPOLLIN | EPOLLET, {.ptr = nullptr}};
  ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &listening);

  epoll_event events[128];
  for (;;) {
    // Closing the sockets took them out of the epoll set, so the next wait cannot return these
    // tunnels.
    for (Tunnel* t : closedInBatch) {
      delete t;
    }
    closedInBatch.clear();
    const int n = ::epoll_wait(epollFd, events, 128, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        // Edge-triggered: several waiting clients may be announced by one event, so accept runs
        // until it fails.
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) {
            break;
          }
          auto* t = new Tunnel;
          t->client = fd;
          epoll_event e{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.ptr = &t->clientSide}};
          ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &e);
          onClient(t, EPOLLIN);
        }
        continue;
      }
      const Side* side = static_cast<const Side*>(events[i].data.ptr);
      // An earlier event of this batch, perhaps for the other socket, may have closed the tunnel.
      if (side->tunnel->phase == Phase::closed) {
        continue;
      }
      side->client ? onClient(side->tunnel, events[i].events) : onNode(side->tunnel, events[i].events);
    }
  }
}
