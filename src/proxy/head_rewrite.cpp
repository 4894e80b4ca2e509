#include "proxy/head_rewrite.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace tamsio::proxy {

namespace {

using core::equalsIgnoreCase;

// Names, tokens and values lose blanks and line ends at either side.
constexpr std::string_view blanks = " \t\r\n";

std::string_view trim(std::string_view s) { return core::trim(s, blanks); }

// One line of the head, its line end included.
struct HeadLine {
  std::string_view text;
  std::string_view name;   // empty for a line without a colon and for a continuation line
  std::string_view value;  // after the colon, or the whole of a continuation line
  bool continuation = false;
};

// The header lines between the request line and the empty line.
std::vector<HeadLine> headerLines(std::string_view head, std::size_t from, std::size_t& emptyLineAt) {
  std::vector<HeadLine> lines;
  std::size_t pos = from;
  while (pos < head.size()) {
    const std::size_t lf = head.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? head.size() : lf + 1;
    const std::string_view text = head.substr(pos, end - pos);
    if (text == "\r\n" || text == "\n") {
      break;  // the empty line that ends the head
    }
    HeadLine line{text};
    if (text.front() == ' ' || text.front() == '\t') {
      line.continuation = true;
      line.value = text;
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
      line.name = trim(text.substr(0, colon));
      line.value = text.substr(colon + 1);
    }
    lines.push_back(line);
    pos = end;
  }
  emptyLineAt = pos;
  return lines;
}

template <typename Fn>
void forEachToken(std::string_view list, Fn fn) {
  for (;;) {
    const auto comma = list.find(',');
    if (const std::string_view token = trim(list.substr(0, comma)); !token.empty()) {
      fn(token);
    }
    if (comma == std::string_view::npos) {
      return;
    }
    list.remove_prefix(comma + 1);
  }
}

// Appends a line of the head with a CRLF line end, whatever end it came with: a head with bare LF
// line ends must not go out with the lines added here ending differently.
void appendLine(std::string& out, std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
  }
  out.append(line);
  out.append("\r\n");
}

}  // namespace

std::string ForwardHead(const HTTPRequest& req) {
  const std::string_view head = req.HeadBuf;
  const std::size_t lf = head.find('\n');
  const std::size_t requestLineEnd = lf == std::string_view::npos ? head.size() : lf + 1;
  std::size_t emptyLineAt = 0;
  const std::vector<HeadLine> lines = headerLines(head, requestLineEnd, emptyLineAt);

  // What Connection says: the headers it names are this hop's only, and whether it asks to switch
  // protocols.
  std::vector<std::string_view> named;
  bool upgradeToken = false;
  bool hasUpgradeHeader = false;
  bool inConnection = false;
  for (const HeadLine& line : lines) {
    if (!line.continuation) {
      inConnection = equalsIgnoreCase(line.name, "connection");
      hasUpgradeHeader = hasUpgradeHeader || equalsIgnoreCase(line.name, "upgrade");
    }
    if (inConnection) {
      forEachToken(trim(line.value), [&](std::string_view token) {
        if (equalsIgnoreCase(token, "upgrade")) {
          upgradeToken = true;
        } else {
          named.push_back(token);
        }
      });
    }
  }
  const bool upgrade = upgradeToken && hasUpgradeHeader;
  const auto dropped = [&](std::string_view name) {
    if (equalsIgnoreCase(name, "proxy-authorization") || equalsIgnoreCase(name, "connection") ||
        equalsIgnoreCase(name, "proxy-connection") || equalsIgnoreCase(name, "keep-alive")) {
      return true;
    }
    return std::any_of(named.begin(), named.end(), [&](std::string_view n) { return equalsIgnoreCase(n, name); });
  };

  // A request in absolute form names its host in the URL, and the origin must see that host (a
  // client's Host header may name another site, or be missing): the first Host line carries it,
  // later ones go.
  const bool replaceHost = !req.originForm.empty();
  bool hostWritten = false;

  std::string out;
  out.reserve(head.size() + 24 + req.authority.size());
  if (req.originForm.empty()) {
    appendLine(out, head.substr(0, requestLineEnd));
  } else {
    std::string requestLine(head.substr(0, req.targetAt));
    requestLine.append(req.originForm);
    requestLine.append(
        head.substr(req.targetAt + req.hostOrURL.size(), requestLineEnd - req.targetAt - req.hostOrURL.size()));
    appendLine(out, requestLine);
  }
  out.append(upgrade ? "Connection: Upgrade\r\n" : "Connection: close\r\n");
  bool dropping = false;
  for (const HeadLine& line : lines) {
    if (!line.continuation) {
      dropping = !line.name.empty() && dropped(line.name);
      if (replaceHost && equalsIgnoreCase(line.name, "host")) {
        dropping = true;
        if (!hostWritten) {
          out.append("Host: ").append(req.authority).append("\r\n");
          hostWritten = true;
        }
      }
    }
    if (!dropping) {
      appendLine(out, line.text);
    }
  }
  if (replaceHost && !hostWritten) {
    out.append("Host: ").append(req.authority).append("\r\n");
  }
  // The empty line that ends the head, then whatever came behind it as it came.
  std::string_view rest = head.substr(emptyLineAt);
  rest.remove_prefix(rest.starts_with("\r\n") ? 2 : rest.starts_with('\n') ? 1 : 0);
  out.append("\r\n");
  out.append(rest);
  return out;
}

}  // namespace tamsio::proxy
