// An HTTP proxy client's bytes as the port reads them: the end of the head found over reads of any
// size, the head parsed, and a plain request's head rewritten for the target server. The input is
// the client's byte stream from its first byte.
#include "fuzz_check.hpp"

#include "proxy/head_rewrite.hpp"
#include "proxy/http_request.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tamsio;
using tamsio::fuzz::printable;

constexpr auto npos = std::string_view::npos;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Blanks and stray CRs around a name: a server that takes such a line at all reads the name
// without them, so they must not hide a Connection or Proxy-Authorization line.
std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// A head cut into its lines, line ends kept.
std::vector<std::string_view> linesOf(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto lf = head.find('\n');
    const std::size_t end = lf == npos ? head.size() : lf + 1;
    lines.push_back(head.substr(0, end));
    head.remove_prefix(end);
  }
  return lines;
}

// The field name of a header line as a server reads it; empty for a continuation line (it starts
// with a blank) and for a line without a colon.
std::string_view nameOf(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') {
    return {};
  }
  const auto colon = line.find(':');
  return colon == npos ? std::string_view{} : trimBlanks(line.substr(0, colon));
}

// The reader searches again from headSearchResume each time the buffer has grown; wherever the
// reads end, it finds the end that one search over all the bytes finds.
void checkResumedSearch(std::string_view all, std::size_t whole, std::string_view steps) {
  std::size_t from = 0;
  std::size_t size = 0;
  std::size_t turn = 0;
  for (;;) {
    const std::size_t step = steps.empty() ? 1 : 1 + static_cast<unsigned char>(steps[turn++ % steps.size()]) % 97;
    size = std::min(all.size(), size + step);
    const std::size_t found = proxy::headEnd(all.substr(0, size), from);
    if (found != npos) {
      FUZZ_CHECK_MSG(found == whole, std::to_string(found) + " at size " + std::to_string(size) + " vs " +
                                         std::to_string(whole));
      return;
    }
    if (size == all.size()) {
      FUZZ_CHECK(whole == npos);
      return;
    }
    const std::size_t next = proxy::headSearchResume(size);
    FUZZ_CHECK(next <= size && next >= from);
    from = next;
  }
}

void checkHeadEnd(std::string_view all, std::size_t whole) {
  if (whole == npos) {
    return;
  }
  // Just past an empty line (LF LF or LF CR LF), and the first one: one byte less holds none.
  FUZZ_CHECK(whole <= all.size() && whole >= 2);
  const std::string_view head = all.substr(0, whole);
  FUZZ_CHECK_MSG(head.ends_with("\n\n") || head.ends_with("\n\r\n"), printable(head));
  FUZZ_CHECK(proxy::headEnd(all.substr(0, whole - 1)) == npos);
}

proxy::HttpParseResult parse(std::string_view data) {
  try {
    return proxy::ParseHTTPRequest(data);
  } catch (const std::exception& e) {
    fuzz::failed(__FILE__, __LINE__, "ParseHTTPRequest threw", e.what());
  }
}

// A plain request's target: host:port with a port from 1 to 65535, nothing a request line or a
// dial could choke on.
void checkPlainHost(const std::string& host) {
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK_MSG(byte > 0x20 && byte != 0x7f, printable(host));
  }
  const auto colon = host.rfind(':');
  FUZZ_CHECK_MSG(colon != std::string::npos && colon > 0 && colon + 1 < host.size(), printable(host));
  const std::string_view port = std::string_view(host).substr(colon + 1);
  unsigned value = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  FUZZ_CHECK_MSG(err == std::errc() && end == port.data() + port.size() && port.size() <= 5 && value >= 1 &&
                     value <= 65535,
                 printable(host));
  FUZZ_CHECK_MSG(port.find_first_not_of("0123456789") == npos, printable(host));
}

// A line of the client's head as it goes out: the same bytes with a CRLF line end.
std::string withCrlf(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
  }
  return std::string(line) + "\r\n";
}

