#include "remote/http_client.hpp"

#include "remote/remote_error.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamsio::remote {

namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds requestTimeout{30};
// How long the engine thread sleeps when nothing is due; new work wakes it at once.
constexpr std::chrono::seconds idleWait{60};
constexpr std::chrono::milliseconds pollFailurePause{10};
constexpr const char* userAgent = "tamsioproxy";

// What one transfer is to do. Everything libcurl reads by pointer lives in the Transfer, which
// outlives the easy handle.
struct TransferPlan {
  std::string url;
  std::optional<std::string> postBody;  // a form POST when set, a GET otherwise
  std::string proxy;                    // empty: no proxy at all, whatever the environment says
  std::string noProxy;
  std::string caFile;  // empty: libcurl's built-in trust store
  std::string caPath;
  bool ownConnection = false;  // fresh connection, closed after the transfer
  bool keepBody = true;        // false: count the body and drop it
  std::chrono::milliseconds timeout{requestTimeout};
};

// What a transfer hands back: content is the body when it was kept; received counts it either way.
struct Outcome {
  core::Failure err;
  std::string content;
  std::uint64_t received = 0;
};

core::Failure transferFailed(std::string text) { return {RemoteErrc::transferFailed, std::move(text)}; }

// Hands the result back to the awaiting side. deliver is called exactly once, on the engine thread.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void deliver(Outcome reply) = 0;
};

template <typename Handler>
class HandlerSink final : public ReplySink {
 public:
  explicit HandlerSink(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  // The handler runs on its own executor, never on the engine thread. The tracked executor keeps
  // the awaiting io_context from running out of work while the transfer is in flight.
  void deliver(Outcome reply) override {
    asio::post(work_, [handler = std::move(handler_), reply = std::move(reply)]() mutable {
      std::move(handler)(std::move(reply));
    });
  }

 private:
  using WorkExecutor = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                          asio::execution::outstanding_work.tracked))>;
  Handler handler_;
  WorkExecutor work_;
};

struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headers);
  }

  TransferPlan plan;
  std::unique_ptr<ReplySink> sink;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string content;
  std::uint64_t received = 0;
  bool tooLarge = false;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
};

// A short count makes libcurl end the transfer with a write error.
std::size_t takeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer->received += length;
  if (!transfer->plan.keepBody) {
    return length;
  }
  if (length > ServiceReplyLimit - transfer->content.size()) {
    transfer->tooLarge = true;
    return 0;
  }
  try {
    transfer->content.append(data, length);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return length;
}

std::string errorTextOf(const Transfer& transfer, CURLcode code) {
  if (transfer.errorBuffer[0] != '\0') {
    return std::string(transfer.errorBuffer.data());
  }
  return curl_easy_strerror(code);
}

// Sets up transfer->easy from its plan. Returns CURLE_OK or the first option libcurl refused.
CURLcode configure(Transfer& transfer) {
  const TransferPlan& plan = transfer.plan;
  CURL* easy = transfer.easy;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) {
      code = curl_easy_setopt(easy, option, value);
    }
  };

  set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  set(CURLOPT_ERRORBUFFER, transfer.errorBuffer.data());
  set(CURLOPT_URL, plan.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(plan.timeout.count()));
  // libcurl looks names up with getaddrinfo on a thread of its own, and without this waits for that
  // thread whenever a transfer ends before its lookup did (its time-out, or the engine's stop):
  // up to the resolver's whole time-out with a silent name server, during which the engine thread
  // serves no other transfer and a stop cannot join it. With it, libcurl lets the thread finish
  // on its own and free what it holds.
  set(CURLOPT_QUICK_EXIT, 1L);
  // HTTP/1.1 only: the path that the tests exercise is the one that runs.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_USERAGENT, userAgent);
  set(CURLOPT_WRITEFUNCTION, &takeBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  // Both are always set, so libcurl never falls back on http_proxy, ALL_PROXY or NO_PROXY itself:
  // the caller has already decided what the environment means for this request.
  set(CURLOPT_PROXY, plan.proxy.c_str());
  set(CURLOPT_NOPROXY, plan.noProxy.c_str());
  if (!plan.caFile.empty()) {
    set(CURLOPT_CAINFO, plan.caFile.c_str());
  }
  if (!plan.caPath.empty()) {
    set(CURLOPT_CAPATH, plan.caPath.c_str());
  }
  if (plan.ownConnection) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (plan.postBody) {
    for (const char* header : {"Content-Type: application/x-www-form-urlencoded", "Expect:"}) {
      curl_slist* extended = curl_slist_append(transfer.headers, header);
      if (extended == nullptr) {
        return CURLE_OUT_OF_MEMORY;
      }
      transfer.headers = extended;
    }
    set(CURLOPT_HTTPHEADER, transfer.headers);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.postBody->size()));
    set(CURLOPT_POSTFIELDS, plan.postBody->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  return code;
}

