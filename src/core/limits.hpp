// Every deadline, bound, pause and reserve of the process in one value, built at start-up (the
// opening deadline is an operator's setting) and handed down to the parts that keep them, so that
// tests can shorten them instead of waiting.
#pragma once

#include <chrono>
#include <cstddef>

namespace tamsio::core {

struct Limits {
  // From a proxy client's accept to its tunnel (or refusal): its handshake, the dial and the
  // node's exchange. A relaying tunnel has no idle limit.
  std::chrono::milliseconds opening{std::chrono::seconds(30)};
  // How long a proxy client may take to send the bytes that tell its protocol and, for HTTP, its
  // whole request head. Never longer than `opening`.
  std::chrono::milliseconds head{std::chrono::seconds(20)};
  // Control API: how long a request may take to arrive, counted from the connection or the end of
  // the previous reply; it also bounds an idle keep-alive connection and the writing of a reply.
  std::chrono::milliseconds controlRequest{std::chrono::seconds(30)};
  // How long a balance the service reported as exhausted is believed before it is asked again.
  std::chrono::seconds balanceBackOff{5};
  // Most bytes taken from a client while its tunnel is being dialled; beyond them it waits.
  std::size_t earlyData = 64 * 1024;
  // The longest HTTP request head a proxy port takes.
  std::size_t headBytes = 64 * 1024;
  // How long a tunnel relays before its node's connection is given TCP keep-alive. The kernel
  // counts the idle period from the last arrival, not from the switch, so a tunnel idle long enough
  // to be probed is probed at the same moment as if the switch had come with the connect; the many
  // tunnels that end sooner never pay its three system calls.
  std::chrono::milliseconds nodeKeepAliveAfter{std::chrono::seconds(5)};
  // Descriptors that binding ports leaves free below the open-file limit, so that the control API
  // can always accept a call and reach the service.
  int portDescriptorReserve = 64;

  // The head deadline as it applies: never past the opening deadline.
  std::chrono::milliseconds headDeadline() const { return head < opening ? head : opening; }
};

}  // namespace tamsio::core
