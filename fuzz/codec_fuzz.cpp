// The text codec with any text and key: MdDecode either gives bytes or raises its own decoding
// failure ("start is wrong", "end is wrong"), which the control API's failure guard answers;
// anything else escaping it would be a fault. A value encoded with a 7-bit key decodes back to
// itself, also after a form turned its '+' into spaces.
#include "fuzz_check.hpp"

#include "remote/codec.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace tamsio;
using namespace tamsio::remote;
using tamsio::fuzz::printable;

// MdDecode's result, or nothing when it raised one of its two decoding failures.
std::optional<std::string> decode(std::string_view text, std::string_view key) {
  try {
    return MdDecode(text, key);
  } catch (const CodecFailure& failure) {
    const std::string_view what = failure.what();
    FUZZ_CHECK_MSG(what == "start is wrong" || what == "end is wrong", what);
    return std::nullopt;
  } catch (const std::exception& e) {
    fuzz::failed(__FILE__, __LINE__, "MdDecode threw something other than CodecFailure", e.what());
  }
}

bool sevenBit(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// The first byte says how long the key is (0 to 31 bytes, the build's keys are 13 and 16); the key
// follows, then the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText({data, size});
  if (input.empty()) {
    return 0;
  }
  const std::size_t keyLength = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 32, input.size() - 1);
  const std::string key(input.substr(1, keyLength));
  const std::string text(input.substr(1 + keyLength));

  // Received text, as the service or anything in between may have mangled it.
  decode(text, key);

  // Sent text: the encoder's layout is base64 of (masked base64 of the value, 26 bytes of masked
  // time and random text).
  const std::string encoded = MdEncode(text, key);
  FUZZ_CHECK(encoded.size() == 4 * ((4 * ((text.size() + 2) / 3) + 26 + 2) / 3));
  FUZZ_CHECK(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
             std::string::npos);
  const std::optional<std::string> back = decode(encoded, key);
  if (sevenBit(key)) {
    // Every byte of the layout is then 7-bit, so the decoder's character cuts fall on its bytes.
    FUZZ_CHECK_MSG(back && *back == text, printable(text) + " key " + printable(key));
    std::string spaced = encoded;
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    const std::optional<std::string> backFromForm = decode(spaced, key);
    FUZZ_CHECK_MSG(backFromForm && *backFromForm == text, printable(text) + " key " + printable(key));
  }
  return 0;
}