// One libcurl multi handle driven by one thread of its own. Every transfer of the process runs
// here, so connections to the service are pooled in the multi handle's cache; callers on any
// thread only queue work and wake the thread.
class Engine {
 public:
  Engine() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return;
    }
    globalInit_ = true;
    multi_ = curl_multi_init();
    if (multi_ != nullptr) {
      thread_ = std::thread([this] { run(); });
    }
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Transfers still in flight are answered with an error and the thread is
  // joined before the multi handle goes.
  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (multi_ != nullptr) {
        curl_multi_wakeup(multi_);
      }
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    if (multi_ != nullptr) {
      curl_multi_cleanup(multi_);
    }
    if (globalInit_) {
      curl_global_cleanup();
    }
  }

  // Any thread. The wake-up is issued under the lock, so it cannot race the destructor's cleanup.
  void submit(std::unique_ptr<Transfer> transfer) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !thread_.joinable()) {
      transfer->sink->deliver({core::failure(RemoteErrc::clientUnavailable), {}});
      return;
    }
    incoming_.push_back(std::move(transfer));
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> arrived;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          break;
        }
        arrived.swap(incoming_);
      }
      for (auto& transfer : arrived) {
        launch(std::move(transfer));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      collectFinished();
      const auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(idleWait).count();
      if (curl_multi_poll(multi_, nullptr, 0, static_cast<int>(idleMs), nullptr) != CURLM_OK) {
        // Not an I/O thread: a pause keeps a broken poll from spinning a core.
        std::this_thread::sleep_for(pollFailurePause);
      }
    }
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
      transfer->sink->deliver({core::failure(RemoteErrc::clientStopped), {}});
    }
    active_.clear();
    std::lock_guard lock(mutex_);
    for (auto& transfer : incoming_) {
      transfer->sink->deliver({core::failure(RemoteErrc::clientStopped), {}});
    }
    incoming_.clear();
  }

  void launch(std::unique_ptr<Transfer> transfer) {
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr) {
      transfer->sink->deliver({transferFailed(curl_easy_strerror(CURLE_FAILED_INIT)), {}});
      return;
    }
    if (CURLcode code = configure(*transfer); code != CURLE_OK) {
      transfer->sink->deliver({transferFailed(errorTextOf(*transfer, code)), {}});
      return;
    }
    if (CURLMcode code = curl_multi_add_handle(multi_, transfer->easy); code != CURLM_OK) {
      transfer->sink->deliver({transferFailed(curl_multi_strerror(code)), {}});
      return;
    }
    CURL* easy = transfer->easy;
    active_.emplace(easy, std::move(transfer));
  }

  void collectFinished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;  // message dies with the removal below
      auto found = active_.find(easy);
      curl_multi_remove_handle(multi_, easy);
      if (found == active_.end()) {
        continue;
      }
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      active_.erase(found);
      Outcome reply;
      reply.received = transfer->received;
      if (transfer->tooLarge) {
        reply.err = core::failure(RemoteErrc::replyTooLarge);
      } else if (code != CURLE_OK) {
        reply.err = transferFailed(errorTextOf(*transfer, code));
      } else {
        reply.content = std::move(transfer->content);
      }
      transfer->sink->deliver(std::move(reply));
    }
  }

  CURLM* multi_ = nullptr;
  bool globalInit_ = false;
  std::mutex mutex_;
  bool stopping_ = false;                                        // guarded by mutex_
  std::vector<std::unique_ptr<Transfer>> incoming_;              // guarded by mutex_
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // engine thread only
  std::thread thread_;
};

