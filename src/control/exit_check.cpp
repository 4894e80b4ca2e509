/*
 * Checks whether a bound port really carries traffic, by fetching the IP page through it as a
 * proxy client would and reporting the result as JSON. CheckPort joins two sources: the HTTP
 * answer read on its loopback connection, and the opening's outcome, which reaches a watch keyed
 * by that connection's local port. A refused opening outranks whatever HTTP the port wrote, so a
 * refusal is never taken for the page's own answer. Check serves one port, or lets a few workers
 * share the list of bound ports. Table, stats and settings are held by reference throughout and
 * must outlive the route and its running checks.
 */
#include "control/exit_check.hpp"

#include "control/session_table.hpp"
#include "core/await.hpp"
#include "remote/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tamsio::control {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using core::useTuple;
using Clock = std::chrono::steady_clock;

// Counts bytes, not characters, and bounds only the plain-text form: a page that parses as JSON is
// passed on whole.
constexpr std::size_t ExitTextBytes = 256;

struct PageRequest {
  std::string target;  // absolute form, as a proxy client sends it
  std::string host;
};

std::optional<PageRequest> pageRequest(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "http" || !parsed->has_authority()) {
    return std::nullopt;
  }
  // The authority is kept in its encoded form with any port number, so example.com:8080 appears
  // whole in both the target and the Host field.
  const std::string host(parsed->encoded_authority());
  std::string path(parsed->encoded_path());
  if (path.empty()) {
    path = "/";
  }
  std::string target = "http://" + host + path;
  if (parsed->has_query()) {
    target += "?" + std::string(parsed->encoded_query());
  }
  return PageRequest{std::move(target), host};
}

std::int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The page as JSON when it is JSON, else its first bytes as text.
boost::json::value exitOf(const std::string& body) {
  // Whatever parses counts as JSON, so a page saying just 42 yields a number, not text. An empty
  // page fails the parse and takes the text branch.
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  if (!ec) {
    return parsed;
  }
  std::string head = body.substr(0, ExitTextBytes);
  // A cut may split a character; what is not UTF-8 is shown as U+FFFD.
  return boost::json::value(remote::toValidUtf8(head));
}

// Adding 1000 and cutting the first digit keeps the leading zeros of the fraction: 1005 ms gives
// "1005", then "005", hence "1.005 s". Whole seconds carry no fraction, so 30000 ms gives "30 s".
std::string secondsText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return std::to_string(ms / 1000) + (ms % 1000 != 0 ? "." + std::to_string(ms % 1000 + 1000).substr(1) : "") + " s";
}

// Ends the watch of a check's connection however the check ends.
struct WatchGuard {
  observe::Stats& stats;
  // Empty until the watch is registered, so an earlier exit unwatches nothing.
  std::optional<std::uint16_t> clientPort;
  ~WatchGuard() {
    if (clientPort) {
      stats.Unwatch(*clientPort);
    }
  }
};

// The outcome is copied out under the watch's mutex, so the caller can go on reading its copy
// without the lock.
std::optional<proxy::OpeningOutcome> taken(observe::OpeningWatch& watch) {
  std::lock_guard lock(watch.mutex);
  return watch.outcome;
}

// Changes the caller's object and keeps the fields already set, such as status and exit. The
// returned text is a snapshot: a field added afterwards needs a new serialize.
std::string failedWith(boost::json::object& answer, std::string cause, std::string text) {
  answer["ok"] = false;
  answer["cause"] = std::move(cause);
  answer["text"] = std::move(text);
  return boost::json::serialize(answer);
}

RouteReply jsonError(int status, std::string text) {
  return RouteReply{status, boost::json::serialize(boost::json::object{{"error", std::move(text)}}), {},
                    "application/json"};
}

}  // namespace

