// A proxy client's opening as the port's runner drives it: the local exchange's steps fed the
// client's byte stream in pieces of the size the first input byte picks, then the end of stream.
// The steps must end (done or refused) without asking for bytes they already have, write nothing
// but the method replies, and on done point inside the bytes given; the same stream in one piece
// must come to the same end.
#include "fuzz_check.hpp"

#include "proxy/client_exchange.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <string>

namespace {

using namespace tamsio;
using tamsio::fuzz::asText;
using tamsio::fuzz::printable;

struct End {
  proxy::ClientStep::Kind kind;
  std::string address;
  std::size_t consumed = 0;
  proxy::OpeningCause cause = proxy::OpeningCause::none;
};

End drive(std::span<const std::uint8_t> stream, std::size_t piece) {
  constexpr std::size_t headLimit = 4096;
  proxy::ClientExchange exchange(headLimit);
  std::size_t given = 0;
  proxy::ClientStep step = exchange.resume({});
  for (int guard = 0;; ++guard) {
    FUZZ_CHECK_MSG(guard < 100000, printable(asText(stream)));
    if (step.kind == proxy::ClientStep::Kind::read) {
      FUZZ_CHECK_MSG(step.want > given, printable(asText(stream)));
      if (given == stream.size()) {
        step = exchange.resume(stream.first(given), boost::asio::error::eof);
        continue;
      }
      given = std::min(stream.size(), given + piece);
      step = exchange.resume(fuzz::exactCopy(stream.first(given)));
    } else if (step.kind == proxy::ClientStep::Kind::write) {
      FUZZ_CHECK_MSG(step.bytes == std::string_view("\x05\x00", 2) || step.bytes == std::string_view("\x05\xff", 2),
                     printable(step.bytes));
      step = exchange.resume(stream.first(given));
    } else {
      break;
    }
  }
  End end{step.kind};
  if (step.kind == proxy::ClientStep::Kind::done) {
    const proxy::ClientRequest& request = exchange.request();
    FUZZ_CHECK_MSG(request.consumed <= given && request.consumed > 0, printable(asText(stream)));
    FUZZ_CHECK_MSG(!request.address.empty(), printable(asText(stream)));
    FUZZ_CHECK(request.protocol != proxy::ClientProtocol::unknown);
    FUZZ_CHECK(request.protocol == proxy::ClientProtocol::httpPlain || request.forwardHead.empty());
    end.address = request.address;
    end.consumed = request.consumed;
  } else {
    FUZZ_CHECK(step.kind == proxy::ClientStep::Kind::refuse);
    end.cause = exchange.refusal().cause;
    FUZZ_CHECK(end.cause != proxy::OpeningCause::none);
  }
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 16;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const End inPieces = drive(stream, piece);
  const End whole = drive(stream, stream.size() + 1);
  FUZZ_CHECK_MSG(inPieces.kind == whole.kind && inPieces.address == whole.address &&
                     inPieces.consumed == whole.consumed && inPieces.cause == whole.cause,
                 printable(asText(stream)));
  return 0;
}
