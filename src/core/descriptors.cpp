/*
 * Counts the process's open descriptors by listing /proc/self/fd, and reads its soft descriptor
 * limit.
 */
#include "core/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

namespace tamsio::core {

std::optional<std::int64_t> countOpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return std::nullopt;
  }
  std::int64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(dir);
  // With 0, 1 and 2 open, the listing adds 3: four entries counted, three reported.
  return count - 1;  // the listing's own descriptor
}

std::optional<std::int64_t> softDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(limit.rlim_cur);
}

}  // namespace tamsio::core
