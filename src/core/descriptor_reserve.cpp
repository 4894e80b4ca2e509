#include "core/descriptor_reserve.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tamsio::core {

DescriptorReserve::DescriptorReserve() { restore(); }

DescriptorReserve::~DescriptorReserve() { release(); }

bool DescriptorReserve::release() {
  const int fd = fd_.exchange(-1);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

void DescriptorReserve::restore() {
  if (held()) {
    return;
  }
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  // Two threads may restore at once; the loser gives its descriptor back.
  int empty = -1;
  if (!fd_.compare_exchange_strong(empty, fd)) {
    ::close(fd);
  }
}

}  // namespace tamsio::core
