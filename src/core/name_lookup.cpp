#include "core/name_lookup.hpp"

#include "core/log.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace tamsio::core {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The longest the thread sleeps while names are in flight: a caller that lets its lookup go is
// noticed within this, and a lookup that nobody waits for any more is cancelled.
constexpr int SweepMillis = 200;

// The error that Asio's resolver reports for the like failure of getaddrinfo, so that the texts a
// failed dial shows stay what they were.
error_code errorOf(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return asio::error::host_not_found;
    case ARES_ENODATA:
      return asio::error::no_data;
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
    case ARES_EOF:
      return asio::error::host_not_found_try_again;
    case ARES_ENOMEM:
      return asio::error::no_memory;
    default:
      return asio::error::no_recovery;
  }
}

NameLookup::Addresses addressesOf(const ares_addrinfo* result) {
  NameLookup::Addresses addresses;
  for (const ares_addrinfo_node* node = result != nullptr ? result->nodes : nullptr; node != nullptr;
       node = node->ai_next) {
    if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, node->ai_addr, sizeof in);
      asio::ip::address_v4::bytes_type bytes{};
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, node->ai_addr, sizeof in6);
      asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v6(bytes, in6.sin6_scope_id));
    }
  }
  return addresses;
}

}  // namespace

// One name in flight: its own c-ares channel (so that dropping it cancels its queries alone),
// the sockets that channel asked to be watched, and the callers waiting for it.
struct NameLookup::Entry {
  struct Socket {
    int fd;
    bool read;
    bool write;
  };

  ares_channel channel = nullptr;
  std::vector<Socket> sockets;
  std::vector<Request> waiters;
  bool finished = false;  // answered: the waiters have been served
  bool closing = false;   // being destroyed: what c-ares reports now is the cancellation

  ~Entry() {
    if (channel != nullptr) {
      closing = true;
      ares_destroy(channel);  // cancels its queries; answered() then returns at once
    }
  }

  static void socketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* entry = static_cast<Entry*>(data);
    auto found = std::find_if(entry->sockets.begin(), entry->sockets.end(), [fd](const Socket& s) { return s.fd == fd; });
    if (readable == 0 && writable == 0) {
      if (found != entry->sockets.end()) {
        entry->sockets.erase(found);
      }
    } else if (found != entry->sockets.end()) {
      found->read = readable != 0;
      found->write = writable != 0;
    } else {
      entry->sockets.push_back({fd, readable != 0, writable != 0});
    }
  }

  static void answered(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) noexcept {
    struct Free {
      ares_addrinfo* result;
      ~Free() {
        if (result != nullptr) {
          ares_freeaddrinfo(result);
        }
      }
    } const freeResult{result};
    auto* entry = static_cast<Entry*>(arg);
    if (entry->closing) {
      return;
    }
    entry->finished = true;
    try {
      const error_code ec = status == ARES_SUCCESS ? error_code{} : errorOf(status);
      const Addresses addresses = ec ? Addresses{} : addressesOf(result);
      for (Request& waiter : entry->waiters) {
        // Held while done runs, so that the caller's "still wanted" cannot change halfway.
        if (const std::shared_ptr<const void> wanted = waiter.wanted.lock()) {
          waiter.done(ec, addresses);
        }
      }
    } catch (const std::exception&) {
      // Out of memory handing the outcome on: the callers keep their own deadlines.
    }
    entry->waiters.clear();
  }
};

NameLookup::NameLookup(std::string nameServers) : nameServers_(std::move(nameServers)) {
  libraryInit_ = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  wakeup_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeup_ < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd for the name lookups");
  }
  thread_ = std::thread([this] { run(); });
}

NameLookup::~NameLookup() {
  stop();
  ::close(wakeup_);
  if (libraryInit_) {
    ares_library_cleanup();
  }
}

void NameLookup::find(const std::string& host, Clock::time_point deadline, std::weak_ptr<const void> wanted,
                      Done done) {
  Request request{host, deadline, std::move(wanted), std::move(done)};
  std::lock_guard lock(mutex_);
  if (stopping_) {
    return;  // request (and done with it) goes when this returns, on this thread
  }
  incoming_.push_back(std::move(request));
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeup_, &one, sizeof one);
}

void NameLookup::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeup_, &one, sizeof one);
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  std::vector<Request> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(incoming_);  // came after the thread's last look: dropped here, without a call
  }
}

std::size_t NameLookup::inFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

