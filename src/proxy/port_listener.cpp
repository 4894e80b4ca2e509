#include "proxy/port_listener.hpp"

#include "core/accept_pause.hpp"
#include "core/descriptors.hpp"
#include "core/log.hpp"
#include "relay/copy_pools.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tamsio::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int KeepAliveSeconds = 30;

std::int64_t softDescriptorLimit() {
  return core::softDescriptorLimit().value_or(std::numeric_limits<std::int64_t>::max() / 2);
}

// Open descriptors of the process; -1 when there is no descriptor left even for the listing.
// Without /proc it gives 0, and the socket numbers alone guard the reserve.
std::int64_t countOpenDescriptors() {
  if (const auto open = core::countOpenDescriptors()) {
    return *open;
  }
  return errno == EMFILE || errno == ENFILE ? -1 : 0;
}

// Keeps binding away from the process's last descriptors.
//
// Counting open descriptors exactly means listing /proc/self/fd, which takes time in proportion to
// their number: once per port would make a call that binds thousands of ports slow. So the count is
// taken now and then (after 64 listeners opened since, or when it is a second old) and moved in
// between by the listeners opened and closed here, which is what binding adds. Connections that come
// and go meanwhile are seen at the next count; within twice the reserve of the limit every check
// counts afresh. Each new socket's own number is checked too, at no cost: the kernel hands out the
// lowest free descriptor, so a socket numbered n shows that the n below it are all taken.
//
// Once the reserve is reached, ports are refused for a moment without counting again (unless one of
// our listeners closes meanwhile): a call then counts up through the remaining port numbers, and
// must not list /proc for each of them.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(int reserve) : reserve_(reserve) {}

  // Whether one more listener may be opened; it is counted if so.
  bool takeOne() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now < refuseUntil_) {
      return false;
    }
    const std::int64_t limit = softDescriptorLimit();
    if (!counted_ || sinceCount_ >= RecountAfterOpens || now - countedAt_ >= RecountAfter ||
        limit - *counted_ - sinceCount_ <= 2 * reserve_) {
      const std::int64_t open = countOpenDescriptors();
      counted_ = open < 0 ? limit : open;
      sinceCount_ = 0;
      countedAt_ = now;
    }
    if (limit - *counted_ - sinceCount_ <= reserve_) {
      refuseUntil_ = now + RefusePause;
      counted_.reset();
      return false;
    }
    ++sinceCount_;
    return true;
  }

  // A listener counted by takeOne has closed, or never opened.
  void giveBack() {
    std::lock_guard lock(mutex_);
    --sinceCount_;
    refuseUntil_ = {};
  }

  // Whether a fresh socket numbered fd leaves the reserve free.
  bool leavesReserve(int fd) const { return fd + reserve_ < softDescriptorLimit(); }

 private:
  static constexpr std::int64_t RecountAfterOpens = 64;
  static constexpr std::chrono::seconds RecountAfter{1};
  static constexpr std::chrono::milliseconds RefusePause{100};

  const int reserve_;
  std::mutex mutex_;
  std::optional<std::int64_t> counted_;
  std::int64_t sinceCount_ = 0;  // listeners opened minus closed since the count
  std::chrono::steady_clock::time_point countedAt_;
  std::chrono::steady_clock::time_point refuseUntil_;
};

// Accepts the port's clients on one loop, whose thread then serves them to their end. Its
// descriptor is registered with that loop once; the loop holds the listener (selfHold_) while it is
// open, and the close that the port table asks for runs there too, so nothing needs a lock.
class Listener final : public table::PortListener, public core::Watcher, public std::enable_shared_from_this<Listener> {
 public:
  Listener(int fd, std::int64_t port, core::EventLoop& loop, LiveConnections& live, const LineAccess& lines,
           DescriptorBudget& budget, core::OpenCount& tunnels)
      : fd_(fd), port_(port), loop_(loop), live_(live), lines_(lines), budget_(budget), tunnels_(tunnels) {}
  ~Listener() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  void start() {
    loop_.post([self = shared_from_this()] {
      if (self->fd_ < 0) {
        return;  // closed before it began
      }
      if (self->loop_.add(self->fd_, *self)) {
        self->closeOnLoop();
        return;
      }
      self->selfHold_ = self;
      self->acceptAll();
    });
  }

  // Stops accepting for good; the port table keeps its entry, which a stop no longer reads.
  void closeForStop() {
    loop_.post([self = shared_from_this()] { self->closeOnLoop(); });
  }

  void CloseWhenIdle(table::SessionMap& table) override {
    loop_.post([self = shared_from_this(), &table] {
      const bool closed = table.RetireIdle(self->port_, *self, [&self] { self->closeOnLoop(); });
      if (closed) {
        self->budget_.giveBack();
      }
    });
  }

  void onReady(std::uint32_t) noexcept override { acceptAll(); }

