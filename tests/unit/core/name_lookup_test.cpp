// The name lookups against a name server of the test's own on 127.0.0.1 (answers, failures, a
// server that holds its answers, one that never answers) and the hosts file.
#include "core/name_lookup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tamsio::core {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeAAAA = 28;

// A UDP name server on 127.0.0.1 that answers from a fixed zone:
//   a.test     A 192.0.2.7, no AAAA          six.test   AAAA 2001:db8::6, no A
//   two.test   A 192.0.2.1 and 192.0.2.2     held.test  as a.test, once release() is called
//   silent.*   never answered                anything else: NXDOMAIN; fail.test: SERVFAIL
class NameServer {
 public:
  NameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "name server: no socket";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void release() { released_ = true; }
  // The queries seen for name and type so far.
  int seen(const std::string& name, std::uint16_t type) {
    std::lock_guard lock(mutex_);
    return seen_[{name, type}];
  }

 private:
  struct Query {
    std::vector<std::uint8_t> bytes;
    std::size_t questionEnd;
    std::string name;
    std::uint16_t type;
    sockaddr_in peer;
  };

  void serve() {
    std::vector<Query> held;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        std::vector<std::uint8_t> bytes(1500);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const auto n = ::recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
        if (n > 12) {
          bytes.resize(static_cast<std::size_t>(n));
          if (auto query = parse(std::move(bytes), peer)) {
            {
              std::lock_guard lock(mutex_);
              ++seen_[{query->name, query->type}];
            }
            if (query->name == "held.test") {
              held.push_back(std::move(*query));
            } else if (query->name.rfind("silent", 0) != 0) {
              answer(*query);
            }
          }
        }
      }
      if (released_) {
        for (Query& query : held) {
          answer(query);
        }
        held.clear();
      }
    }
  }

  static std::optional<Query> parse(std::vector<std::uint8_t> bytes, const sockaddr_in& peer) {
    std::string name;
    std::size_t at = 12;
    while (at < bytes.size() && bytes[at] != 0) {
      const std::size_t label = bytes[at++];
      if (at + label > bytes.size()) {
        return std::nullopt;
      }
      name += (name.empty() ? "" : ".") + std::string(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + label));
      at += label;
    }
    if (at + 5 > bytes.size()) {
      return std::nullopt;
    }
    const auto type = static_cast<std::uint16_t>(bytes[at + 1] << 8 | bytes[at + 2]);
    return Query{std::move(bytes), at + 5, name, type, peer};
  }

  void answer(const Query& query) {
    std::vector<std::vector<std::uint8_t>> records;
    int rcode = 0;
    const std::string& name = query.name == "held.test" ? std::string("a.test") : query.name;
    if (name == "a.test" && query.type == typeA) {
      records.push_back({192, 0, 2, 7});
    } else if (name == "two.test" && query.type == typeA) {
      records.push_back({192, 0, 2, 1});
      records.push_back({192, 0, 2, 2});
    } else if (name == "six.test" && query.type == typeAAAA) {
      records.push_back({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6});
    } else if (name == "fail.test") {
      rcode = 2;
    } else if (name != "a.test" && name != "two.test" && name != "six.test") {
      rcode = 3;
    }
    std::vector<std::uint8_t> reply(query.bytes.begin(), query.bytes.begin() + static_cast<long>(query.questionEnd));
    reply[2] = 0x81;  // an answer to a recursive query
    reply[3] = static_cast<std::uint8_t>(0x80 | rcode);
    reply[6] = 0;
    reply[7] = static_cast<std::uint8_t>(records.size());
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    for (const auto& data : records) {
      const std::uint8_t head[] = {0xc0, 12, 0, static_cast<std::uint8_t>(query.type), 0, 1, 0, 0, 0, 60, 0,
                                   static_cast<std::uint8_t>(data.size())};
      reply.insert(reply.end(), std::begin(head), std::end(head));
      reply.insert(reply.end(), data.begin(), data.end());
    }
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&query.peer), sizeof query.peer);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::mutex mutex_;
  std::map<std::pair<std::string, std::uint16_t>, int> seen_;
  std::thread thread_;
};

struct Outcome {
  error_code ec;
  std::vector<std::string> addresses;
};

// One lookup's outcome, or nothing if none came within the wait.
class Waiting {
 public:
  explicit Waiting(NameLookup& lookup, const std::string& host,
                   NameLookup::Clock::time_point deadline = NameLookup::Clock::now() + 20s)
      : ticket(std::make_shared<int>(0)) {
    lookup.find(host, deadline, ticket, [this](const error_code& ec, NameLookup::Addresses found) {
      Outcome outcome{ec, {}};
      for (const auto& address : found) {
        outcome.addresses.push_back(address.to_string());
      }
      calls.fetch_add(1);
      done.set_value(std::move(outcome));
    });
  }

  std::optional<Outcome> get(std::chrono::milliseconds wait = 10s) {
    if (result.wait_for(wait) != std::future_status::ready) {
      return std::nullopt;
    }
    return result.get();
  }

