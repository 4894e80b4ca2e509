/*
 * Checks the notifier against a real Unix datagram socket that plays the service manager, and the
 * wording of the status line. The receiving socket is bound first, then the notifier is built from
 * the same name and sends, and the messages are read back in order. Names that can't be a socket
 * address, and a receiver that isn't there, must both pass without failure.
 */
#include "app/notify.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

namespace tamsio::app {
namespace {

// The manager's end: a datagram socket bound to a path, or to an abstract name for "@name".
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // The abstract namespace is marked by a zero first byte, and "@" is only its written form.
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    }
    // The length covers just the bytes of the name. In an abstract name every counted byte is part
    // of the name, so passing the whole structure would bind a different, zero-padded one.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    // Without this limit a lost message would hang the test instead of failing it.
    timeval wait{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~ManagerSocket() { ::close(fd_); }
  bool bound() const { return bound_; }

  // The next message, or "" after 2 s without one.
  std::string receive() {
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notifier, SendsEachMessageAsOneDatagramToAPathOrAnAbstractName) {
  // The process id keeps test runs that go on at the same time from sharing a socket name.
  const std::string path = (std::filesystem::temp_directory_path() / ("tamsio-notify-" + std::to_string(getpid()))).string();
  const std::string abstract = "@tamsio-notify-" + std::to_string(getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    // Binding fails if the path already exists, for example after an earlier run that broke off.
    std::filesystem::remove(path);
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound());
    const Notifier notifier(name);
    ASSERT_TRUE(notifier.enabled());
    notifier.send("READY=1");
    // Both messages are queued before the first read, so the reads below also show that they stay
    // separate and in order. The line feed inside the second one doesn't split it.
    notifier.send("STOPPING=1\nSTATUS=stopping: 0 ports bound, 0 tunnels open");
    EXPECT_EQ(manager.receive(), "READY=1");
    EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=stopping: 0 ports bound, 0 tunnels open");
  }
  // Closing a socket leaves its path in the file system.
  std::filesystem::remove(path);
}

TEST(Notifier, NamesThatAreNoSocketLeaveItDisabled) {
  // Empty, relative, "@" with no name after it, and a path one byte longer than the address field
  // can hold.
  for (const std::string& name : {std::string(), std::string("relative/notify"), std::string("@"),
                                  "/" + std::string(sizeof(sockaddr_un::sun_path), 'x')}) {
    SCOPED_TRACE(name);
    const Notifier notifier(name);
    EXPECT_FALSE(notifier.enabled());
    notifier.send("READY=1");  // nothing to send to, and no failure
  }
  EXPECT_FALSE(Notifier().enabled());
}

TEST(Notifier, SendingToAManagerThatIsGoneIsNoFailure) {
  // A well-formed absolute path is enough to enable the notifier; whether anyone listens there
  // shows only when sending, and that result is not reported.
  const Notifier notifier("/nonexistent-folder/notify");
  EXPECT_TRUE(notifier.enabled());
  notifier.send("READY=1");
}

TEST(StatusLine, CountsInWords) {
  // Each noun follows its own count, and only 1 takes the singular.
  EXPECT_EQ(StatusLine(0, 0, false), "0 ports bound, 0 tunnels open");
  EXPECT_EQ(StatusLine(1, 1, false), "1 port bound, 1 tunnel open");
  EXPECT_EQ(StatusLine(5000, 12, true), "stopping: 5000 ports bound, 12 tunnels open");
}

}  // namespace
}  // namespace tamsio::app
