/*
 * Answers the API requests of both hosts from the account table, the settings and a few counters.
 * Handle picks the endpoint by method, host and path, and each endpoint reads its form, finds the
 * account and builds the reply, or the faulty reply that the account, country or ip filter asks
 * for. Failures mostly travel as a code in the JSON body under HTTP status 200. The mutex guards
 * the balance call counts and the rotating line number, the state that changes between requests.
 */
#include "localservice/api_service.hpp"

#include "localservice/accounts.hpp"
#include "localservice/form.hpp"
#include "remote/codec.hpp"
#include "remote/proxy_domain.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>

namespace tamsio::support {

namespace {

namespace json = boost::json;
using Form = std::map<std::string, std::string>;
using tamsio::remote::MdDecode;
using tamsio::remote::MdEncode;

constexpr std::int64_t ExpireTime = 4102444800;  // 2100-01-01, far beyond any test run

// A missing field and an empty one look alike to the callers, so defaults such as country "US"
// apply to both.
std::string field(const Form& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? std::string{} : it->second;
}

// Decoding of client-supplied text: a fault of the codec means the client sent garbage, which the
// service answers like wrong credentials.
std::string decodeOrEmpty(std::string_view text, std::string_view key) {
  try {
    return MdDecode(text, key);
  } catch (const std::exception&) {
    // An empty user name finds no account and an empty password equals none in the table, so
    // garbage ends in the ordinary refusal.
    return {};
  }
}

ApiReply jsonReply(const json::object& body, unsigned status = 200) {
  return {status, "application/json", json::serialize(body), {}};
}

ApiReply failure(std::int64_t code, std::string_view msg) {
  return jsonReply({{"code", code}, {"msg", msg}});
}

ApiReply htmlReply() {
  // The status is 200 although the page speaks of 502, so a client can tell the fault only from
  // the content type or the body.
  return {200, "text/html; charset=utf-8",
          "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
          "<body><h1>502 Bad Gateway</h1><p>The service is having a rest.</p></body></html>\n",
          {}};
}

json::object domainData() {
  return {{"user_name", DemoUserName},
          {"as_proxy_domain", NodeDomain},
          {"eu_proxy_domain", NodeDomain},
          {"na_proxy_domain", NodeDomain}};
}

json::object loginSuccess(std::string_view userName) {
  json::object data = domainData();
  // Replaces the demo user name that domainData filled in, while the node domains stay.
  data["user_name"] = userName;
  return {{"code", 0}, {"msg", "success"}, {"ret_data", std::move(data)}};
}

// Text-to-integer as the program's own control API reads numbers: anything that is not a whole
// decimal number is 0, and numbers beyond the 64-bit range stick at its limits.
std::int64_t toInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // With digits alone let through, the only failure left for from_chars is a value out of range.
  // "12a", "-" and an empty text all give 0.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::int64_t value = 0;
  // from_chars takes a minus but no plus, so the start moves one character on for '+'. front() is
  // valid here because at least one digit was found.
  auto [end, ec] = std::from_chars(text.data() + (text.front() == '+'), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return value;
}

std::pair<std::string, std::string> splitHostPort(std::string_view hostPort) {
  // Splits at the last colon, so "[::1]:1080" gives "::1" and "1080"; an IPv6 host needs its
  // brackets. With no colon the whole text is the host and the port is empty.
  auto colon = hostPort.rfind(':');
  std::string_view host = hostPort.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? std::string_view{} : hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

// Exit IP of the n-th fixed entry: the /24 of `third` from 1 to 254, then on into the following
// blocks, so that every entry of a large answer is a distinct address.
std::string fixedLineIp(std::string_view firstTwo, int third, int n) {
  // n counts from 1, and the last number runs from 1 to 254, leaving out 0 and 255. With third =
  // 100, entry 254 ends in "100.254" and entry 255 in "101.1".
  return std::string(firstTwo) + std::to_string(third + (n - 1) / 254) + "." + std::to_string((n - 1) % 254 + 1);
}

}  // namespace

std::string FixedLineIp(bool dataCentre, int n) {
  return dataCentre ? fixedLineIp("192.0.", 2, n) : fixedLineIp("198.51.", 100, n);
}

// The port at index i - 1 belongs to entry i of fixedLines, which reads both lists without the
// lock, so set them before requests are served.
void ApiService::SetEntryNodes(std::vector<std::uint16_t> staticPorts, std::vector<std::uint16_t> dataCentrePorts) {
  staticEntryPorts_ = std::move(staticPorts);
  dataCentreEntryPorts_ = std::move(dataCentrePorts);
}

// The match is exact and case-sensitive; every other code, the special ones of lineList included,
// counts as North America.
std::string_view ContinentOf(std::string_view country) {
  for (std::string_view asia : {"JP", "CN", "SG"}) {
    if (country == asia) {
      return "Asia";
    }
  }
  for (std::string_view europe : {"DE", "FR", "GB"}) {
    if (country == europe) {
      return "Europe";
    }
  }
  return "North America";
}

std::string DynamicLineIp(int n) {
  int block = (n - 1) / 254;
  int host = (n - 1) % 254 + 1;
  return "203.0." + std::to_string(113 + block) + "." + std::to_string(host);
}

ApiService::ApiService(ApiSettings settings) : settings_(std::move(settings)) {}

std::string ApiService::lineEncode(std::string_view text) const { return MdEncode(text, settings_.lineKey); }

void ApiService::Reset() {
  std::lock_guard lock(mutex_);
  balanceCalls_.clear();
  rotatingLines_ = 0;
}

ApiReply ApiService::Handle(const ApiRequest& request) {
  const bool client = request.host == ApiHost::Client;
  if (request.method == "POST") {
    // The line list belongs to the resource host and the other endpoints to the client host. A
    // known path on the wrong host, or with another method, falls through to the 404.
    Form form = ParseForm(request.body);
    if (client && request.path == "/api/get_user_proxy_domain_by_linux") {
      return login(form, request);
    }
    if (client && request.path == "/api/user_balance") {
      return balance(form);
    }
    if (!client && request.path == "/api/get_line_list") {
      return lineList(form);
    }
    if (client && request.path == "/api/user_static_by_user_name") {
      return fixedLines(form, false);
    }
    if (client && request.path == "/api/user_data_center_by_user_name") {
      return fixedLines(form, true);
    }
  }
  return jsonReply({{"code", 404}, {"msg", "not found"}}, 404);
}

ApiReply ApiService::login(const Form& form, const ApiRequest& request) {
  const Account* account = FindAccountByEmail(field(form, "email"));
  // An unknown e-mail and a wrong password get the same answer. anyPassword skips the comparison,
  // which lets the login-shaping accounts reach the switch whatever was sent.
  if (account == nullptr || (!account->anyPassword && field(form, "pwd") != account->password)) {
    return failure(1, "Account or password error");
  }
  switch (account->login) {
    case LoginBehaviour::Normal:
      return jsonReply(loginSuccess(account->userName));
    case LoginBehaviour::EmptyBody:
      return {200, "application/json", "", {}};
    case LoginBehaviour::Html:
      return htmlReply();
    case LoginBehaviour::Code3:
      return failure(3, "Account disabled");
    case LoginBehaviour::Code3NoMsg:
      return jsonReply({{"code", 3}});
    case LoginBehaviour::NoDomain: {
      json::object data = domainData();
      // The demo user name and the other two domains stay, so the missing key is the one thing
      // wrong with the answer.
      data.erase("eu_proxy_domain");
      return jsonReply({{"code", 0}, {"msg", "success"}, {"ret_data", std::move(data)}});
    }
    case LoginBehaviour::NoUser: {
      json::object reply = loginSuccess("");
      return jsonReply(reply);
    }
    case LoginBehaviour::Status500:
      // The body is that of a good login, so a client that looks at the body alone would take this
      // for success.
      return jsonReply(loginSuccess(DemoUserName), 500);
    case LoginBehaviour::UpperKeys:
      return jsonReply({{"Code", 0},
                        {"Msg", "success"},
                        {"RET_DATA",
                         {{"User_Name", DemoUserName},
                          {"AS_PROXY_DOMAIN", NodeDomain},
                          {"Eu_Proxy_Domain", NodeDomain},
                          {"NA_PROXY_DOMAIN", NodeDomain}}}});
    case LoginBehaviour::StringCode: {
      json::object reply = loginSuccess(DemoUserName);
      // Replaces the number 0 with a string; the rest of the answer stays valid.
      reply["code"] = "0";
      return jsonReply(reply);
    }
    case LoginBehaviour::Slow: {
      ApiReply reply = jsonReply(loginSuccess(DemoUserName));
      // The reply is ready at once and only carries the delay; ServeApiClient does the waiting, so
      // no thread is held here.
      reply.delay = std::chrono::seconds(40);
      return reply;
    }
    case LoginBehaviour::EchoBody:
      return failure(1, request.body);
    case LoginBehaviour::EchoCtype:
      return failure(1, request.contentType);
  }
  // Every listed behaviour has returned by now; this covers a value outside the enum.
  return failure(1, "Account or password error");
}

ApiReply ApiService::balance(const Form& form) {
  // The user name arrives encoded with the balance key, not the line key that lineList uses.
  const Account* account = FindAccountByUserName(decodeOrEmpty(field(form, "s"), settings_.balanceKey));
  if (account == nullptr) {
    return failure(1, "User does not exist");
  }
  std::int64_t flowBalance = account->balance;
  switch (account->balanceBehaviour) {
    case BalanceBehaviour::Normal:
      break;
    case BalanceBehaviour::EmptyBody:
      return {200, "application/json", "", {}};
    case BalanceBehaviour::Html:
      return htmlReply();
    case BalanceBehaviour::Code2:
      return failure(2, "Balance query failed");
    case BalanceBehaviour::NoFields:
      return {200, "application/json", "{}", {}};
    case BalanceBehaviour::Sequence: {
      std::lock_guard lock(mutex_);
      // The post-increment tests the old count: the first call sees 0 and reports a balance of 0,
      // later calls report the account's own. The count is kept per user name, and the lock keeps
      // two simultaneous calls from both being first.
      if (balanceCalls_[std::string(account->userName)]++ == 0) {
        flowBalance = 0;
      }
      break;
    }
  }
  return jsonReply({{"code", 0},
                    {"msg", "success"},
                    {"ret_data", {{"flow_balance", flowBalance}, {"flow_expire_time", ExpireTime}}}});
}

ApiReply ApiService::lineList(const Form& form) {
  const Account* account = FindAccountByUserName(decodeOrEmpty(field(form, "user"), settings_.lineKey));
  // User name and password are both encoded with the line key. The null test has to come first, as
  // the comparison reads the account.
  if (account == nullptr || decodeOrEmpty(field(form, "pwd"), settings_.lineKey) != account->password) {
    return failure(1, "Account or password error");
  }
  std::string country = field(form, "country");
  if (country.empty()) {
    country = "US";
  }
  // A missing or unreadable num becomes 0 and then 1, and "9999" becomes 5000.
  std::int64_t num = std::clamp<std::int64_t>(toInt(field(form, "num")), 1, 5000);
  if (country == "XN") {
    return failure(1, "No lines available");
  }
  // The list normally sits under "Data"; XJ sends it under "data" to test how the key is matched.
  std::string_view listKey = country == "XJ" ? "data" : "Data";
  if (country == "XZ") {
    num = 0;
  } else if (country == "XE") {
    num = 3;
  } else if (country == "XF") {
    num = 2;
  }

  // XR hands out new lines on every call, numbered on from the last call's, as a service does that
  // has other lines of a place to give: the same request then binds another line.
  int first = 1;
  if (country == "XR") {
    std::lock_guard lock(mutex_);
    // The range is taken under the lock, so simultaneous calls get separate lines. After a first
    // call for 5 lines, numbered 1 to 5, the next one starts at 6.
    first = rotatingLines_ + 1;
    rotatingLines_ += static_cast<int>(num);
  }
  json::array lines;
  lines.reserve(static_cast<std::size_t>(num));
  for (int i = first; i < first + num; ++i) {
    std::string index = std::to_string(i);
    // Built from country and number alone, so except for XR the same request yields the same lines
    // each time.
    std::string sn = lineEncode("dyn-" + country + "-" + index);
    if (i == 2 && country == "XE") {
      sn = lineEncode("");  // decodes to nothing: the line is skipped
    } else if (i == 2 && country == "XF") {
      sn.clear();  // not even an encoded text: the decoder fails
    }
    // sn, server and server_port go out encoded with the line key, the other fields as plain text.
    lines.push_back(json::object{{"ip", DynamicLineIp(i)},
                                 {"country", country},
                                 {"city", "New York"},
                                 {"isp", "Example Broadband"},
                                 {"sn", sn},
                                 {"server", lineEncode("srv" + index)},
                                 {"postal", "10001"},
                                 {"continent", ContinentOf(country)},
                                 {"state", "New York"},
                                 {"ip_time_type", "7200"},
                                 {"server_port", lineEncode(std::to_string(tamsio::remote::DynamicNodePort))},
                                 {"region", "NY"}});
  }
  return jsonReply({{"code", 0}, {"msg", "success"}, {listKey, std::move(lines)}});
}

ApiReply ApiService::fixedLines(const Form& form, bool dataCentre) {
  // Here the user name comes as plain text and no password is checked.
  const Account* account = FindAccountByUserName(field(form, "user_name"));
  if (account == nullptr) {
    return jsonReply({{"ret", 1}, {"code", 1}, {"msg", "User does not exist"}, {"data", json::array{}}});
  }
  std::string country = field(form, "country");
  if (country.empty()) {
    country = "US";
  }
  // The ip field doubles as the switch for special answers; a value that fits none of them leaves
  // the normal list.
  const std::string filter = field(form, "ip");
  auto [host, port] = splitHostPort(settings_.staticUpstream);
  // Kept before a filter can change host or port, for the comparison that decides on ownNodes.
  const auto defaultUpstream = std::pair{host, port};
  int count = settings_.staticLines;
  std::int64_t ret = 0;
  std::int64_t code = 0;
  if (filter == "skip-port") {
    count = 3;
  } else if (filter == "empty-field") {
    count = 2;
  } else if (filter == "none") {
    count = 0;
  } else if (filter == "code1") {
    // This and ret1 change just the status field; the entries are still sent, so a client has to
    // look at the field and not at the list.
    code = 1;
  } else if (filter == "ret1") {
    ret = 1;
  } else if (filter == "bad-port") {
    port = "abc";
  } else if (filter == "refuse") {
    host = "127.0.0.1";
    port = "1";  // nothing listens on port 1 of a test machine
  } else if (filter == "reject") {
    std::tie(host, port) = splitHostPort(settings_.rejectUpstream);
  } else {
    // Benchmark filters, comma-separated: "node5" hands out the bundled v5 node whatever
    // --static-upstream says, "count:N" gives N entries.
    std::string_view rest = filter;
    // Tokens apply from left to right and unknown ones are ignored. "node5,count:3" gives three
    // entries on the v5 node; of two upstream tokens the later wins.
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      // Without a configured v5 node the token has no effect and the default upstream stays.
      if (token == "node5" && !settings_.node5Upstream.empty()) {
        std::tie(host, port) = splitHostPort(settings_.node5Upstream);
      } else if (token.starts_with("upstream:")) {
        // A node of the test's own (one that stays silent, resets, streams without end).
        std::tie(host, port) = splitHostPort(token.substr(9));
      } else if (token.starts_with("count:")) {
        int n = 0;
        auto digits = token.substr(6);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // A count counts only if the whole token is a number: "count:5x" keeps the configured
        // number of lines, and "count:-3" is raised to 0.
        if (ec == std::errc{} && end == digits.data() + digits.size()) {
          count = std::clamp(n, 0, MaxFixedLines);
        }
      }
    }
  }

