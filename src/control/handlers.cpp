/*
 * Answers the control calls that bind lines to local ports, free them and set their byte budgets.
 * The binding calls check the port, ask the service for lines, decode the reply and hand the list
 * to bindLines, which gives each usable line a port and builds the reply from the ports bound.
 * GetIp asks for the balance first and backs off for a while when it is empty; Static and
 * DataCenter share staticTwin and differ in path, country case and line type. Expected failures
 * come back as reply text, while malformed service data may leave as an exception. Freeing ports
 * and setting budgets need no service call.
 */
#include "control/handlers.hpp"

#include "control/session_table.hpp"
#include "core/build_config.hpp"
#include "remote/codec.hpp"
#include "remote/json_decode.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace tamsio::control {

namespace {

constexpr std::int64_t FirstPort = 1026;
// A call may start at 65534 at the highest, though its later lines may reach HighestPort: three
// lines from 65534 on take 65534 and 65535, and the third stays unbound.
constexpr std::int64_t LastFirstPort = 65534;
constexpr std::int64_t HighestPort = 65535;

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

// Removes the spaces inside the text as well as around it: "New York" becomes "NewYork".
std::string withoutSpaces(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

// Changes ASCII letters alone, so the result does not depend on the locale and other bytes pass
// through as they are.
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

std::string portLine(const core::Settings& settings, std::int64_t port) {
  return settings.IntIp + ":" + std::to_string(port) + "\r\n";
}

// Binding attempts between two turns given to the other work of this I/O thread: a call binding
// thousands of ports must not hold up the connections that share the thread with it.
constexpr int AttemptsPerTurn = 16;

// Binds the usable lines, in order, to consecutive ports from `port` on, skipping ports that cannot
// be served and stopping past the highest port; gives the reply text. `decode` gives the line to
// bind or nullopt for a line to skip. Malformed service data raises the codec's failure, in `decode`
// or in PortAutoIp; such a call fails as a whole (the guard answers 500 and the caller learns no
// port), so the ports it has bound by then are unbound again before the failure goes on: none stays
// bound unreported.
template <typename Lines, typename Decode>
boost::asio::awaitable<std::string> bindLines(Services& services, std::int64_t port, const Lines& lines,
                                              Decode decode) {
  std::string outText;
  // Each port is kept with the session bound to it, so that the undo below can tell this call's
  // lines from later ones.
  std::vector<std::pair<std::int64_t, SessionPtr>> bound;
  std::int64_t indexPort = port;
  int attempts = 0;
  try {
    for (const auto& entry : lines) {
      const std::optional<LineToBind> line = decode(entry);
      if (!line) continue;
      while (indexPort <= HighestPort) {
        // Attempts are counted, not lines, since one line may try many ports before it finds one
        // that can be served. The 16th, 32nd and so on first go back to the executor's queue.
        if (++attempts % AttemptsPerTurn == 0) {
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        }
        const BindResult result = PortAutoIp(services, indexPort, *line);
        if (result.outcome == BindOutcome::Bound) {
          bound.emplace_back(indexPort, result.session);
          // The port moves on only after it has been written to the reply. From 40000 with 40001
          // not servable, the first line gets 40000 and the second 40002, and the reply names
          // these two.
          outText += portLine(services.settings, indexPort++);
          break;
        }
        // An unusable line does not use up its port: the next line tries the same one.
        if (result.outcome == BindOutcome::LineUnusable) break;
        ++indexPort;
      }
      if (indexPort > HighestPort) break;
    }
  } catch (...) {
    // Other calls can run during the turns given away above, so a port may have been freed or
    // bound anew by now; comparing the session leaves such a newer line in place.
    services.SessionPortMap.DeleteIfSame(bound);
    services.stateChanged();
    throw;
  }
  co_return outText;
}

// What sets the two account-IP calls apart: the service path, whether the country is sent in
// capitals, and the UseType given to the lines bound.
struct Twin {
  const char* path;
  bool upperCountry;
  std::int64_t useType;
};

boost::asio::awaitable<std::string> staticTwin(Services& services, const Twin& twin, Query query) {
  const std::string country = query.value("country", "us");
  const std::string ip = query.value("ip", "");
  const std::int64_t port = TextToInt(query.value("port", "0"));
  // An absent port reads as 0 and gets its own message; GetIp instead falls back to 40000.
  if (port == 0) {
    co_return "Port error";
  }
  if (port < FirstPort || port > LastFirstPort) {
    co_return PortRangeError;
  }

  const core::Settings& settings = services.settings;
  std::map<std::string, std::string> form;
  form["user_name"] = settings.UserName;
  form["country"] = twin.upperCountry ? upper(country) : country;
  form["ip"] = ip;
  const remote::HttpReply reply = co_await services.service.HttpPost(clientApi(twin.path), std::move(form));
  if (reply.err || reply.content.empty()) {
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

  // Holds the country as the caller wrote it, before any change to capitals. The fields go by
  // position: the four empty ones are state, city, zip and isp, which this call does not take.
  const table::BoundWith asked{country, {}, {}, {}, {}, ip};
  // The list and the lambda's captures are references into this coroutine's frame; awaiting
  // bindLines right here keeps them alive until it has finished.
  co_return co_await bindLines(services, port, res.Data,
                               [&twin, &asked](const remote::StaticIpData& entry) -> std::optional<LineToBind> {
                                 std::string sn = remote::MdDecode(entry.Sn, core::build::LineKey);
                                 // A line whose sn or server decodes to nothing is skipped without
                                 // using up a port.
                                 if (sn.empty()) return std::nullopt;
                                 std::string server = remote::MdDecode(entry.Server, core::build::LineKey);
                                 if (server.empty()) return std::nullopt;
                                 return LineToBind{std::move(sn),
                                                   std::move(server),
                                                   withoutSpaces(entry.Country),
                                                   withoutSpaces(entry.City),
                                                   {},
                                                   entry.Ip,
                                                   twin.useType,
                                                   entry.ServerPort,
                                                   asked};
                               });
}

}  // namespace

// Tells whether the user is still in the wait that Start set. The end itself counts as over: with
// an entry of 1060, a call at 1059 gives true, and one at 1060 erases the entry and gives false.
bool BalanceBackOff::Active(const std::string& user, std::int64_t now) {
  // Read and delete in one lock section: a request that finds the entry reached must not delete one
  // that another request has written meanwhile after seeing an empty balance.
  std::lock_guard lock(UserBalanceCacheMutex);
  const auto found = UserBalanceCache.find(user);
  if (found == UserBalanceCache.end()) {
    return false;
  }
  if (now < found->second) {
    return true;
  }
  UserBalanceCache.erase(found);
  return false;
}

// A later call replaces the user's earlier end time, even by a nearer one.
void BalanceBackOff::Start(const std::string& user, std::int64_t until) {
  std::lock_guard lock(UserBalanceCacheMutex);
  UserBalanceCache[user] = until;
}

boost::asio::awaitable<std::string> GetIp(Services& services, Query query) {
  const std::int64_t port = TextToInt(query.value("port", "40000"));
  std::int64_t num = TextToInt(query.value("num", "1"));
  // num goes to the service as the number of lines wanted. It does not limit bindLines, which
  // works through whatever list comes back.
  if (num == 0) num = 1;
  std::string country = query.value("country", "us");
  std::string state = query.value("state", "");
  std::string city = query.value("city", "");
  std::string zip = query.value("zip", "");
  std::string isp = query.value("isp", "");

  if (port < FirstPort || port > LastFirstPort) {
    co_return PortRangeError;
  }
  // Taken before "all" is cleared and the country is put in capitals, so that a failover repeats
  // the request as the caller made it and goes through the same steps again.
  const table::BoundWith asked{country, state, city, zip, isp, {}};
  const core::Settings& settings = services.settings;
  const std::string userMd = remote::MdEncode(settings.UserName, core::build::LineKey);
  const std::string pwdMd = remote::MdEncode(settings.Pwd, core::build::LineKey);

  // Back-off after the service reported an empty balance: callers retrying in a loop must not
  // hammer it.
  if (services.balance.Active(settings.UserName, nowSeconds())) {
    co_return InsufficientBalance;
  }

  std::map<std::string, std::string> balanceForm;
  balanceForm["s"] = remote::MdEncode(settings.UserName, core::build::BalanceKey);
  const remote::HttpReply balanceReply = co_await services.service.HttpPost(clientApi("/api/user_balance"), std::move(balanceForm));
  // The digit that ends each of the three messages tells the stage that failed: 1 no answer or an
  // empty one, 2 an answer that did not decode, 3 a code other than 0 from the service.
  if (balanceReply.err || balanceReply.content.empty()) {
    co_return "Failed to obtain balance information1";
  }
  const auto balance = remote::DecodeUserIpRes(balanceReply.content);
  if (!balance.ok()) {
    co_return "Failed to obtain balance information2";
  }
  if (balance.value->Code != 0) {
    co_return "Failed to obtain balance information3";
  }
  // A negative balance counts as empty too. The wait is noted before replying, so the next calls
  // for this user end at the check above without a request.
  if (balance.value->RetData.FlowBalance <= 0) {
    services.balance.Start(settings.UserName, nowSeconds() + services.balanceBackOff.count());
    co_return InsufficientBalance;
  }

  // Must come before the change to capitals: "all" is matched exactly, and "ALL" would go out as a
  // country.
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
  const remote::HttpReply linesReply = co_await services.service.HttpPost(resourceApi("/api/get_line_list"), std::move(linesForm));
  constexpr const char* NoLines = "Failed to get IP, please try again later";
  if (linesReply.err || linesReply.content.empty()) {
    co_return NoLines;
  }
  const auto lines = remote::DecodeIpListRes(linesReply.content);
  if (!lines.ok() || lines.value->Code != 0 || lines.value->Data.empty()) {
    co_return NoLines;
  }

  // May give an empty text, when no line in the list could be bound; the failover log shows that
  // as "no line".
  co_return co_await bindLines(services, port, lines.value->Data,
                               [&asked](const remote::IpInfo& info) -> std::optional<LineToBind> {
                                 std::string sn = remote::MdDecode(info.Sn, core::build::LineKey);
                                 if (sn.empty()) return std::nullopt;
                                 std::string server = remote::MdDecode(info.Server, core::build::LineKey);
                                 if (server.empty()) return std::nullopt;
                                 return LineToBind{std::move(sn),
                                                   std::move(server),
                                                   withoutSpaces(info.Country),
                                                   withoutSpaces(info.City),
                                                   withoutSpaces(info.Continent),
                                                   info.Ip,
                                                   0,
                                                   info.ServerPort,
                                                   asked};
                               });
}

// An absent port reads as 0, so a call without parameters frees every port and drops every budget.
boost::asio::awaitable<std::string> PortFree(Services& services, Query query) {
  const std::int64_t port = TextToInt(query.value("port", "0"));
  if (port != 0) {
    services.SessionPortMap.Delete(port);
  } else {
    services.SessionPortMap.Clear();
  }
  // A budget belongs to the port, and goes with it.
  if (services.budgets != nullptr) {
    if (port != 0) {
      services.budgets->Remove(port);
    } else {
      services.budgets->Clear();
    }
  }
  // Called after both the lines and the budgets have changed, so one call covers the two.
  services.stateChanged();
  co_return "Success";
}

boost::asio::awaitable<std::string> SetBudget(Services& services, Query query) {
  const std::string bytesText = query.value("bytes", "");
  // Digits alone, so no sign or space gets through, and 18 of them at most: 999999999999999999
  // fits a signed 64-bit integer, while 19 digits may not.
  const bool digits = !bytesText.empty() && bytesText.size() <= 18 &&
                      std::all_of(bytesText.begin(), bytesText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || services.budgets == nullptr) {
    co_return "Byte budget error";
  }
  const std::int64_t bytes = TextToInt(bytesText);
  const std::string portText = query.value("port", "");
  if (portText == "all") {
    // Covers the ports bound at this moment; one bound later gets no budget from this call. With
    // nothing bound the reply is still "Success".
    for (const auto& [port, line] : services.SessionPortMap.Lines()) {
      services.budgets->Set(port, bytes);
    }
  } else {
    const std::int64_t port = TextToInt(portText);
    // A single port must have a line, so that no budget is stored for a port that is not bound.
    if (services.SessionPortMap.Load(port) == nullptr) {
      co_return "No IP selected for this port";
    }
    services.budgets->Set(port, bytes);
  }
  services.stateChanged();
  co_return "Success";
}

boost::asio::awaitable<std::string> Static(Services& services, Query query) {
  // Static storage matters because staticTwin keeps a reference to the twin across its awaits.
  static constexpr Twin twin{"/api/user_static_by_user_name", true, 1};
  co_return co_await staticTwin(services, twin, std::move(query));
}

boost::asio::awaitable<std::string> DataCenter(Services& services, Query query) {
  static constexpr Twin twin{"/api/user_data_center_by_user_name", false, 2};
  co_return co_await staticTwin(services, twin, std::move(query));
}

}  // namespace tamsio::control