  std::shared_ptr<int> ticket;
  std::atomic<int> calls{0};
  std::promise<Outcome> done;
  std::future<Outcome> result = done.get_future();
};

template <typename Predicate>
bool eventually(Predicate predicate) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(NameLookup, AnswersFromTheHostsFileAndTheServer) {
  NameServer server;
  NameLookup lookup(server.address());
  const struct {
    std::string host;
    error_code ec;
    std::vector<std::string> addresses;  // the order to try them in
  } cases[] = {
      {"a.test", {}, {"192.0.2.7"}},
      {"six.test", {}, {"2001:db8::6"}},
      {"two.test", {}, {"192.0.2.1", "192.0.2.2"}},
      {"missing.test", asio::error::host_not_found, {}},
      {"fail.test", asio::error::host_not_found_try_again, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Waiting waiting(lookup, c.host);
    const auto outcome = waiting.get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->ec, c.ec) << outcome->ec.message();
    auto addresses = outcome->addresses;
    if (c.host == "two.test") {  // both, in whatever order the sorting by RFC 6724 leaves them
      std::sort(addresses.begin(), addresses.end());
    }
    EXPECT_EQ(addresses, c.addresses);
  }
  // localhost comes from /etc/hosts, never from the server.
  Waiting local(lookup, "localhost");
  const auto outcome = local.get();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->ec) << outcome->ec.message();
  EXPECT_TRUE(std::ranges::any_of(outcome->addresses, [](const std::string& a) { return a == "127.0.0.1" || a == "::1"; }));
  EXPECT_EQ(server.seen("localhost", typeA), 0);
  EXPECT_EQ(lookup.inFlight(), 0u);
}

TEST(NameLookup, EveryCallerIsAnsweredWhenAnswersComeAtOnce) {
  // A name from /etc/hosts is answered within the lookup's start. Two callers in a row may reach
  // the lookup thread in one batch or one after the other, and either may come while the thread
  // goes to sleep: repeated, each must be answered.
  NameLookup lookup;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Waiting first(lookup, "localhost");
    Waiting second(lookup, "localhost");
    ASSERT_TRUE(first.get(2s));
    ASSERT_TRUE(second.get(2s));
  }
}

TEST(NameLookup, LookupsOfOneNameAtTheSameTimeShareOneQuery) {
  NameServer server;
  NameLookup lookup(server.address());
  Waiting first(lookup, "held.test");
  ASSERT_TRUE(eventually([&] { return server.seen("held.test", typeA) == 1; }));
  Waiting second(lookup, "held.test");
  Waiting gone(lookup, "held.test");
  gone.ticket.reset();  // let go before the answer: never called
  server.release();
  for (Waiting* waiting : {&first, &second}) {
    const auto outcome = waiting->get();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ec);
    EXPECT_EQ(outcome->addresses, std::vector<std::string>{"192.0.2.7"});
  }
  EXPECT_EQ(server.seen("held.test", typeA), 1);
  EXPECT_TRUE(eventually([&] { return lookup.inFlight() == 0; }));
  EXPECT_EQ(gone.calls.load(), 0);
}

TEST(NameLookup, ALookupLetGoOrLateIsDroppedWithoutACall) {
  NameServer server;
  NameLookup lookup(server.address());
  Waiting abandoned(lookup, "silent-1.test");
  Waiting late(lookup, "silent-2.test", NameLookup::Clock::now() + 100ms);
  ASSERT_TRUE(eventually([&] { return server.seen("silent-1.test", typeA) > 0 && lookup.inFlight() > 0; }));
  abandoned.ticket.reset();
  // Both names leave: their queries are cancelled, though the server never answered.
  EXPECT_TRUE(eventually([&] { return lookup.inFlight() == 0; }));
  lookup.stop();
  EXPECT_EQ(abandoned.calls.load(), 0);
  EXPECT_EQ(late.calls.load(), 0);
}

TEST(NameLookup, StopsAtOnceWithLookupsPendingAndForgetsTheirCallers) {
  NameServer server;
  auto lookup = std::make_unique<NameLookup>(server.address());
  auto callerState = std::make_shared<int>(0);  // what a pending caller's done holds
  auto ticket = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  constexpr int names = 20;
  for (int i = 0; i < names; ++i) {
    lookup->find("silent-" + std::to_string(i) + ".test", NameLookup::Clock::now() + 60s, ticket,
                 [callerState, &calls](const error_code&, NameLookup::Addresses) { ++calls; });
  }
  ASSERT_TRUE(eventually([&] { return lookup->inFlight() == static_cast<std::size_t>(names); }));
  const auto before = std::chrono::steady_clock::now();
  lookup.reset();
  // The server's silence would hold a lookup for c-ares's time-out of 5 s per try.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(callerState.use_count(), 1);  // every done is gone with the lookups

  NameLookup stopped(server.address());
  stopped.stop();
  stopped.find("a.test", NameLookup::Clock::now() + 10s, ticket,
               [callerState, &calls](const error_code&, NameLookup::Addresses) { ++calls; });
  EXPECT_EQ(callerState.use_count(), 1);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tamsio::core