  // Entries that keep the default upstream go to their own nodes while there are any.
  const std::vector<std::uint16_t>& entryPorts = dataCentre ? dataCentreEntryPorts_ : staticEntryPorts_;
  // Compares values, so a filter that names the default upstream itself still gets the entry
  // nodes, while "refuse" or "bad-port" sends every entry to the changed address.
  const bool ownNodes = std::pair{host, port} == defaultUpstream;

  json::array data;
  for (int i = 1; i <= count; ++i) {
    std::string index = std::to_string(i);
    std::string server = lineEncode(host);
    // With two entry ports and three entries, entries 1 and 2 get their own ports and entry 3 the
    // default one. The size test guards the index.
    std::string serverPort = lineEncode(
        ownNodes && i <= static_cast<int>(entryPorts.size()) ? std::to_string(entryPorts[i - 1]) : port);
    // Spoils the second entry in two ways: skip-port sends an encoded empty text as the port,
    // empty-field sends a server field with nothing in it at all. The first entry stays usable in
    // both.
    if (i == 2 && filter == "skip-port") {
      serverPort = lineEncode("");
    } else if (i == 2 && filter == "empty-field") {
      server.clear();
    }
    // The sn is unique per kind, filter and number: entry 2 under skip-port encodes
    // "st-skip-port-2", or "dc-skip-port-2" for a data centre line.
    data.push_back(json::object{
        {"ip", FixedLineIp(dataCentre, i)},
        {"country", country},
        {"city", "Los Angeles"},
        {"isp", dataCentre ? "Example Hosting" : "Example Telecom"},
        {"state", "California"},
        {"postal", "90001"},
        {"expire_time", ExpireTime},
        {"port", 0},
        {"server", server},
        {"server_port", serverPort},
        // Each special answer hands out lines of its own, so binding one does not take lines away from
        // ports bound with another.
        {"sn", lineEncode((dataCentre ? "dc-" : "st-") + (filter.empty() ? "" : filter + "-") + index)},
    });
  }
  // msg says "success" even when ret or code is 1, so the numbers alone tell of the failure.
  return jsonReply({{"ret", ret}, {"code", code}, {"msg", "success"}, {"data", std::move(data)}});
}

}  // namespace tamsio::support
