// The process's file descriptors: how many are open and how many it may have.
#pragma once

#include <cstdint>
#include <optional>

namespace tamsio::core {

// Open descriptors of the process, read from /proc/self/fd. Nothing when the listing cannot be
// opened; errno then says why (EMFILE or ENFILE: no descriptor left even for the listing).
std::optional<std::int64_t> countOpenDescriptors();

// The soft RLIMIT_NOFILE; nothing when it is unlimited or cannot be read.
std::optional<std::int64_t> softDescriptorLimit();

}  // namespace tamsio::core
