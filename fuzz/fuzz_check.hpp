// What the fuzz targets share: a check that stops the run with the broken invariant named, and the
// input bytes as the views the parsers take. A failed check aborts, so libFuzzer keeps the input
// as a crash artifact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamsio::fuzz {

[[noreturn]] inline void failed(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// Bytes as C-escaped text, for the detail line of a failed check.
inline std::string printable(std::string_view bytes, std::size_t limit = 400) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > limit) {
    out += "...";
  }
  return out;
}

inline std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A heap copy of exactly these bytes: a parser that reads one byte past a prefix reads past an
// allocation, which AddressSanitizer reports, instead of into the rest of the input.
inline std::vector<std::uint8_t> exactCopy(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace tamsio::fuzz

#define FUZZ_CHECK(cond)                                                    \
  do {                                                                      \
    if (!(cond)) {                                                          \
      ::tamsio::fuzz::failed(__FILE__, __LINE__, #cond, std::string_view{}); \
    }                                                                       \
  } while (0)

// As FUZZ_CHECK, with a text (an std::string or a view) that shows the values involved.
#define FUZZ_CHECK_MSG(cond, detail)                                 \
  do {                                                               \
    if (!(cond)) {                                                   \
      ::tamsio::fuzz::failed(__FILE__, __LINE__, #cond, (detail));   \
    }                                                                \
  } while (0)
