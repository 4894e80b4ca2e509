#include "control/session_table.hpp"

#include "core/build_config.hpp"
#include "core/io_pool.hpp"
#include "core/settings.hpp"
#include "remote/codec.hpp"
#include "remote/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <malloc.h>

#include <deque>
#include <limits>
#include <optional>
#include <utility>

namespace tamsio::control {

namespace {

ListenerOpener& listenerOpener() {
  static ListenerOpener opener = [](std::int64_t) { return true; };
  return opener;
}

DeductionStarter& deductionStarter() {
  static DeductionStarter starter = [](std::int64_t) {};
  return starter;
}

// Deduction fetches run a few at a time. One call may bind thousands of ports, and thousands of
// transfers in flight at once would grow the heap by their buffers for good; queued, the heap stays
// at the size of a few transfers and is handed back once a large burst is through.
class DeductionQueue {
 public:
  void push(std::int64_t port) {
    {
      std::lock_guard lock(mutex_);
      if (active_ >= Concurrency) {
        pending_.push_back(port);
        return;
      }
      ++active_;
    }
    start(port);
  }

 private:
  static constexpr int Concurrency = 32;
  static constexpr int TrimAfter = 256;  // fetches since the heap was last trimmed

  void start(std::int64_t port) {
    boost::asio::co_spawn(core::ioPool().next(), fetch(port), boost::asio::detached);
  }

  boost::asio::awaitable<void> fetch(std::int64_t port) {
    // The page and any failure are dropped: the fetch exists for the line's first upstream use.
    co_await remote::ProxyGet(std::string(core::build::IpInfoUrl), "127.0.0.1:" + std::to_string(port));
    finished();
  }

  void finished() {
    std::optional<std::int64_t> next;
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      ++sinceTrim_;
      if (!pending_.empty()) {
        next = pending_.front();
        pending_.pop_front();
      } else if (--active_ == 0 && sinceTrim_ >= TrimAfter) {
        sinceTrim_ = 0;
        trim = true;
      }
    }
    if (next) {
      start(*next);
    } else if (trim) {
      malloc_trim(0);
    }
  }

  std::mutex mutex_;
  std::deque<std::int64_t> pending_;
  int active_ = 0;
  int sinceTrim_ = 0;
};

DeductionQueue& deductionQueue() {
  static DeductionQueue queue;
  return queue;
}

}  // namespace

SessionPtr SessionMap::Load(std::int64_t port) const {
  std::shared_lock lock(mutex_);
  const auto found = entries_.find(port);
  return found == entries_.end() ? nullptr : found->second;
}

void SessionMap::Store(std::int64_t port, SessionPtr session) {
  std::unique_lock lock(mutex_);
  entries_[port] = std::move(session);
}

void SessionMap::Delete(std::int64_t port) {
  std::unique_lock lock(mutex_);
  entries_.erase(port);
}

void SessionMap::DeleteIfSame(std::int64_t port, const SessionPtr& expected) {
  std::unique_lock lock(mutex_);
  const auto found = entries_.find(port);
  if (found != entries_.end() && found->second == expected) {
    entries_.erase(found);
  }
}

void SessionMap::DeleteOtherBindings(std::int64_t port, const std::string& sn) {
  std::vector<std::pair<std::int64_t, SessionPtr>> matches;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [otherPort, other] : entries_) {
      if (otherPort != port && other->Sn == sn) {
        matches.emplace_back(otherPort, other);
      }
    }
  }
  for (const auto& [otherPort, other] : matches) {
    DeleteIfSame(otherPort, other);
  }
}

void SessionMap::Clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

std::size_t SessionMap::Size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

SessionMap& SessionPortMap() {
  static SessionMap table;
  return table;
}

std::int64_t TextToInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    if (!overflow) {
      if (negative ? value < (min + digit) / 10 : value > (max - digit) / 10) {
        overflow = true;
      } else {
        value = value * 10 + (negative ? -digit : digit);
      }
    }
  }
  if (overflow) return negative ? min : max;
  return value;
}

void SetListenerOpener(ListenerOpener opener) { listenerOpener() = std::move(opener); }

void SetDeductionStarter(DeductionStarter starter) { deductionStarter() = std::move(starter); }

BindResult PortAutoIp(std::int64_t port, const std::string& sn, const std::string& server, const std::string& country,
                      const std::string& city, const std::string& continents, const std::string& User,
                      const std::string& ip, std::int64_t useType, const std::string& staticServerPort) {
  const auto& settings = core::settings();
  BindResult result{BindOutcome::Bound, remote::Md5(User + ip)};

  std::string host;
  std::int64_t nodePort = 0;
  if (useType == 0) {
    host = settings.NaProxyDomain;
    if (continents == "Asia") {
      host = settings.AsProxyDomain;
    } else if (continents == "Europe") {
      host = settings.EuProxyDomain;
    }
    nodePort = settings.ServerPort;
  } else {
    const std::string decodedPort = remote::MdDecode(staticServerPort, core::build::LineKey);
    if (decodedPort.empty()) {
      result.outcome = BindOutcome::LineUnusable;
      return result;
    }
    nodePort = TextToInt(decodedPort);
    host = server;
  }

  if (!listenerOpener()(port)) {
    result.outcome = BindOutcome::PortUnavailable;
    return result;
  }

  auto session = std::make_shared<Session>();
  session->Sn = sn;
  session->Server = server;
  session->Country = country;
  session->City = city;
  session->SessionId = result.SessionId;
  session->ForwardIp = std::move(host);
  session->ForwardPort = nodePort;
  session->Ip = ip;
  session->UseType = useType;

  auto& table = SessionPortMap();
  table.Store(port, std::move(session));
  // One line is bound to at most one port: binding it here takes it away from any other port.
  table.DeleteOtherBindings(port, sn);

  deductionStarter()(port);
  return result;
}

void DeductionTrigger(std::int64_t port) { deductionQueue().push(port); }

}  // namespace tamsio::control