void checkForwarded(std::string_view head, const proxy::HTTPRequest& req) {
  const std::string out = proxy::ForwardHead(req);
  // Every line goes out with CRLF, whatever the client's line ends were.
  FUZZ_CHECK_MSG(out.ends_with("\r\n\r\n"), printable(out));
  // The target server finds the same head boundary: the end of the rewritten head, no sooner.
  FUZZ_CHECK_MSG(proxy::headEnd(out) == out.size(), printable(out));

  const std::vector<std::string_view> in = linesOf(head);
  const std::vector<std::string_view> lines = linesOf(out);
  FUZZ_CHECK(lines.size() >= 3);  // request line, Connection, empty line

  // The request line keeps everything but an absolute http:// target, which goes in origin form.
  for (const std::string_view line : lines) {
    FUZZ_CHECK_MSG(line.ends_with("\r\n") && line.find('\n') == line.size() - 1, printable(out));
  }
  if (req.originForm.empty()) {
    FUZZ_CHECK_MSG(lines[0] == withCrlf(in[0]), printable(out));
  } else {
    std::string expected(in[0]);
    expected.replace(req.targetAt, req.hostOrURL.size(), req.originForm);
    FUZZ_CHECK_MSG(lines[0] == withCrlf(expected), printable(out));
  }

  // The headers that the client's Connection lines (continuations included) name are this hop's:
  // none of them goes on, except Upgrade when the client asks to switch protocols.
  std::vector<std::string_view> named;
  bool inConnection = false;
  for (std::size_t i = 1; i + 1 < in.size(); ++i) {
    const bool continuation = in[i].front() == ' ' || in[i].front() == '\t';
    if (!continuation) {
      inConnection = sameName(nameOf(in[i]), "connection");
    }
    if (!inConnection) {
      continue;
    }
    std::string_view list = continuation ? in[i] : in[i].substr(in[i].find(':') + 1);
    for (bool more = true; more;) {
      const auto comma = list.find(',');
      const std::string_view token = trimBlanks(list.substr(0, comma == npos ? list.size() : comma));
      if (!token.empty() && token.back() == '\n') {
        named.push_back(trimBlanks(token.substr(0, token.size() - 1)));
      } else {
        named.push_back(token);
      }
      more = comma != npos;
      list.remove_prefix(more ? comma + 1 : list.size());
    }
  }

  std::size_t connection = 0;
  std::size_t hosts = 0;
  bool upgradeHeader = false;
  std::size_t next = 1;  // the next line of the client's head that a kept line may be
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string_view name = nameOf(lines[i]);
    FUZZ_CHECK_MSG(!sameName(name, "proxy-authorization"), printable(out));
    FUZZ_CHECK_MSG(!sameName(name, "proxy-connection") && !sameName(name, "keep-alive"), printable(out));
    upgradeHeader = upgradeHeader || sameName(name, "upgrade");
    if (sameName(name, "connection")) {
      ++connection;
      FUZZ_CHECK_MSG(i == 1, printable(out));
      FUZZ_CHECK_MSG(lines[i] == "Connection: close\r\n" || lines[i] == "Connection: Upgrade\r\n", printable(out));
      continue;  // the proxy's own line, whatever the client's Connection named
    }
    if (!req.originForm.empty() && sameName(name, "host")) {
      // An absolute-form request's host goes as the URL names it, in one Host line.
      ++hosts;
      FUZZ_CHECK_MSG(lines[i] == "Host: " + req.authority + "\r\n", printable(out));
      continue;
    }
    for (const std::string_view token : named) {
      FUZZ_CHECK_MSG(name.empty() || sameName(name, "upgrade") || !sameName(name, token), printable(out));
    }
    // Every other line is one of the client's, as sent and in the client's order.
    while (next + 1 < in.size() && withCrlf(in[next]) != lines[i]) {
      ++next;
    }
    FUZZ_CHECK_MSG(next + 1 < in.size(), printable(out));
    ++next;
  }
  FUZZ_CHECK_MSG(connection == 1, printable(out));
  FUZZ_CHECK_MSG(req.originForm.empty() || hosts == 1, printable(out));
  // A protocol switch is asked for only when the Upgrade header goes along.
  FUZZ_CHECK_MSG(lines[1] != "Connection: Upgrade\r\n" || upgradeHeader, printable(out));
}

void checkParsed(std::string_view head) {
  const proxy::HttpParseResult r = parse(head);
  FUZZ_CHECK(r.req.HeadBuf.data() == head.data() && r.req.HeadBuf.size() == head.size());
  if (r.err) {
    return;
  }
  const proxy::HTTPRequest& req = r.req;
  const std::size_t lineEnd = head.find('\n');
  FUZZ_CHECK(lineEnd != npos);
  FUZZ_CHECK(!req.hostOrURL.empty() && req.targetAt + req.hostOrURL.size() <= lineEnd);
  FUZZ_CHECK(head.substr(req.targetAt, req.hostOrURL.size()) == req.hostOrURL);
  FUZZ_CHECK(!req.Method.empty() && req.Method.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos);
  if (req.IsHTTPS()) {
    // A CONNECT dials its target as written, with a port added when it has none.
    FUZZ_CHECK_MSG(req.Host.starts_with(req.hostOrURL), printable(req.Host));
    return;
  }
  checkPlainHost(req.Host);
  if (!req.originForm.empty()) {
    FUZZ_CHECK_MSG(req.originForm.front() == '/', printable(req.originForm));
    for (const char c : req.originForm) {
      FUZZ_CHECK_MSG(static_cast<unsigned char>(c) > 0x20 && c != 0x7f, printable(req.originForm));
    }
  }
  checkForwarded(head, req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all = fuzz::asText({data, size});
  const std::size_t whole = proxy::headEnd(all);
  checkHeadEnd(all, whole);
  checkResumedSearch(all, whole, {});
  checkResumedSearch(all, whole, all);

  if (whole == npos) {
    parse(all);  // a burst without an empty line reaches the parser only on its own; it must not throw
    return 0;
  }
  // The head alone, in a buffer of its own size: reading past it is reading past an allocation.
  const std::vector<std::uint8_t> headBytes = fuzz::exactCopy({data, whole});
  checkParsed(fuzz::asText(headBytes));
  return 0;
}
