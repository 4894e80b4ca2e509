// Name lookups that never hold a stop: the addresses of a host name, found on a thread of the
// lookup's own that never blocks, with c-ares.
//
// Why c-ares and not getaddrinfo (blocking, or glibc's getaddrinfo_a): a getaddrinfo in progress
// cannot be cancelled. Asio runs it on a private thread that the context's destruction joins, and
// getaddrinfo_a's helper threads, detached though they are, stay blocked for the resolver's whole
// time-out and run the completion on threads of glibc's making, which ThreadSanitizer does not
// know. c-ares sends the queries itself over non-blocking sockets that this thread polls, so
// dropping a lookup closes its sockets at once, and a stop joins a thread that is never stuck.
// What c-ares gives up: nsswitch modules other than "files" and "dns" (mDNS, LDAP, ...); the
// upstream nodes are names in the public DNS. It reads /etc/hosts, /etc/resolv.conf and the hosts
// line of /etc/nsswitch.conf anew for every lookup, so a changed resolver is heard at once.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tamsio::core {

class NameLookup {
 public:
  using Clock = std::chrono::steady_clock;
  using Addresses = std::vector<boost::asio::ip::address>;
  // The addresses found (in the order to try them), or why none were: host_not_found, no_data,
  // host_not_found_try_again (no answer, a failing or refusing server), no_memory or no_recovery,
  // as Asio's resolver reports them.
  using Done = std::function<void(const boost::system::error_code&, Addresses)>;

  // nameServers: "ip:port,ip:port" to ask instead of the system's servers (the tests' own
  // server); empty for the system's. Starts the lookup thread, which inherits the caller's signal
  // mask.
  explicit NameLookup(std::string nameServers = {});
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Any thread. Looks host up and calls done once with the outcome, on the lookup thread, but only
  // while wanted is alive: once the caller lets it go, or at deadline, the caller is forgotten
  // without a call (the caller keeps its own deadline), and a lookup nobody waits for any more is
  // cancelled. done must be short and must not block: it hands the outcome on (posts it to the
  // caller's loop, which checks that it still wants it). It is destroyed on the lookup thread, or
  // on the calling thread when the lookups have stopped. Lookups of one name at the same time
  // share one query.
  void find(const std::string& host, Clock::time_point deadline, std::weak_ptr<const void> wanted, Done done);

  // Cancels every lookup without a call and joins the lookup thread; it never waits for a server.
  // No done runs once this has returned, and find() does nothing after it. Idempotent.
  void stop();

  // The names being looked up now, for tests: a lookup leaves once answered, abandoned or late.
  std::size_t inFlight() const;

 private:
  struct Request {
    std::string host;
    Clock::time_point deadline;
    std::weak_ptr<const void> wanted;
    Done done;
  };
  struct Entry;

  void run();
  void start(Request request);
  void sweep(Clock::time_point now);
  int pollTimeout(Clock::time_point now) const;

  const std::string nameServers_;
  int wakeup_ = -1;  // eventfd: new requests and the stop
  mutable std::mutex mutex_;
  bool stopping_ = false;              // under mutex_
  std::vector<Request> incoming_;      // under mutex_
  std::size_t inFlight_ = 0;           // under mutex_, written by the lookup thread
  // Lookup thread only: the names in flight, each with its own c-ares channel.
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
  bool libraryInit_ = false;
  std::thread thread_;
};

}  // namespace tamsio::core
