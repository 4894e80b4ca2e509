// Outbound HTTP: the form POSTs to the service's API hosts and the GET through a local proxy port.
// Every transfer runs on an HttpEngine, a libcurl engine with a thread of its own (the process has
// one), so no I/O thread ever waits on the network; the awaiting coroutine is resumed on its own
// executor. A transfer is not cancellable: it always ends, at the latest when its overall time-out
// expires.
#pragma once

#include "core/failure.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tamsio::remote {

// Outcome of one request. err is empty on success; a failed request carries a RemoteErrc code and
// a short text in err.
struct HttpReply {
  core::Failure err;
  std::string content;
};

// Outcome of a GET whose body nobody reads: the body is counted as it arrives and dropped, so a
// peer that streams without end costs time, up to the time-out, but no memory.
struct DrainReply {
  core::Failure err;
  std::uint64_t bodySize = 0;
};

// Most bytes of a service reply that HttpPost takes; a longer reply is a failure with the err
// "service reply larger than 16 MiB". The service's replies are a few kilobytes even for thousands
// of lines; without a bound a broken or hostile host could fill the memory.
inline constexpr std::size_t ServiceReplyLimit = 16 * 1024 * 1024;

// One libcurl multi handle and the thread that drives it. Connections to the service are pooled in
// it, so later calls reuse them. Destroying the engine answers the transfers still in flight with an
// error and joins its thread.
class HttpEngine {
 public:
  HttpEngine();
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

 private:
  class Impl;
  friend boost::asio::awaitable<HttpReply> httpPostWithin(HttpEngine&, std::string, std::map<std::string, std::string>,
                                                          std::chrono::milliseconds);
  friend struct HttpClient;
  std::unique_ptr<Impl> impl_;
};

// The service's form encoding: name=value pairs sorted by name in byte order, joined by '&'.
// ASCII letters, digits and "-_.~" stay, a space becomes '+', every other byte becomes %XX
// (upper-case hex). An empty value is still sent, as "name=".
std::string FormBody(const std::map<std::string, std::string>& param);

// POSTs FormBody(param) to postUrl as application/x-www-form-urlencoded within 30 s overall.
// The server certificate is verified (SSL_CERT_FILE and SSL_CERT_DIR name the trusted roots when
// set), connections are kept and reused by later calls, and HTTPS_PROXY / https_proxy is used
// except for hosts listed in NO_PROXY / no_proxy. The reply status is not examined: any reply's
// whole body is the content, up to ServiceReplyLimit. On failure content is empty.
// Safe to call from any number of coroutines on any executors at once.
boost::asio::awaitable<HttpReply> HttpPost(HttpEngine& engine, std::string postUrl,
                                           std::map<std::string, std::string> param);

// Same as HttpPost with another overall time-out; tests use it to avoid waiting 30 s.
boost::asio::awaitable<HttpReply> httpPostWithin(HttpEngine& engine, std::string postUrl,
                                                 std::map<std::string, std::string> param,
                                                 std::chrono::milliseconds timeout);

// A client of its own that sends every request through the plain HTTP proxy "http://" + proxy,
// without credentials, never on a connection that any other call could use, and ignoring the
// environment's proxy settings.
struct HttpClient {
  HttpEngine* engine;
  std::string proxy;
  std::chrono::milliseconds timeout;

  // GET url with no body and no headers of its own. The status is not examined; the body is read
  // to its end (or until the time-out) and dropped.
  boost::asio::awaitable<DrainReply> Get(std::string url) const;
};

// proxyConf is host:port, as in 127.0.0.1:40000; the client's overall time-out is 30 s.
HttpClient BuildHttpClient(HttpEngine& engine, std::string proxyConf);

// GET url through the HTTP proxy at ipAddr (host:port) with a client built for this call alone.
boost::asio::awaitable<DrainReply> ProxyGet(HttpEngine& engine, std::string url, std::string ipAddr);

}  // namespace tamsio::remote