 private:
  // Accepts until the queue is empty: the loop reports it once per change. A long queue is taken
  // in turns, so the loop's other connections get their share.
  void acceptAll() noexcept {
    for (int accepted = 0; fd_ >= 0 && !pause_.paused();) {
      if (accepted == AcceptsPerTurn) {
        try {
          loop_.post([self = shared_from_this()] { self->acceptAll(); });
        } catch (...) {
        }
        return;
      }
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int client = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return;
        }
        if (errno == EINTR) {
          continue;
        }
        const boost::system::error_code ec(errno, boost::system::system_category());
        const core::AcceptStep step = pause_.failed(ec);
        if (step.action == core::AcceptStep::Action::Pause) {
          if (step.wait == core::FirstAcceptPause) {
            // Once per streak of errors: a shortage of descriptors hits every listener at once.
            core::logLine(core::LogLevel::warning,
                          "accepting on port " + std::to_string(port_) + " paused: " + ec.message());
          }
          return;
        }
        continue;
      }
      ++accepted;
      pause_.succeeded();
      tcp::endpoint endpoint;
      if (length <= endpoint.capacity()) {
        std::memcpy(endpoint.data(), &peer, length);
        endpoint.resize(length);
      }
      HandleHTTPProxy(loop_, live_, client, endpoint, port_, lines_, tunnels_.hold());
    }
  }

  void closeOnLoop() noexcept {
    if (fd_ >= 0) {
      ::close(fd_);  // leaves the loop with it
      fd_ = -1;
    }
    pause_.cancel();
    if (selfHold_) {
      // Released once the batch is over: events of this batch may still name the listener.
      struct Held final : core::Retired {
        std::shared_ptr<Listener> listener;
      };
      auto held = std::make_unique<Held>();
      held->listener = std::move(selfHold_);
      loop_.retire(std::move(held));
    }
  }

  static constexpr int AcceptsPerTurn = 64;

  int fd_;
  const std::int64_t port_;
  core::EventLoop& loop_;
  LiveConnections& live_;
  const LineAccess& lines_;
  DescriptorBudget& budget_;
  core::OpenCount& tunnels_;
  std::shared_ptr<Listener> selfHold_;
  core::AcceptPause pause_{loop_, [this] { acceptAll(); }};  // retries once the pause is over
};

// Opens a listening socket on 127.0.0.1:port for the loops: non-blocking, reused address, the
// longest backlog, and TCP keep-alive, which accepted connections inherit.
boost::system::error_code openListener(int& fd, std::uint16_t port, const DescriptorBudget& budget) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return {errno, boost::system::system_category()};
  }
  if (!budget.leavesReserve(fd)) {
    return asio::error::no_descriptors;
  }
  const int on = 1;
  const int seconds = KeepAliveSeconds;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port unbound and bound again must reopen while old connections linger in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return {errno, boost::system::system_category()};
  }
  return {};
}

}  // namespace

struct PortProxies::Budget : DescriptorBudget {
  using DescriptorBudget::DescriptorBudget;
};

// The listeners opened so far, for a stop to close. Expired entries are dropped as the list grows,
// so it stays in proportion to the listeners alive.
struct PortProxies::OpenListeners {
  std::mutex mutex;
  bool stopped = false;
  std::vector<std::weak_ptr<Listener>> listeners;
  std::size_t pruneAt = 64;
};

PortProxies::PortProxies(core::LoopPool& loops, LineAccess lines, core::OpenCount& tunnels)
    : loops_(loops),
      lines_(lines),
      tunnels_(tunnels),
      budget_(std::make_unique<Budget>(lines.limits.portDescriptorReserve)),
      opened_(std::make_unique<OpenListeners>()) {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    live_.push_back(std::make_unique<LiveConnections>());
  }
}

PortProxies::~PortProxies() = default;

table::ListenerPtr PortProxies::StartPortProxy(std::int64_t port) {
  if (port < 1 || port > 65535) {
    return nullptr;
  }
  DescriptorBudget& budget = *budget_;
  if (!budget.takeOne()) {
    return nullptr;
  }
  int fd = -1;
  if (openListener(fd, static_cast<std::uint16_t>(port), budget)) {
    if (fd >= 0) {
      ::close(fd);
    }
    budget.giveBack();
    return nullptr;
  }
  const std::size_t loop = loops_.next();
  std::shared_ptr<Listener> listener;
  try {
    listener = std::make_shared<Listener>(fd, port, loops_.at(loop), *live_[loop], lines_, budget, tunnels_);
  } catch (...) {
    ::close(fd);
    budget.giveBack();
    throw;
  }
  {
    std::lock_guard lock(opened_->mutex);
    if (opened_->stopped) {
      budget.giveBack();
      return nullptr;  // closes here, never having accepted
    }
    std::vector<std::weak_ptr<Listener>>& listeners = opened_->listeners;
    if (listeners.size() >= opened_->pruneAt) {
      std::erase_if(listeners, [](const std::weak_ptr<Listener>& l) { return l.expired(); });
      opened_->pruneAt = std::max<std::size_t>(64, 2 * listeners.size());
    }
    listeners.push_back(listener);
  }
  listener->start();
  return listener;
}

void PortProxies::CutConnections() {
  loops_.runOnEach([this](std::size_t loop) {
    live_[loop]->cutAll();
    relay::releaseSpares();
  });
}

void PortProxies::CloseConnections() noexcept {
  for (auto& live : live_) {
    live->closeAll();
  }
}

void PortProxies::StopAccepting() {
  std::vector<std::weak_ptr<Listener>> listeners;
  {
    std::lock_guard lock(opened_->mutex);
    opened_->stopped = true;
    listeners.swap(opened_->listeners);
  }
  for (const std::weak_ptr<Listener>& weak : listeners) {
    if (const std::shared_ptr<Listener> listener = weak.lock()) {
      listener->closeForStop();
    }
  }
}

}  // namespace tamsio::proxy
