// The five service endpoints as a function of one request: path, form body and Content-Type in,
// status, body and an optional delay out. No I/O here, so the answers can be tested directly.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamsio::support {

enum class ApiHost { Client, Resource };

struct ApiRequest {
  ApiHost host = ApiHost::Client;
  std::string_view method = "POST";
  std::string_view path;  // without the query
  std::string_view body;
  std::string_view contentType;
};

struct ApiReply {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
  // Time to wait before answering (a service that does not answer in time).
  std::chrono::milliseconds delay{0};
};

struct ApiSettings {
  std::string lineKey;     // codec key of line fields and of get_line_list's credentials
  std::string balanceKey;  // codec key of user_balance's s
  int staticLines = 3;
  std::string staticUpstream;  // host:port of static and data-centre lines
  std::string rejectUpstream;  // host:port of the node that refuses every credential
  std::string node5Upstream;   // host:port of the bundled v5 node, handed out for the ip filter "node5"
};

class ApiService {
 public:
  explicit ApiService(ApiSettings settings);

  // Safe from any thread.
  ApiReply Handle(const ApiRequest& request);
  // Forgets per-account call counts (the balance sequence starts again).
  void Reset();
  // Ports of the nodes of the first static and data-centre entries, each exiting from its entry's
  // own IP: entry n of an answer that keeps the default upstream gets port n-1 of its list as its
  // server_port (entries past the list keep the default). Set once, before any request.
  void SetEntryNodes(std::vector<std::uint16_t> staticPorts, std::vector<std::uint16_t> dataCentrePorts);

 private:
  ApiReply login(const std::map<std::string, std::string>& form, const ApiRequest& request);
  ApiReply balance(const std::map<std::string, std::string>& form);
  ApiReply lineList(const std::map<std::string, std::string>& form);
  ApiReply fixedLines(const std::map<std::string, std::string>& form, bool dataCentre);
  std::string lineEncode(std::string_view text) const;

  ApiSettings settings_;
  std::vector<std::uint16_t> staticEntryPorts_;
  std::vector<std::uint16_t> dataCentreEntryPorts_;
  std::mutex mutex_;
  std::map<std::string, int, std::less<>> balanceCalls_;
  int rotatingLines_ = 0;  // XR lines handed out since start or Reset
};

// Where a country's lines are: "Asia" for JP, CN and SG, "Europe" for DE, FR and GB, else
// "North America".
std::string_view ContinentOf(std::string_view country);

// Exit IP of the n-th line (from 1) of an answer: 203.0.113.1 to 203.0.113.254, then on into the
// following /24 blocks, unique for every n up to 5000.
std::string DynamicLineIp(int n);

// Exit IP of the n-th static or data-centre entry (from 1): 198.51.100.n / 192.0.2.n onwards.
std::string FixedLineIp(bool dataCentre, int n);

// Most entries one static or data-centre answer gives ("count:N" in the ip filter).
inline constexpr int MaxFixedLines = 20000;

}  // namespace tamsio::support
