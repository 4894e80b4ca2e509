// The first bytes of a proxy client as the port reads them: the protocol verdict, the SOCKS5
// greeting, then the request framed by its own lengths and parsed. The input is a client's byte
// stream; every prefix of it is a read that may have been cut short.
#include "fuzz_check.hpp"

#include "proxy/client_kind.hpp"
#include "proxy/socks5_request.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

using namespace tamsio;
using tamsio::fuzz::asText;
using tamsio::fuzz::exactCopy;
using tamsio::fuzz::printable;

// The verdict is final: once the bytes decide, more bytes never change it. The connection acts on
// the first verdict other than NeedMore.
void checkVerdict(std::span<const std::uint8_t> stream) {
  // Past a full greeting (2 + 254 methods) or the longest method name every verdict is decided.
  const std::size_t limit = std::min<std::size_t>(stream.size(), 300);
  std::optional<proxy::ClientKind> decided;
  for (std::size_t cut = 0; cut <= limit; ++cut) {
    const auto prefix = exactCopy(stream.first(cut));
    const proxy::ClientKind kind = proxy::sniffClient(prefix);
    if (decided) {
      FUZZ_CHECK_MSG(kind == *decided, printable(asText(prefix)));
    } else if (kind != proxy::ClientKind::NeedMore) {
      decided = kind;
    }
    if (kind == proxy::ClientKind::Socks5) {
      FUZZ_CHECK(proxy::IsSocks5(prefix));
      FUZZ_CHECK(proxy::greetingLength(prefix) <= prefix.size());
    }
  }
  FUZZ_CHECK(!decided || proxy::sniffClient(exactCopy(stream)) == *decided);
  if (stream.size() > limit) {
    FUZZ_CHECK(decided.has_value());
  }
}

// The port as the request's last two bytes give it: decimal without leading zeros.
void checkParsed(std::span<const std::uint8_t> gathered) {
  std::pair<proxy::Request, core::Failure> parsed;
  try {
    parsed = proxy::parseRequest(gathered);
  } catch (const std::exception& e) {
    fuzz::failed(__FILE__, __LINE__, "parseRequest threw", e.what());
  }
  const auto& [req, err] = parsed;
  if (err) {
    FUZZ_CHECK(!err.Text.empty());
    FUZZ_CHECK(req.dstAddr.empty());
    return;
  }
  const std::size_t n = gathered.size();
  FUZZ_CHECK(n >= 2 && gathered[0] == 5);
  FUZZ_CHECK(req.ver == 5);
  FUZZ_CHECK(req.bytes.size() == n && std::equal(req.bytes.begin(), req.bytes.end(), gathered.begin()));
  const unsigned port = static_cast<unsigned>(gathered[n - 2]) << 8 | gathered[n - 1];
  FUZZ_CHECK_MSG(req.dstPort == std::to_string(port), req.dstPort);
  const std::string tail = ":" + req.dstPort;
  FUZZ_CHECK_MSG(req.dstAddr.ends_with(tail), printable(req.dstAddr));
  // The dial target is the host, in brackets when it holds a colon, then the port.
  const std::string host = req.dstAddr.substr(0, req.dstAddr.size() - tail.size());
  if (req.dstHost.find(':') != std::string::npos) {
    FUZZ_CHECK_MSG(host == "[" + req.dstHost + "]", printable(req.dstAddr));
  } else {
    FUZZ_CHECK_MSG(host == req.dstHost, printable(req.dstAddr));
  }

  if (req.addressType == 1 || req.addressType == 4) {
    // An IP address comes back as text that reads back as the same address: dotted IPv4 for type
    // 1 and for an IPv4-mapped IPv6 address, IPv6 text otherwise.
    std::array<std::uint8_t, 16> sent{};
    const std::size_t length = req.addressType == 1 ? 4 : 16;
    for (std::size_t i = 0; i < length; ++i) {
      sent[i] = 4 + i < n ? gathered[4 + i] : 0;
    }
    const auto zeroUpTo = [&](std::size_t end) {
      return std::all_of(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(end), [](auto b) { return b == 0; });
    };
    const bool mapped = req.addressType == 4 && zeroUpTo(10) && sent[10] == 0xff && sent[11] == 0xff;
    std::array<std::uint8_t, 16> read{};
    if (req.addressType == 1 || mapped) {
      FUZZ_CHECK_MSG(inet_pton(AF_INET, req.dstHost.c_str(), read.data()) == 1, req.dstHost);
      FUZZ_CHECK_MSG(std::memcmp(read.data(), sent.data() + (mapped ? 12 : 0), 4) == 0, req.dstHost);
    } else {
      FUZZ_CHECK_MSG(inet_pton(AF_INET6, req.dstHost.c_str(), read.data()) == 1, req.dstHost);
      FUZZ_CHECK_MSG(read == sent, req.dstHost);
      // RFC 5952 text, which the C library writes too, except that it shows an address whose first
      // 96 bits are zero with a dotted IPv4 tail.
      if (!(zeroUpTo(12) && (sent[12] != 0 || sent[13] != 0))) {
        char text[INET6_ADDRSTRLEN];
        FUZZ_CHECK(inet_ntop(AF_INET6, sent.data(), text, sizeof text) != nullptr);
        FUZZ_CHECK_MSG(req.dstHost == text, req.dstHost + " vs " + text);
      }
    }
  }

  // The reply to a parsed target: version, code, reserved, type, 4 or 16 address bytes, port.
  const std::string reply = proxy::NewReply(0, req.dstAddr);
  FUZZ_CHECK(reply.size() == 10 || reply.size() == 22);
  FUZZ_CHECK(reply[0] == 5 && reply[1] == 0 && reply[2] == 0);
  FUZZ_CHECK(reply[3] == (reply.size() == 10 ? 1 : 4));
}

