#include "proxy/port_listener.hpp"

#include "core/accept_loop.hpp"
#include "core/await.hpp"
#include "core/descriptors.hpp"
#include "core/io_pool.hpp"
#include "proxy/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tamsio::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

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

// Shared by the accept loop and by the close that the port table asks for; both run on the
// acceptor's own context, so the acceptor needs no lock.
class Listener final : public table::PortListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor acceptor, std::int64_t port, core::IoPool& pool, const LineAccess& lines,
           DescriptorBudget& budget, core::OpenCount& tunnels)
      : acceptor_(std::move(acceptor)), port_(port), pool_(pool), lines_(lines), budget_(budget), tunnels_(tunnels) {}

  void start() { asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this()), asio::detached); }

  // Stops accepting for good; the port table keeps its entry, which a stop no longer reads.
  void closeForStop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

  void CloseWhenIdle(table::SessionMap& table) override {
    asio::post(acceptor_.get_executor(), [self = shared_from_this(), &table] {
      const bool closed = table.RetireIdle(self->port_, *self, [&self] {
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
      });
      if (closed) {
        self->budget_.giveBack();
      }
    });
  }

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> self) {
    core::IoPool& pool = self->pool_;
    // Closing the acceptor ends a pending accept with operation_aborted and ends the loop there.
    co_await core::acceptLoop(
        self->acceptor_, [&pool]() -> asio::io_context& { return pool.next(); },
        [&self](tcp::socket socket, asio::io_context& context) {
          asio::co_spawn(context, HandleHTTPProxy(std::move(socket), self->port_, self->lines_, self->tunnels_.hold()),
                         asio::detached);
        });
  }

  tcp::acceptor acceptor_;
  const std::int64_t port_;
  core::IoPool& pool_;
  const LineAccess& lines_;
  DescriptorBudget& budget_;
  core::OpenCount& tunnels_;
};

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

PortProxies::PortProxies(core::IoPool& pool, LineAccess lines, core::OpenCount& tunnels)
    : pool_(pool), lines_(lines), tunnels_(tunnels), budget_(std::make_unique<Budget>(lines.limits.portDescriptorReserve)), opened_(std::make_unique<OpenListeners>()) {}

PortProxies::~PortProxies() = default;

table::ListenerPtr PortProxies::StartPortProxy(std::int64_t port) {
  if (port < 1 || port > 65535) {
    return nullptr;
  }
  DescriptorBudget& budget = *budget_;
  if (!budget.takeOne()) {
    return nullptr;
  }
  tcp::acceptor acceptor(pool_.next());
  const boost::system::error_code ec =
      core::openLoopbackListener(acceptor, static_cast<std::uint16_t>(port), [&budget](tcp::acceptor& opened) {
        return budget.leavesReserve(opened.native_handle())
                   ? boost::system::error_code{}
                   : boost::system::error_code(asio::error::no_descriptors);
      });
  if (ec) {
    budget.giveBack();
    return nullptr;  // the acceptor, never used by its context, closes here
  }
  auto listener = std::make_shared<Listener>(std::move(acceptor), port, pool_, lines_, budget, tunnels_);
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