asio::awaitable<std::string> CheckPort(const table::SessionMap& table, observe::Stats& stats,
                                       const CheckSettings& settings, std::int64_t port) {
  const Clock::time_point started = Clock::now();
  const Clock::time_point until = started + settings.deadline;
  boost::json::object answer;
  answer["port"] = port;
  const table::SessionPtr line = table.Load(port);
  if (line == nullptr) {
    answer["ok"] = false;
    answer["latency_ms"] = 0;
    answer["status"] = nullptr;
    answer["exit"] = nullptr;
    co_return failedWith(answer, "no_line", "No IP selected for this port");
  }
  answer["sn"] = line->Sn;
  // Filled in before the first step that can fail, so every answer has these keys, in this order,
  // whichever return is taken.
  answer["ok"] = false;
  answer["latency_ms"] = 0;
  answer["status"] = nullptr;
  answer["exit"] = nullptr;
  const std::optional<PageRequest> page = pageRequest(settings.pageUrl);
  if (!page) {
    co_return failedWith(answer, "page", "the IP page's address is not a plain http:// URL");
  }

  // A standard exception becomes an ordinary failed answer. Escaping into one of Check's workers,
  // it would end the worker before it lowered the running count, and Check would go on waiting.
  try {
    const auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    // One absolute deadline set once: connect, write and read share it, so a slow connect leaves
    // less time for the page.
    stream.expires_at(until);
    if (auto [ec] = co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(),
                                                                static_cast<unsigned short>(port)),
                                                  useTuple);
        ec) {
      answer["latency_ms"] = millisSince(started);
      co_return failedWith(answer, "port", "the port took no connection: " + ec.message());
    }

    // The opening's outcome is reported once it ends, by the connection's local port: watched
    // before the request goes, since nothing ends an opening before its request but the deadline.
    auto wake = std::make_shared<asio::steady_timer>(executor, until);
    auto watch = std::make_shared<observe::OpeningWatch>();
    // The cancel is posted to the timer's executor because the report may come from another
    // thread, and a timer must not be used from two threads at once.
    watch->arrived = [wake] { asio::post(wake->get_executor(), [wake] { wake->cancel(); }); };
    WatchGuard guard{stats, std::nullopt};
    boost::system::error_code localEc;
    const tcp::endpoint local = stream.socket().local_endpoint(localEc);
    if (!localEc) {
      stats.Watch(local.port(), watch);
      guard.clientPort = local.port();
    }

    http::request<http::empty_body> request{http::verb::get, page->target, 11};
    request.set(http::field::host, page->host);
    request.set(http::field::user_agent, "tamsioproxy");
    request.set(http::field::accept, "*/*");
    request.set(http::field::connection, "close");
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(CheckBodyLimit);
    boost::system::error_code pageEc;
    if (auto [ec, n] = co_await http::async_write(stream, request, useTuple); ec) {
      pageEc = ec;
    } else {
      auto [readEc, read] = co_await http::async_read(stream, buffer, parser, useTuple);
      pageEc = readEc;
    }
    // Measured before the wait for the outcome below, so that wait does not count towards the
    // latency.
    const std::int64_t latency = millisSince(started);
    boost::system::error_code closeEc;
    stream.socket().shutdown(tcp::socket::shutdown_both, closeEc);
    stream.socket().close(closeEc);

    std::optional<proxy::OpeningOutcome> outcome = taken(*watch);
    if (!outcome && Clock::now() < until) {
      // A refusal is written before it is reported: the report follows at once.
      co_await wake->async_wait(useTuple);
      outcome = taken(*watch);
    }
    answer["latency_ms"] = latency;
    // The head alone is enough, so a status is given even when the body was cut off or too large.
    if (parser.is_header_done()) {
      answer["status"] = parser.get().result_int();
    }
    if (outcome && !outcome->made()) {
      const auto nodeReply = outcome->nodeReply;
      std::string result = failedWith(answer, std::string(proxy::causeName(outcome->cause)), outcome->text);
      if (nodeReply) {
        answer["node_reply"] = *nodeReply;
        // Serialized again because the text from failedWith was made before node_reply was added.
        result = boost::json::serialize(answer);
      }
      co_return result;
    }
    // A whole page is accepted even if no outcome was reported. Its content goes into exit before
    // the status is judged, so a 503 fails the check but still shows what the page said.
    if (!pageEc && parser.is_done()) {
      answer["exit"] = exitOf(parser.get().body());
      const int status = parser.get().result_int();
      if (status >= 200 && status < 300) {
        answer["ok"] = true;
        // Passes the line loaded at the start, not a new lookup: the port may have been bound to
        // another line while the page was fetched.
        stats.CheckPassed(port, line);
        co_return boost::json::serialize(answer);
      }
      co_return failedWith(answer, "page", "the page answered with status " + std::to_string(status));
    }
    if (!outcome) {
      // No tunnel and no word from the port: the connection went elsewhere, or the deadline passed.
      if (pageEc == beast::error::timeout) {
        co_return failedWith(answer, "deadline", "no answer through the port within " + secondsText(settings.deadline));
      }
      co_return failedWith(answer, "port", "the port gave no answer: " + pageEc.message());
    }
    // From here on the opening is known to have been made, so what went wrong is put down to the
    // page, not the port.
    if (pageEc == beast::error::timeout) {
      co_return failedWith(answer, "page", "no whole answer from the page within " + secondsText(settings.deadline));
    }
    if (pageEc == http::error::body_limit) {
      co_return failedWith(answer, "page", "the page's answer is larger than " + std::to_string(CheckBodyLimit / 1024) + " KiB");
    }
    co_return failedWith(answer, "page", "the page's answer failed: " + pageEc.message());
  } catch (const std::exception& e) {
    co_return failedWith(answer, "port", std::string("the check failed: ") + e.what());
  }
}

