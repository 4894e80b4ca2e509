/*
 * Replaces a file through a temporary one, stopping at the first step that fails and returning
 * that step's name with its errno.
 */
#include "core/safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamsio::core {

namespace {

SafeWriteResult failed(std::string step, int error) { return SafeWriteResult{false, std::move(step), error}; }

}  // namespace

std::string SafeWriteResult::text() const {
  if (ok) {
    return {};
  }
  return step + ": " + std::strerror(error);
}

SafeWriteResult WriteFileSafely(const std::string& folder, const std::string& name, std::string_view text) {
  const std::string path = folder + "/" + name;
  const std::string temporary = path + ".tmp";
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, rather than
  // truncate the link's target.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return failed("open", errno);
  }
  // A temporary file left by an earlier run keeps its mode through O_TRUNC; the state is the
  // owner's alone whatever the umask or the earlier file said.
  const auto abandon = [&](std::string step) {
    // Saved first, since close and unlink may overwrite errno.
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return failed(std::move(step), error);
  };
  if (::fchmod(fd, 0600) != 0) {
    return abandon("open");
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part: when 4 of 10 bytes went out, the next round offers the 6 from
    // offset 4.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    return abandon("sync");
  }
  // close can report a late write error, hence the step name. abandon is not used here, as it
  // would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failed("write", error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failed("rename", error);
  }
  // The rename is done by now, so a failure from here on leaves the new text under the name.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return failed("sync folder", errno);
  }
  const int synced = ::fsync(dir);
  const int error = errno;
  ::close(dir);
  if (synced != 0) {
    return failed("sync folder", error);
  }
  return {};
}

}  // namespace tamsio::core
