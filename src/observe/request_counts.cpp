/*
 * Sorts each call into a slot of a fixed table of atomic counters, so memory does not grow with
 * what callers send. CountingServiceApi wraps another ServiceApi, awaits the real call and then
 * counts its result; ControlCounts does the same for a request target and its status.
 */
#include "observe/request_counts.hpp"

#include "core/log.hpp"

#include <algorithm>

namespace tamsio::observe {

std::size_t ServiceCounts::endpointOf(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::string_view last = url.substr(url.rfind('/') + 1);
  // The last two entries are labels, not path pieces, so the search leaves them out:
  // ".../user_balance?x=1" gives 1, and an unknown piece gives 6, "other".
  const auto found = std::find(ServiceEndpoints.begin(), ServiceEndpoints.end() - 2, last);
  return found == ServiceEndpoints.end() - 2 ? ServiceEndpoints.size() - 1
                                             : static_cast<std::size_t>(found - ServiceEndpoints.begin());
}

boost::asio::awaitable<remote::HttpReply> CountingServiceApi::HttpPost(std::string postUrl,
                                                                       std::map<std::string, std::string> param) {
  // Taken before the call, because postUrl is moved into it.
  const std::size_t endpoint = ServiceCounts::endpointOf(postUrl);
  remote::HttpReply reply = co_await service_.HttpPost(std::move(postUrl), std::move(param));
  counts_.Count(endpoint, !reply.err);
  if (reply.err) {
    core::logLine(core::LogLevel::warning,
                  "service call " + std::string(ServiceEndpoints[endpoint]) + " failed: " + reply.err.Text);
  }
  co_return reply;
}

boost::asio::awaitable<remote::DrainReply> CountingServiceApi::ProxyGet(std::string url, std::string ipAddr) {
  // Fetched through a port for each line bound; failures are counted but not reported one by one,
  // since a call binding thousands of ports would fill standard error with them.
  remote::DrainReply reply = co_await service_.ProxyGet(std::move(url), std::move(ipAddr));
  counts_.Count(ServiceEndpoints.size() - 2, !reply.err);
  co_return reply;
}

void ControlCounts::Count(std::string_view target, int status) noexcept {
  const std::string_view path = target.substr(0, target.find('?'));
  // A miss stops at end() - 1, which is the catch-all slot itself, so it needs no test: an
  // unlisted path gives route 8, and status 502 gives code 8.
  auto route = static_cast<std::size_t>(std::find(ControlRoutes.begin(), ControlRoutes.end() - 1, path) -
                                        ControlRoutes.begin());
  auto code = static_cast<std::size_t>(std::find(ControlCodes.begin(), ControlCodes.end() - 1, status) -
                                       ControlCodes.begin());
  counts_[route][code].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tamsio::observe