void NameLookup::run() {
  std::vector<pollfd> fds;
  std::vector<Entry*> owners;
  bool pollFailed = false;
  for (;;) {
    // The wake-up is taken before the requests and the stop are looked at: one that comes after
    // the look wakes the next poll, not this read.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(wakeup_, &count, sizeof count);
    std::vector<Request> arrived;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        break;
      }
      arrived.swap(incoming_);
    }

    try {
      for (Request& request : arrived) {
        start(std::move(request));
      }
      arrived.clear();
      const Clock::time_point now = Clock::now();
      sweep(now);

      fds.assign(1, pollfd{wakeup_, POLLIN, 0});
      owners.assign(1, nullptr);
      for (const auto& [host, entry] : entries_) {
        for (const Entry::Socket& socket : entry->sockets) {
          const short events = static_cast<short>((socket.read ? POLLIN : 0) | (socket.write ? POLLOUT : 0));
          fds.push_back(pollfd{socket.fd, events, 0});
          owners.push_back(entry.get());
        }
      }
      const int ready = ::poll(fds.data(), fds.size(), pollTimeout(now));
      if (ready < 0 && errno != EINTR) {
        if (!pollFailed) {
          logLine(LogLevel::error, std::string("name lookups: poll failed: ") + std::strerror(errno));
          pollFailed = true;
        }
        // Not a loop of the ports: a pause keeps a failing poll from spinning a core.
        ::poll(nullptr, 0, SweepMillis);
        continue;
      }
      for (std::size_t i = 1; ready > 0 && i < fds.size(); ++i) {
        const short revents = fds[i].revents;
        if (revents == 0) {
          continue;
        }
        const bool in = (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool out = (revents & POLLOUT) != 0;
        ares_process_fd(owners[i]->channel, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
      }
      // The queries' own time-outs and retries.
      for (const auto& [host, entry] : entries_) {
        ares_process_fd(entry->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      }
      sweep(Clock::now());
    } catch (const std::exception&) {
      // Out of memory: what was being started is dropped; its callers keep their own deadlines.
    }
  }
  entries_.clear();  // cancels every query without a call
  std::lock_guard lock(mutex_);
  inFlight_ = 0;
}

void NameLookup::start(Request request) {
  if (auto found = entries_.find(request.host); found != entries_.end()) {
    if (!found->second->finished) {
      found->second->waiters.push_back(std::move(request));
      return;
    }
    entries_.erase(found);  // answered earlier in this batch (at once, from /etc/hosts): ask again
  }
  auto entry = std::make_unique<Entry>();
  const std::string host = request.host;
  entry->waiters.push_back(std::move(request));

  ares_options options{};
  options.sock_state_cb = &Entry::socketState;
  options.sock_state_cb_data = entry.get();
  int status = ares_init_options(&entry->channel, &options, ARES_OPT_SOCK_STATE_CB);
  if (status != ARES_SUCCESS) {
    entry->channel = nullptr;  // ares_init_options leaves nothing to destroy when it fails
  } else if (!nameServers_.empty()) {
    status = ares_set_servers_ports_csv(entry->channel, nameServers_.c_str());
  }
  if (status != ARES_SUCCESS) {
    Entry::answered(entry.get(), status, 0, nullptr);
    return;
  }
  Entry* raw = entry.get();
  entries_.emplace(host, std::move(entry));
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // May answer at once (a name in /etc/hosts, a malformed one); the sweep then drops the entry.
  ares_getaddrinfo(raw->channel, host.c_str(), nullptr, &hints, &Entry::answered, raw);
}

void NameLookup::sweep(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = *it->second;
    std::erase_if(entry.waiters,
                  [now](const Request& waiter) { return waiter.deadline <= now || waiter.wanted.expired(); });
    if (entry.finished || entry.waiters.empty()) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  std::lock_guard lock(mutex_);
  inFlight_ = entries_.size();
}

int NameLookup::pollTimeout(Clock::time_point now) const {
  if (entries_.empty()) {
    return -1;
  }
  auto wait = std::chrono::milliseconds(SweepMillis);
  for (const auto& [host, entry] : entries_) {
    timeval longest{0, SweepMillis * 1000};
    timeval buffer{};
    if (const timeval* next = ares_timeout(entry->channel, &longest, &buffer)) {
      wait = std::min(wait, std::chrono::milliseconds(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000));
    }
    for (const Request& waiter : entry->waiters) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiter.deadline - now);
      wait = std::min(wait, std::max(left, std::chrono::milliseconds::zero()));
    }
  }
  return static_cast<int>(wait.count());
}

}  // namespace tamsio::core