asio::awaitable<Outcome> perform(Engine& engine, TransferPlan plan) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [&engine](auto handler, TransferPlan plan) {
        auto transfer = std::make_unique<Transfer>();
        transfer->plan = std::move(plan);
        transfer->sink = std::make_unique<HandlerSink<decltype(handler)>>(std::move(handler));
        engine.submit(std::move(transfer));
      },
      asio::use_awaitable, std::move(plan));
}

asio::awaitable<HttpReply> withBody(Engine& engine, TransferPlan plan) {
  Outcome outcome = co_await perform(engine, std::move(plan));
  co_return HttpReply{std::move(outcome.err), std::move(outcome.content)};
}

asio::awaitable<DrainReply> drain(Engine& engine, TransferPlan plan) {
  const Outcome outcome = co_await perform(engine, std::move(plan));
  co_return DrainReply{outcome.err, outcome.received};
}

// The first of the variables that is set and not empty.
std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

// libcurl only reads its compiled-in bundle; OpenSSL's own variables would otherwise be ignored,
// and users with a private CA point them at it.
void applyTrustEnv(TransferPlan& plan) {
  plan.caFile = firstEnv({"SSL_CERT_FILE"});
  plan.caPath = firstEnv({"SSL_CERT_DIR"});
}

bool staysAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr std::string_view hexDigits = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (staysAsIs(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hexDigits[c >> 4];
      out += hexDigits[c & 0x0F];
    }
  }
}

}  // namespace

std::string FormBody(const std::map<std::string, std::string>& param) {
  // std::string orders by unsigned bytes, so the map's order is already the byte order.
  std::string body;
  for (const auto& [name, value] : param) {
    if (!body.empty()) {
      body += '&';
    }
    appendEscaped(body, name);
    body += '=';
    appendEscaped(body, value);
  }
  return body;
}

class HttpEngine::Impl : public Engine {};

HttpEngine::HttpEngine() : impl_(std::make_unique<Impl>()) {}
HttpEngine::~HttpEngine() = default;

asio::awaitable<HttpReply> HttpPost(HttpEngine& engine, std::string postUrl, std::map<std::string, std::string> param) {
  return httpPostWithin(engine, std::move(postUrl), std::move(param), requestTimeout);
}

// Not coroutines: the request is fixed, and the environment read, when the call is made rather than
// when the returned awaitable first runs.
asio::awaitable<HttpReply> httpPostWithin(HttpEngine& engine, std::string postUrl, std::map<std::string, std::string> param,
                                          std::chrono::milliseconds timeout) {
  TransferPlan plan;
  plan.url = std::move(postUrl);
  plan.postBody = FormBody(param);
  // The service is reached over HTTPS only, so only the HTTPS proxy variables apply.
  plan.proxy = firstEnv({"HTTPS_PROXY", "https_proxy"});
  if (!plan.proxy.empty()) {
    plan.noProxy = firstEnv({"NO_PROXY", "no_proxy"});
  }
  applyTrustEnv(plan);
  plan.timeout = timeout;
  return withBody(*engine.impl_, std::move(plan));
}

asio::awaitable<DrainReply> HttpClient::Get(std::string url) const {
  TransferPlan plan;
  plan.url = std::move(url);
  plan.proxy = "http://" + proxy;
  applyTrustEnv(plan);
  plan.ownConnection = true;
  plan.keepBody = false;
  plan.timeout = timeout;
  return drain(*engine->impl_, std::move(plan));
}

HttpClient BuildHttpClient(HttpEngine& engine, std::string proxyConf) {
  return HttpClient{&engine, std::move(proxyConf), requestTimeout};
}

asio::awaitable<DrainReply> ProxyGet(HttpEngine& engine, std::string url, std::string ipAddr) {
  return BuildHttpClient(engine, std::move(ipAddr)).Get(std::move(url));
}

}  // namespace tamsio::remote
