#include "control/handlers.hpp"

#include "control/session_table.hpp"
#include "core/build_config.hpp"
#include "core/settings.hpp"
#include "remote/codec.hpp"
#include "remote/http_client.hpp"
#include "remote/json_decode.hpp"

#include <algorithm>
#include <chrono>

namespace tamsio::control {

std::map<std::string, std::int64_t> UserBalanceCache;
std::mutex UserBalanceCacheMutex;

namespace {

constexpr std::int64_t FirstPort = 1026;
constexpr std::int64_t LastFirstPort = 65534;
constexpr std::int64_t HighestPort = 65535;
constexpr std::int64_t BalanceBackOffSeconds = 5;

constexpr const char* PortRangeError = "Port range error (1025-65535)";
constexpr const char* InsufficientBalance = "Insufficient ip balance, please buy first";

std::string clientApi(std::string_view path) {
  return "https://" + std::string(core::build::ClientApiHost) + std::string(path);
}

std::string resourceApi(std::string_view path) {
  return "https://" + std::string(core::build::ResourceApiHost) + std::string(path);
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string withoutSpaces(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A filter of exactly "all" asks for any value, which the service takes as the empty text.
void allMeansAny(std::string& filter) {
  if (filter == "all") filter.clear();
}

std::string portLine(std::int64_t port) { return core::settings().IntIp + ":" + std::to_string(port) + "\r\n"; }

// Binds one line at indexPort, or at the next port that can be served. Gives the port bound, or 0
// when the line is unusable; counting stops past the highest port (then `exhausted` is set).
struct LineToBind {
  const std::string* sn;
  const std::string* server;
  std::string country;
  std::string city;
  std::string continent;
  const std::string* ip;
  std::int64_t useType;
  const std::string* serverPort;
};

std::int64_t bindLine(std::int64_t& indexPort, const LineToBind& line, bool& exhausted) {
  const std::string& user = core::settings().UserName;
  while (indexPort <= HighestPort) {
    const BindResult result = PortAutoIp(indexPort, *line.sn, *line.server, line.country, line.city, line.continent,
                                         user, *line.ip, line.useType, *line.serverPort);
    switch (result.outcome) {
      case BindOutcome::Bound:
        return indexPort++;
      case BindOutcome::LineUnusable:
        return 0;
      case BindOutcome::PortUnavailable:
        ++indexPort;
        break;
    }
  }
  exhausted = true;
  return 0;
}

struct Twin {
  const char* path;
  bool upperCountry;
  std::int64_t useType;
};

boost::asio::awaitable<std::string> staticTwin(const Twin& twin, Query query) {
  const std::string country = query.value("country", "us");
  const std::string ip = query.value("ip", "");
  const std::int64_t port = TextToInt(query.value("port", "0"));
  if (port == 0) {
    co_return "Port error";
  }
  if (port < FirstPort || port > LastFirstPort) {
    co_return PortRangeError;
  }

  const auto& settings = core::settings();
  std::map<std::string, std::string> form;
  form["user_name"] = settings.UserName;
  form["country"] = twin.upperCountry ? upper(country) : country;
  form["ip"] = ip;
  const remote::HttpReply reply = co_await remote::HttpPost(clientApi(twin.path), std::move(form));
  if (!reply.err.empty() || reply.content.empty()) {
    co_return "Failed to obtain static IP";
  }
  const auto decoded = remote::DecodeStaticIpRes(reply.content);
  if (!decoded.ok()) {
    co_return "Failed to obtain static IP";
  }
  const remote::StaticIpRes& res = *decoded.value;
  if (res.Code != 0 || res.Data.empty()) {
    co_return "No static IP obtained";
  }

  std::string outText;
  std::int64_t indexPort = port;
  bool exhausted = false;
  for (const remote::StaticIpData& entry : res.Data) {
    const std::string sn = remote::MdDecode(entry.Sn, core::build::LineKey);
    if (sn.empty()) continue;
    const std::string server = remote::MdDecode(entry.Server, core::build::LineKey);
    if (server.empty()) continue;
    const LineToBind line{&sn, &server, withoutSpaces(entry.Country), withoutSpaces(entry.City), {},
                          &entry.Ip, twin.useType, &entry.ServerPort};
    if (const std::int64_t bound = bindLine(indexPort, line, exhausted); bound != 0) {
      outText += portLine(bound);
    }
    if (exhausted) break;
  }
  co_return outText;
}

}  // namespace

boost::asio::awaitable<std::string> GetIp(Query query) {
  const std::int64_t port = TextToInt(query.value("port", "40000"));
  std::int64_t num = TextToInt(query.value("num", "1"));
  if (num == 0) num = 1;
  std::string country = query.value("country", "us");
  std::string state = query.value("state", "");
  std::string city = query.value("city", "");
  std::string zip = query.value("zip", "");
  std::string isp = query.value("isp", "");

  if (port < FirstPort || port > LastFirstPort) {
    co_return PortRangeError;
  }
  const auto& settings = core::settings();
  const std::string userMd = remote::MdEncode(settings.UserName, core::build::LineKey);
  const std::string pwdMd = remote::MdEncode(settings.Pwd, core::build::LineKey);

  // Back-off after the service reported an empty balance: callers retrying in a loop must not
  // hammer it. Look-up and deletion are two short lock sections; no lock spans a service call.
  std::optional<std::int64_t> blockedUntil;
  {
    std::lock_guard lock(UserBalanceCacheMutex);
    if (const auto found = UserBalanceCache.find(settings.UserName); found != UserBalanceCache.end()) {
      blockedUntil = found->second;
    }
  }
  if (blockedUntil) {
    if (nowSeconds() < *blockedUntil) {
      co_return InsufficientBalance;
    }
    std::lock_guard lock(UserBalanceCacheMutex);
    UserBalanceCache.erase(settings.UserName);
  }

  std::map<std::string, std::string> balanceForm;
  balanceForm["s"] = remote::MdEncode(settings.UserName, core::build::BalanceKey);
  const remote::HttpReply balanceReply = co_await remote::HttpPost(clientApi("/api/user_balance"), std::move(balanceForm));
  if (!balanceReply.err.empty() || balanceReply.content.empty()) {
    co_return "Failed to obtain balance information1";
  }
  const auto balance = remote::DecodeUserIpRes(balanceReply.content);
  if (!balance.ok()) {
    co_return "Failed to obtain balance information2";
  }
  if (balance.value->Code != 0) {
    co_return "Failed to obtain balance information3";
  }
  if (balance.value->RetData.FlowBalance <= 0) {
    std::lock_guard lock(UserBalanceCacheMutex);
    UserBalanceCache[settings.UserName] = nowSeconds() + BalanceBackOffSeconds;
    co_return InsufficientBalance;
  }

  allMeansAny(country);
  allMeansAny(city);
  allMeansAny(zip);
  allMeansAny(state);
  allMeansAny(isp);
  country = upper(country);

  std::map<std::string, std::string> linesForm;
  linesForm["country"] = country;
  linesForm["city"] = city;
  linesForm["postal"] = zip;
  linesForm["state"] = state;
  linesForm["num"] = std::to_string(num);
  linesForm["user"] = userMd;
  linesForm["pwd"] = pwdMd;
  linesForm["isp"] = isp;
  const remote::HttpReply linesReply = co_await remote::HttpPost(resourceApi("/api/get_line_list"), std::move(linesForm));
  constexpr const char* NoLines = "Failed to get IP, please try again later";
  if (!linesReply.err.empty() || linesReply.content.empty()) {
    co_return NoLines;
  }
  const auto lines = remote::DecodeIpListRes(linesReply.content);
  if (!lines.ok() || lines.value->Code != 0 || lines.value->Data.empty()) {
    co_return NoLines;
  }

  std::string outText;
  std::int64_t indexPort = port;
  bool exhausted = false;
  for (const remote::IpInfo& info : lines.value->Data) {
    const std::string sn = remote::MdDecode(info.Sn, core::build::LineKey);
    if (sn.empty()) continue;
    const std::string server = remote::MdDecode(info.Server, core::build::LineKey);
    if (server.empty()) continue;
    const LineToBind line{&sn, &server, withoutSpaces(info.Country), withoutSpaces(info.City),
                          withoutSpaces(info.Continent), &info.Ip, 0, &info.ServerPort};
    if (const std::int64_t bound = bindLine(indexPort, line, exhausted); bound != 0) {
      outText += portLine(bound);
    }
    if (exhausted) break;
  }
  co_return outText;
}

boost::asio::awaitable<std::string> PortFree(Query query) {
  const std::int64_t port = TextToInt(query.value("port", "0"));
  if (port != 0) {
    SessionPortMap().Delete(port);
  } else {
    SessionPortMap().Clear();
  }
  co_return "Success";
}

boost::asio::awaitable<std::string> Static(Query query) {
  static const Twin twin{"/api/user_static_by_user_name", true, 1};
  co_return co_await staticTwin(twin, std::move(query));
}

boost::asio::awaitable<std::string> DataCenter(Query query) {
  static const Twin twin{"/api/user_data_center_by_user_name", false, 2};
  co_return co_await staticTwin(twin, std::move(query));
}

}  // namespace tamsio::control
