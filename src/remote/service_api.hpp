// The process's two kinds of outbound HTTP call, behind one small interface: the form POSTs to the
// service's API hosts and the GET through a local proxy port. The control handlers, the deduction
// fetches and start-up reach the service only through it, so tests hand them a scripted service.
#pragma once

#include "remote/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>

namespace tamsio::remote {

class ServiceApi {
 public:
  virtual ~ServiceApi() = default;
  // As the free HttpPost: a form POST with its whole reply body; never throws.
  virtual boost::asio::awaitable<HttpReply> HttpPost(std::string postUrl, std::map<std::string, std::string> param) = 0;
  // As the free ProxyGet: a GET through the HTTP proxy at ipAddr whose body is dropped.
  virtual boost::asio::awaitable<DrainReply> ProxyGet(std::string url, std::string ipAddr) = 0;
};

// The real service, reached over libcurl on an engine of its own.
class CurlServiceApi final : public ServiceApi {
 public:
  boost::asio::awaitable<HttpReply> HttpPost(std::string postUrl, std::map<std::string, std::string> param) override {
    return remote::HttpPost(engine_, std::move(postUrl), std::move(param));
  }
  boost::asio::awaitable<DrainReply> ProxyGet(std::string url, std::string ipAddr) override {
    return remote::ProxyGet(engine_, std::move(url), std::move(ipAddr));
  }

 private:
  HttpEngine engine_;
};

}  // namespace tamsio::remote
