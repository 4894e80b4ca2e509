// Counters of the calls the process makes to the service and of the calls its control API answers,
// by labels from small fixed sets (anything else counts as "other").
#pragma once

#include "remote/service_api.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace tamsio::observe {

// Service endpoints by the last piece of their path; "ip_page" is the IP page fetched through a port.
inline constexpr std::array<std::string_view, 7> ServiceEndpoints = {
    "get_user_proxy_domain_by_linux", "user_balance", "get_line_list", "user_static_by_user_name",
    "user_data_center_by_user_name",  "ip_page",      "other"};
inline constexpr std::array<std::string_view, 2> ServiceResults = {"ok", "failed"};

class ServiceCounts {
 public:
  // The endpoint's index in ServiceEndpoints for a service URL.
  static std::size_t endpointOf(std::string_view url);
  void Count(std::size_t endpoint, bool ok) noexcept {
    counts_[endpoint][ok ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
  }
  std::int64_t Read(std::size_t endpoint, std::size_t result) const {
    return counts_[endpoint][result].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::array<std::atomic<std::int64_t>, ServiceResults.size()>, ServiceEndpoints.size()> counts_{};
};

// The service as the process reaches it: every call counted, and a failed API call reported on
// standard error (its text names no secret: the form's fields are not part of it).
class CountingServiceApi final : public remote::ServiceApi {
 public:
  CountingServiceApi(remote::ServiceApi& service, ServiceCounts& counts) : service_(service), counts_(counts) {}
  boost::asio::awaitable<remote::HttpReply> HttpPost(std::string postUrl,
                                                     std::map<std::string, std::string> param) override;
  boost::asio::awaitable<remote::DrainReply> ProxyGet(std::string url, std::string ipAddr) override;

 private:
  remote::ServiceApi& service_;
  ServiceCounts& counts_;
};

inline constexpr std::array<std::string_view, 9> ControlRoutes = {
    "/set_dynamic_ip", "/set_static_port", "/set_data_center_port", "/port_free", "/ports", "/metrics", "/check",
    "/set_budget",     "other"};
inline constexpr std::array<int, 9> ControlCodes = {200, 301, 400, 403, 404, 413, 431, 500, 0};  // 0: any other

class ControlCounts {
 public:
  // `target` is the request's target as sent (path and query).
  void Count(std::string_view target, int status) noexcept;
  std::int64_t Read(std::size_t route, std::size_t code) const {
    return counts_[route][code].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::array<std::atomic<std::int64_t>, ControlCodes.size()>, ControlRoutes.size()> counts_{};
};

}  // namespace tamsio::observe
