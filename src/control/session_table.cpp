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
  static ListenerOpener opener = [](std::int64_t) { return ListenerPtr(); };
  return opener;
}

DeductionStarter& deductionStarter() {
  static DeductionStarter starter = [](std::int64_t, const SessionPtr&) {};
  return starter;
}

boost::asio::awaitable<void> fetchPage(std::int64_t port, std::function<void()> done) {
  // The page and any failure are dropped: the fetch exists for the line's first upstream use.
  co_await remote::ProxyGet(std::string(core::build::IpInfoUrl), "127.0.0.1:" + std::to_string(port));
  done();
}

// One call may bind thousands of ports, and thousands of transfers in flight at once would grow the
// heap by their buffers for good; queued, the heap stays at the size of a few transfers.
constexpr int DeductionConcurrency = 32;

DeductionQueue& deductionQueue() {
  static DeductionQueue queue(
      SessionPortMap(),
      [](std::int64_t port, std::function<void()> done) {
        boost::asio::co_spawn(core::ioPool().next(), fetchPage(port, std::move(done)), boost::asio::detached);
      },
      DeductionConcurrency);
  return queue;
}

}  // namespace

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

  if (!SessionPortMap().Bind(port, session, listenerOpener())) {
    result.outcome = BindOutcome::PortUnavailable;
    return result;
  }
  deductionStarter()(port, session);
  result.session = std::move(session);
  return result;
}

DeductionQueue::DeductionQueue(const SessionMap& table, Fetch fetch, int concurrency)
    : table_(table), fetch_(std::move(fetch)), concurrency_(concurrency) {}

void DeductionQueue::Push(std::int64_t port, SessionPtr session) {
  {
    std::lock_guard lock(mutex_);
    if (active_ >= concurrency_) {
      pending_.push_back({port, std::move(session)});
      return;
    }
    ++active_;
  }
  fetch_(port, [this] { finished(); });
}

void DeductionQueue::finished() {
  // A burst of fetches leaves the heap at its high-water mark; once a large one is through, the
  // memory goes back to the system.
  constexpr int TrimAfter = 256;
  std::optional<std::int64_t> next;
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    ++sinceTrim_;
    while (!next && !pending_.empty()) {
      Pending candidate = std::move(pending_.front());
      pending_.pop_front();
      // A line freed or replaced while its fetch waited: its port now serves another line, or none.
      if (table_.Load(candidate.port) == candidate.session) {
        next = candidate.port;
      }
    }
    if (!next && --active_ == 0 && sinceTrim_ >= TrimAfter) {
      sinceTrim_ = 0;
      trim = true;
    }
  }
  if (next) {
    fetch_(*next, [this] { finished(); });
  } else if (trim) {
    malloc_trim(0);
  }
}

void DeductionTrigger(std::int64_t port, const SessionPtr& session) { deductionQueue().Push(port, session); }

}  // namespace tamsio::control
