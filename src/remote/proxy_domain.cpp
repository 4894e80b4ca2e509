/*
 * Fetches the account's proxy user name and node domains with one form POST, then tests the reply
 * in order: transport, JSON, service code, required fields. The first test that fails ends the
 * coroutine with a text for the user, so the account fields are filled only after all have passed.
 */
#include "remote/proxy_domain.hpp"

#include "core/build_config.hpp"
#include "remote/json_decode.hpp"

namespace tamsio::remote {

namespace {
constexpr const char* InterfaceFailure = "Failed to obtain user node domain name interface";

ProxyDomainResult failure(std::string message) { return ProxyDomainResult{false, std::move(message)}; }
}  // namespace

// service is held by reference across the co_await, so it must outlive the call.
boost::asio::awaitable<ProxyDomainResult> GetProxyDomain(ServiceApi& service, std::string email, std::string pwd) {
  const std::string url = "https://" + std::string(core::build::ClientApiHost) + "/api/get_user_proxy_domain_by_linux";
  std::map<std::string, std::string> form;
  form["email"] = std::move(email);
  form["pwd"] = std::move(pwd);
  const HttpReply reply = co_await service.HttpPost(url, std::move(form));
  if (reply.err || reply.content.empty()) {
    co_return failure(InterfaceFailure);
  }
  const auto decoded = DecodeUserProxyDomainRes(reply.content);
  if (!decoded.ok()) {
    co_return failure("Obtaining user node domain name result JSON parsing failed:" + decoded.fault.Text);
  }
  const UserProxyDomainRes& res = *decoded.value;
  if (res.Code != 0) {
    co_return failure(res.Msg);
  }
  const UserProxyDomainData& data = res.RetData;
  // Absent keys decode to empty text and code 0, so a body of {} or null passes the code check and
  // is stopped here.
  if (data.AsProxyDomain.empty() || data.EuProxyDomain.empty() || data.NaProxyDomain.empty() ||
      data.UserName.empty()) {
    co_return failure(InterfaceFailure);
  }
  ProxyDomainResult account{true, "success"};
  account.UserName = data.UserName;
  account.AsProxyDomain = data.AsProxyDomain;
  account.EuProxyDomain = data.EuProxyDomain;
  account.NaProxyDomain = data.NaProxyDomain;
  account.ServerPort = DynamicNodePort;
  co_return account;
}

}  // namespace tamsio::remote
