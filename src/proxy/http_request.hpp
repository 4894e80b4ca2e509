// Recognising an HTTP proxy client by its first bytes, finding where its request head ends, and
// parsing that head: the method, the target as host:port text, and where the request line's target
// lies so that the head can be forwarded in origin form. Pure: the caller reads the bytes.
#pragma once

#include "core/failure.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamsio::proxy {

// Reply to a CONNECT, sent before any upstream work.
inline constexpr std::string_view HTTPSReplyText = "HTTP/1.1 200 Connection established\r\n\r\n";

// True when `head` begins with one of the nine request methods, all in capitals or all in lower
// case. Only the prefix counts: "GETX" passes, "Get" does not.
bool IsHTTP(std::span<const std::uint8_t> head);

// True when `head` is not empty and is a strict prefix of one of those method names ("GE", "conn"):
// a client whose first read was cut short, whose next bytes decide.
bool isMethodPrefix(std::span<const std::uint8_t> head);

// Where the head in `data` ends: the index just past the empty line that closes it (CRLF CRLF, or
// bare LF line ends), or npos when the empty line has not arrived. `from` is where to resume a
// search over data that has only grown since the last call: everything before it was searched.
std::size_t headEnd(std::string_view data, std::size_t from = 0);

// The search position to pass to headEnd next time, after a search of `size` bytes failed: the
// last bytes may be the start of the empty line.
inline std::size_t headSearchResume(std::size_t size) { return size > 2 ? size - 2 : 0; }

// One parsed request head. Filled once by ParseHTTPRequest, read-only afterwards.
struct HTTPRequest {
  // The head through its empty line (a view of the caller's bytes: valid as long as they are).
  std::string_view HeadBuf;
  std::string Host;       // target as host:port; always carries a port after parsing
  std::string Method;     // first word of the request line, in upper case
  std::string URL;        // plain requests: the URL that was parsed
  std::string hostOrURL;  // second word of the request line as sent
  // Where hostOrURL starts in HeadBuf.
  std::size_t targetAt = 0;
  // Plain requests with an absolute http:// target: the target as the origin server expects it
  // (path, or "/" for none, then "?" and the query when there is one). Empty: the target goes out
  // as sent (origin form already, or a scheme other than http).
  std::string originForm;
  // With originForm: the URL's authority as written (host, and port when it has one), which the
  // forwarded head's Host line carries.
  std::string authority;

  bool IsHTTPS() const { return Method == "CONNECT"; }

  // hostOrURL when it is not a path; otherwise "http://" + Host header + path, or empty when the
  // head has no Host header.
  std::string getHTTPURL() const;

  // Value of the first line of HeadBuf whose name matches `key` in any case, trimmed of spaces;
  // empty when none does. Lines end at LF, a CR before it is trimmed; the request line takes part
  // like any other line.
  std::string getHeader(std::string_view key) const;
  // Whether a line of HeadBuf has the name `key`, in any case, whatever its value.
  bool hasHeader(std::string_view key) const;

  // Appends ":443" (CONNECT) or ":80" to a Host that has no port; a bare IPv6 address without
  // brackets is left alone, since its colons cannot be told from a port.
  void addPortIfNot();
};

struct HttpParseResult {
  HTTPRequest req;
  core::Failure err;             // empty on success; else a ProxyErrc code and the text shown
  bool closeConnection = false;  // the failure is one after which the head reader closes the client
};

// Parses a request head. Never throws on bad input.
// Failures: no LF ("http decoder data line err:" + a cut of the data) and a request line of fewer
// than two words close the connection; a plain request whose target cannot be routed (no host, a
// port that is not a number from 1 to 65535, a malformed authority, a control character or
// whitespace inside the target) leaves it open so that the caller can answer. Path and query may
// hold any other byte, as browsers and curl send them. A CONNECT, once it has its two words, fails
// only for a control character in its target (the connection left open too); its target is not
// checked otherwise.
HttpParseResult ParseHTTPRequest(std::string_view data);

}  // namespace tamsio::proxy
