// The nodes found to read their SOCKS exchange only in turn: each message in a segment of its own,
// after the answer to the one before. A pipelined opening (greeting, user name/password and
// request in one write) stalls on such a node, so once one is found every later opening to it is
// sent in turn, for the life of the process. Safe from any thread.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tamsio::upstream {

class InTurnNodes {
 public:
  // node: the node's host:port as dialled.
  bool readsInTurn(std::string_view node) const {
    std::shared_lock lock(mutex_);
    return !nodes_.empty() && nodes_.contains(std::string(node));
  }

  void markInTurn(std::string_view node) {
    std::unique_lock lock(mutex_);
    if (nodes_.size() < MaxNodes) {
      nodes_.emplace(node);
    }
  }

 private:
  // Node addresses come from the service's node list, a few dozen; past this many, a node not
  // yet marked costs one stalled opening each time instead of the memory.
  static constexpr std::size_t MaxNodes = 4096;

  mutable std::shared_mutex mutex_;
  std::unordered_set<std::string> nodes_;
};

}  // namespace tamsio::upstream
