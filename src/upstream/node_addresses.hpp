// The addresses of the upstream nodes, kept for a short while after a successful lookup.
//
// Every tunnel dials its node by name, and the resolver runs lookups one after another on a
// single thread per context: under thousands of new tunnels a second that thread would queue
// them all. The process keeps one cache, shared by every dial of a node; safe from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tamsio::upstream {

class NodeAddressCache {
 public:
  static constexpr auto Lifetime = std::chrono::seconds(30);

  std::optional<std::vector<boost::asio::ip::address>> find(const std::string& host) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(host);
    if (found == entries_.end() || found->second.expires <= std::chrono::steady_clock::now()) {
      return std::nullopt;
    }
    return found->second.addresses;
  }

  void store(const std::string& host, std::vector<boost::asio::ip::address> addresses) {
    std::lock_guard lock(mutex_);
    if (entries_.size() > 1024) {
      entries_.clear();  // names come from the service's node list; this bound is never reached in use
    }
    entries_[host] = Entry{std::move(addresses), std::chrono::steady_clock::now() + Lifetime};
  }

 private:
  struct Entry {
    std::vector<boost::asio::ip::address> addresses;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tamsio::upstream
