// What the control tests bind against: a fresh port table with listeners that only record, a
// scripted service, and the account of user "u1".
#pragma once

#include "control/control_server.hpp"
#include "control/services.hpp"
#include "core/settings.hpp"
#include "remote/remote_error.hpp"
#include "remote/service_api.hpp"
#include "table/session_map.hpp"

#include "unit/common/run.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tamsio::control::testing {

// A listener that only records: the table's request to close is kept until the test runs it, as
// the real listener runs it on its own thread a moment later.
struct FakeListener final : table::PortListener {
  FakeListener(std::int64_t port, std::vector<FakeListener*>& closeRequests)
      : port(port), closeRequests(closeRequests) {}
  void CloseWhenIdle(table::SessionMap&) override { closeRequests.push_back(this); }

  const std::int64_t port;
  std::vector<FakeListener*>& closeRequests;
  bool closed = false;
};

// Answers each POST by the URL's path from a script, and records every call.
class FakeService final : public remote::ServiceApi {
 public:
  struct Post {
    std::string url;
    std::map<std::string, std::string> form;
  };

  boost::asio::awaitable<remote::HttpReply> HttpPost(std::string postUrl,
                                                     std::map<std::string, std::string> param) override {
    const auto found = replies.find(pathOf(postUrl));
    posts.push_back({std::move(postUrl), std::move(param)});
    if (found == replies.end()) {
      co_return remote::HttpReply{core::Failure(remote::RemoteErrc::transferFailed, "no reply scripted"), ""};
    }
    co_return found->second;
  }
  boost::asio::awaitable<remote::DrainReply> ProxyGet(std::string url, std::string ipAddr) override {
    gets.emplace_back(std::move(url), std::move(ipAddr));
    co_return remote::DrainReply{};
  }

  // The paths that were posted to, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const Post& post : posts) out.push_back(pathOf(post.url));
    return out;
  }

  // "/api/x" of "https://host/api/x".
  static std::string pathOf(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

  std::map<std::string, remote::HttpReply> replies;  // by path, e.g. "/api/user_balance"
  std::vector<Post> posts;
  std::vector<std::pair<std::string, std::string>> gets;
};

class ControlFixture : public ::testing::Test {
 public:
  ControlFixture() {
    settings.UserName = "u1";
    settings.Pwd = "secret";
    settings.IntIp = "10.0.0.9";
    settings.AsProxyDomain = "as.node";
    settings.EuProxyDomain = "eu.node";
    settings.NaProxyDomain = "na.node";
    settings.ServerPort = 42233;
  }
  ~ControlFixture() override {
    table.Clear();
    runCloses();
  }

  // Runs the closes that the table asked for so far, as the listeners' threads would.
  void runCloses() {
    for (FakeListener* listener : std::exchange(closeRequests, {})) {
      table.RetireIdle(listener->port, *listener, [listener] { listener->closed = true; });
    }
  }

  std::set<std::int64_t> openPorts() const {
    std::set<std::int64_t> ports;
    for (const auto& listener : opened) {
      if (!listener->closed) ports.insert(listener->port);
    }
    return ports;
  }

  // Runs one handler call to its end and gives its reply text (or rethrows its failure).
  template <typename Handler>
  std::string call(Handler handler, std::vector<std::pair<std::string, std::string>> params) {
    return tamsio::testing::runCoroutine(handler(services, Query(std::move(params))));
  }

  core::Settings settings;
  table::SessionMap table;
  FakeService service;
  std::set<std::int64_t> refusedPorts;
  std::vector<std::int64_t> deductions;
  std::vector<std::shared_ptr<FakeListener>> opened;
  std::vector<FakeListener*> closeRequests;
  Services services{settings,
                    table,
                    service,
                    [this](std::int64_t port) -> table::ListenerPtr {
                      if (refusedPorts.contains(port)) return nullptr;
                      auto listener = std::make_shared<FakeListener>(port, closeRequests);
                      opened.push_back(listener);
                      return listener;
                    },
                    [this](std::int64_t port, const table::SessionPtr&) { deductions.push_back(port); },
                    {}};
};

}  // namespace tamsio::control::testing
