// Turning the first burst of a plain HTTP proxy request into what the target server expects: the
// absolute URL of the request line cut down to its path, Proxy-Authorization dropped, and one
// request per connection. Pure byte work on the peeked burst; no sockets.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tamsio::proxy {

// Outcome of one rewriter. When ret is true, Buf is a tail of the burst that now reads method,
// space, and everything from the path on; when false, Buf is empty and the burst is untouched.
struct HeadRewrite {
  bool ret = false;
  std::span<std::uint8_t> Buf;
};

// Each rewriter accepts its method in any mix of case followed by a space, then looks only at the
// first "h"/"H" after the method (it must start "http://", scheme in any case) and at the third "/"
// from the space on, where the path begins. The method and space are moved up against that slash
// in place; nothing is allocated. Bursts shorter than 10 bytes are never rewritten.
HeadRewrite SetHttpGet(std::span<std::uint8_t> HeadBuf);
HeadRewrite SetHttpPOST(std::span<std::uint8_t> HeadBuf);
HeadRewrite SetHttpOPTIONS(std::span<std::uint8_t> HeadBuf);

// Splits `buf` at every CRLF (the piece after the last CRLF counts too, even when empty), drops the
// pieces that are a Proxy-Authorization header (name in any case, spaces around it allowed) and
// writes every kept piece as it was followed by CRLF. The output thus carries one CRLF more at its
// end than the input, unless the last piece was dropped.
std::string DropProxyAuthorization(std::span<const std::uint8_t> buf);

struct ForwardedHead {
  std::string bytes;        // what goes to the target in one write
  bool rewritten = false;   // a rewriter accepted the burst (and the filter ran)
};

// The first burst of a plain HTTP client as it is forwarded to the target: the three rewriters are
// tried in order (GET, POST, OPTIONS) and the first that accepts the burst wins, its result passing
// through DropProxyAuthorization; any other burst goes out as it came.
// Either way the connection is made to carry one request: only the first request is looked at and
// dialled, so a keep-alive client must not send its next request (maybe for another host) down the
// same tunnel. Among the header lines before the blank line (all complete lines when the blank
// line has not arrived yet; a partial last line is left alone), Connection, Proxy-Connection and
// Keep-Alive are dropped, with their continuation lines, and "Connection: close" is put right
// after the request line ("Connection: Upgrade" instead when the client's Connection header asked
// to switch protocols). Body bytes are never touched. A burst without a CRLF is left as it is.
// `h` may be changed in place and must not be used afterwards.
ForwardedHead ForwardHead(std::span<std::uint8_t> h);

}  // namespace tamsio::proxy