// A failed check is still sent with status 200, its failure told in the JSON; 400 is only for a
// port outside 1 to 65535. A missing port parameter reads as empty text and takes the single-port
// branch.
asio::awaitable<RouteReply> Check(const table::SessionMap& table, observe::Stats& stats,
                                  const CheckSettings& settings, Query query) {
  const std::string portText = query.value("port", "");
  if (portText != "all") {
    const std::int64_t port = TextToInt(portText);
    if (port < 1 || port > 65535) {
      co_return jsonError(400, "port must be a port number or all");
    }
    // Awaited into a variable of its own: g++ 12 destroys a temporary twice when the co_await sits
    // inside the reply's braced initializer.
    std::string line = co_await CheckPort(table, stats, settings, port);
    line += '\n';
    co_return RouteReply{200, std::move(line), {}, "application/json"};
  }

  // Every bound port, `concurrency` at a time, on this coroutine's thread; the lines come out in
  // port order whatever order the checks end in.
  struct Run {
    // ports and lines match by index, and each worker writes only the slots it has claimed. The
    // workers share this without a lock because they run on one executor and switch only at a
    // co_await.
    std::vector<std::int64_t> ports;
    std::vector<std::string> lines;
    std::size_t next = 0;
    int running = 0;
  };
  auto run = std::make_shared<Run>();
  for (const auto& [port, line] : table.Lines()) {
    run->ports.push_back(port);
  }
  run->lines.resize(run->ports.size());
  const auto executor = co_await asio::this_coro::executor;
  // Never expires by itself; it serves as a signal that the last worker cancels.
  auto done = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
  // With a concurrency of 10 and 3 ports, 3 workers start; a concurrency of 0 still gives 1. With
  // no bound ports none start, the wait is skipped and the body is empty.
  const int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(1, settings.concurrency)),
                                                              run->ports.size()));
  for (int w = 0; w < workers; ++w) {
    ++run->running;
    asio::co_spawn(
        executor,
        [&table, &stats, &settings, run, done]() -> asio::awaitable<void> {
          while (run->next < run->ports.size()) {
            // The index is claimed before the co_await; advancing it afterwards would let another
            // worker check the same port.
            const std::size_t i = run->next++;
            run->lines[i] = co_await CheckPort(table, stats, settings, run->ports[i]);
          }
          if (--run->running == 0) {
            done->cancel();
          }
        },
        asio::detached);
  }
  // The workers start once this coroutine waits; one that ends first finds no wait to cancel, hence
  // the count.
  if (run->running > 0) {
    co_await done->async_wait(useTuple);
  }
  std::string body;
  for (const std::string& line : run->lines) {
    body += line;
    body += '\n';
  }
  co_return RouteReply{200, std::move(body), {}, "application/x-ndjson"};
}

void RegisterCheckRoute(Router& router, const table::SessionMap& table, observe::Stats& stats,
                        const CheckSettings& settings) {
  // The lambda is no coroutine itself: it moves the query into Check, whose frame then owns it.
  // ReplyHandler is the form that lets the route set its own status and content type.
  router.addRoute("/check", ReplyHandler([&table, &stats, &settings](Query query) {
                    return Check(table, stats, settings, std::move(query));
                  }));
}

}  // namespace tamsio::control
