// UTF-8 reading as the service's texts need it: a byte that begins no well-formed sequence is one
// character of its own (U+FFFD), and reading goes on at the very next byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamsio::remote {

// The three bytes that stand for a byte which begins no well-formed sequence.
inline constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// Length (1 to 4) of the well-formed sequence at the head of `bytes`, or 0 when its first byte
// begins none: a stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF or a sequence cut short. `bytes` must not be empty.
std::size_t utf8SequenceLength(std::string_view bytes) noexcept;

// `bytes` with every byte that begins no well-formed sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view bytes);

}  // namespace tamsio::remote
