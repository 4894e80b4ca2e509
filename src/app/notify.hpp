// Readiness and status for a service manager, by its notification protocol: each message is one
// datagram of "KEY=VALUE" lines sent to the AF_UNIX socket named in NOTIFY_SOCKET (a path, or a
// name in the abstract namespace when it starts with '@'). The protocol is a few lines of socket
// code, so it is spoken here rather than through a client library the binary would link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamsio::app {

inline constexpr const char* NotifySocketVariable = "NOTIFY_SOCKET";

class Notifier {
 public:
  // Disabled: sends nothing.
  Notifier() = default;
  // Sends to the socket named socketName; disabled when it is empty or no usable name.
  explicit Notifier(const std::string& socketName);
  // From NOTIFY_SOCKET; disabled when the variable is not set.
  static Notifier FromEnvironment();
  ~Notifier();
  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&&) = delete;
  Notifier(const Notifier&) = delete;

  bool enabled() const { return fd_ >= 0; }

  // Sends one message ("READY=1", "STOPPING=1\nSTATUS=..."); best effort, never blocks for long
  // and never throws. A manager that is gone is no reason to stop serving.
  void send(std::string_view message) const noexcept;

 private:
  int fd_ = -1;
  std::string address_;  // the sockaddr_un bytes to send to
};

// The status line for the manager: "N ports bound, M tunnels open", prefixed "stopping: " once a
// stop has begun.
std::string StatusLine(std::size_t portsBound, std::size_t tunnelsOpen, bool stopping);

}  // namespace tamsio::app
