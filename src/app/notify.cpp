/*
 * Sends status text as datagrams to a Unix socket named by the environment. The constructor keeps
 * the finished address bytes beside the descriptor, so send needs no connection. Without a
 * descriptor, send does nothing and the destructor closes nothing.
 */
#include "app/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tamsio::app {

Notifier::Notifier(const std::string& socketName) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketName.size() < 2 || socketName.size() > sizeof address.sun_path ||
      (socketName[0] != '/' && socketName[0] != '@')) {
    return;
  }
  std::memcpy(address.sun_path, socketName.data(), socketName.size());
  if (socketName[0] == '@') {
    address.sun_path[0] = '\0';  // the abstract namespace: no terminating zero, the length counts
  }
  // Counts only the name's own bytes: with sun_path at offset 2, "@abc" gives 6. Zeros after it
  // would become part of an abstract name.
  const std::size_t length = offsetof(sockaddr_un, sun_path) + socketName.size();
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ >= 0) {
    address_.assign(reinterpret_cast<const char*>(&address), length);
  }
}

Notifier Notifier::FromEnvironment() {
  const char* name = std::getenv(NotifySocketVariable);
  return name == nullptr ? Notifier() : Notifier(name);
}

Notifier::~Notifier() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// The source is left with -1, so its destructor cannot close the descriptor this object now owns.
Notifier::Notifier(Notifier&& other) noexcept : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {}

void Notifier::send(std::string_view message) const noexcept {
  if (fd_ < 0) {
    return;
  }
  // A full receive queue drops the message (the socket does not block): the next status replaces it.
  [[maybe_unused]] const ssize_t sent =
      ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(address_.data()),
               static_cast<socklen_t>(address_.size()));
}

// For 1, 0 and true this gives "stopping: 1 port bound, 0 tunnels open".
std::string StatusLine(std::size_t portsBound, std::size_t tunnelsOpen, bool stopping) {
  std::string line = stopping ? "stopping: " : "";
  line += std::to_string(portsBound) + (portsBound == 1 ? " port bound, " : " ports bound, ");
  line += std::to_string(tunnelsOpen) + (tunnelsOpen == 1 ? " tunnel open" : " tunnels open");
  return line;
}

}  // namespace tamsio::app
