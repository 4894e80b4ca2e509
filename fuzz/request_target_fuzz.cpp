// The control API's request targets: whatever a caller writes, the parser answers without
// failing, keeps the raw query, gives one parameter per '&'-separated piece and decodes no more
// than the escapes there are. A caller that escapes its keys and values gets them back exactly.
#include "fuzz_check.hpp"

#include "control/request_target.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace tamsio;
using tamsio::fuzz::printable;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// How many "%XX" escapes the decoder turns into one byte each, read left to right.
std::size_t escapesIn(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      ++count;
      i += 2;
    }
  }
  return count;
}

std::optional<control::RequestTarget> parse(std::string_view target) {
  try {
    return control::ParseRequestTarget(target);
  } catch (const std::exception& e) {
    fuzz::failed(__FILE__, __LINE__, "ParseRequestTarget threw", e.what());
  }
}

void checkAnyTarget(std::string_view target) {
  const auto parsed = parse(target);
  FUZZ_CHECK(parsed.has_value() == (!target.empty() && target.front() == '/'));
  if (!parsed) {
    return;
  }
  const auto mark = target.find('?');
  const std::string_view rawPath = target.substr(0, mark);
  FUZZ_CHECK(parsed->path.size() == rawPath.size() - 2 * escapesIn(rawPath));
  FUZZ_CHECK(parsed->path.starts_with('/'));
  FUZZ_CHECK(parsed->hasQuery == (mark != std::string_view::npos));
  if (!parsed->hasQuery) {
    FUZZ_CHECK(parsed->params.empty() && parsed->rawQuery.empty());
    return;
  }
  const std::string_view query = target.substr(mark + 1);
  FUZZ_CHECK(parsed->rawQuery == query);
  FUZZ_CHECK(parsed->params.size() == static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1);

  // Piece by piece: the key is what stands before the first '=', the value the rest, each
  // shortened by two bytes per escape and by nothing else.
  std::size_t start = 0;
  for (const auto& [key, value] : parsed->params) {
    const auto end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    const auto equals = piece.find('=');
    const std::string_view rawKey = piece.substr(0, equals);
    const std::string_view rawValue = equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    FUZZ_CHECK_MSG(key.size() == rawKey.size() - 2 * escapesIn(rawKey), printable(target));
    FUZZ_CHECK_MSG(value.size() == rawValue.size() - 2 * escapesIn(rawValue), printable(target));
    // Text without escapes and '+' comes through as it is.
    if (rawKey.find_first_of("%+") == std::string_view::npos) {
      FUZZ_CHECK_MSG(key == rawKey, printable(target));
    }
    if (rawValue.find_first_of("%+") == std::string_view::npos) {
      FUZZ_CHECK_MSG(value == rawValue, printable(target));
    }
    start = end + 1;
  }
}

// Escapes every byte outside the URL's unreserved set, the way a careful caller does; a space
// goes as '+' or as %20, each chosen by the byte's own position so both forms are exercised.
std::string escape(std::string_view text, bool plusForSpace) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plusForSpace && i % 2 == 0) {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += (i % 3 == 0) ? static_cast<char>(std::tolower(digits[c & 15])) : digits[c & 15];
    }
  }
  return out;
}

// The input read as a path and key/value pairs separated by NUL bytes, sent escaped.
void checkRoundTrip(std::string_view input) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto nul = input.find('\0');
    fields.push_back(input.substr(0, nul));
    if (nul == std::string_view::npos) {
      break;
    }
    input.remove_prefix(nul + 1);
  }
  const std::string path = "/" + std::string(fields[0]);
  std::string target = "/" + escape(fields[0], false);
  std::vector<std::pair<std::string, std::string>> sent;
  for (std::size_t i = 1; i < fields.size(); i += 2) {
    const std::string_view value = i + 1 < fields.size() ? fields[i + 1] : std::string_view{};
    sent.emplace_back(fields[i], value);
    target += sent.size() == 1 ? "?" : "&";
    target += escape(fields[i], true);
    target += "=";
    target += escape(value, true);
  }
  const auto parsed = parse(target);
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK_MSG(parsed->path == path, printable(target));
  FUZZ_CHECK_MSG(parsed->params == sent, printable(target));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText({data, size});
  checkAnyTarget(input);
  checkRoundTrip(input);
  return 0;
}