// The request behind the greeting, read as the connection reads it: peek requestLength bytes,
// ask again with what that says, until the request is whole.
void checkFraming(std::span<const std::uint8_t> request) {
  std::size_t whole = 0;  // the request's length, once a prefix holds all of it
  for (std::size_t cut = 0; cut <= request.size(); ++cut) {
    const auto prefix = exactCopy(request.first(cut));
    const std::size_t need = proxy::requestLength(prefix);
    FUZZ_CHECK_MSG(need <= 262, std::to_string(need));
    if (whole != 0) {
      FUZZ_CHECK_MSG(need == whole, std::to_string(need) + " after " + std::to_string(whole));
      continue;
    }
    if (need > cut) {
      continue;  // incomplete: the reader waits for `need` bytes
    }
    // The first prefix that holds the request is exactly the request: the framer never asks for
    // fewer bytes than it then says the request has.
    FUZZ_CHECK_MSG(need == cut, std::to_string(need) + " at " + std::to_string(cut));
    whole = need;
    // Past 262 bytes the length is decided; the rest of the input is the client's first data.
    if (cut + 1 <= request.size()) {
      FUZZ_CHECK(proxy::requestLength(exactCopy(request)) == whole);
    }
    break;
  }
  if (whole != 0) {
    checkParsed(exactCopy(request.first(whole)));
  } else {
    // Still incomplete: the framer asks for more than there is, and no more than 262 in all.
    FUZZ_CHECK(proxy::requestLength(exactCopy(request)) > request.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  checkVerdict(stream);

  // A SOCKS5 client: the greeting, then the request.
  if (size >= 2 && proxy::IsSocks5(stream)) {
    checkFraming(stream.subspan(proxy::greetingLength(stream)));
  }
  // The input as a request of its own, framed, and as any gathered bytes the parser may see.
  checkFraming(stream);
  checkParsed(exactCopy(stream.first(std::min(size, proxy::RequestLimit))));
  return 0;
}
