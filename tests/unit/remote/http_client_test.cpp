/*
 * Runs the form encoder and both request paths of the HTTP client, the POST to a TLS service and
 * the GET through a given proxy, against real sockets on 127.0.0.1. A ScriptedServer on its own
 * thread parses each request, records it and answers as a responder function says, while the test
 * thread drives the client coroutine with runCoroutine and then compares the reply with the
 * server's record. Certificates come from testPki(), made once per process, and the fixture points
 * SSL_CERT_FILE at their root. Proxy and certificate settings travel through the process
 * environment, so they must be in place before a request starts; EnvScope restores them
 * afterwards.
 */
#include "remote/http_client.hpp"

#include "core/await.hpp"
#include "remote/remote_error.hpp"
#include "unit/common/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tamsio::remote {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using tamsio::testing::runCoroutine;

// ---------------------------------------------------------------------------------------------
// Form encoding

struct FormCase {
  const char* name;
  std::map<std::string, std::string> param;
  std::string expected;
};

// The parameters come in a std::map, so the order is that of the raw names, not of the escaped
// ones. "a b" stands before "a&b" because a space (0x20) is below an ampersand (0x26); sorted
// after escaping, "a%26b" would come before "a+b".
TEST(FormBody, EncodesAndSortsLikeTheService) {
  const FormCase cases[] = {
      {"empty map", {}, ""},
      {"space is plus, ampersand and at are escaped",
       {{"email", "a b&c@d.com"}, {"pwd", "p w"}},
       "email=a+b%26c%40d.com&pwd=p+w"},
      {"unreserved marks stay", {{"k", "AZaz09-_.~"}}, "k=AZaz09-_.~"},
      {"reserved and control bytes", {{"k", "+=/?%#\n\t\"'"}}, "k=%2B%3D%2F%3F%25%23%0A%09%22%27"},
      {"empty value still sent", {{"b", ""}, {"a", "1"}}, "a=1&b="},
      {"escaped names", {{"a b", "x"}, {"a&b", "y"}}, "a+b=x&a%26b=y"},
      {"line list order",
       {{"user", "u"},
        {"state", ""},
        {"pwd", "p"},
        {"postal", ""},
        {"num", "2"},
        {"isp", ""},
        {"country", "DE"},
        {"city", ""}},
       "city=&country=DE&isp=&num=2&postal=&pwd=p&state=&user=u"},
      // Bytes above 0x7F sort after every ASCII name and are escaped byte by byte.
      {"utf-8 and high bytes",
       {{"\xC3\xA9t\xC3\xA9", "\xE4\xB8\xAD"}, {"z", std::string("\xFF\x80", 2)}},
       "z=%FF%80&%C3%A9t%C3%A9=%E4%B8%AD"},
      {"NUL byte", {{"k", std::string("a\0b", 3)}}, "k=a%00b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormBody(c.param), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Local stand-ins

// Throw-away certificates made once for the whole binary with the openssl command line: a root,
// a server certificate for 127.0.0.1 signed by it, and a self-signed one that nobody trusts.
struct TestPki {
  // A failed mkdtemp or openssl run is not thrown but leaves ok false, which SetUp() checks before
  // a test uses the files.
  TestPki();
  ~TestPki() {
    // The error_code overload reports a failed removal through this variable instead of throwing
    // out of a destructor.
    std::error_code ignored;
    // Empty when mkdtemp failed, and then there is nothing to remove.
    if (!dir.empty()) {
      std::filesystem::remove_all(dir, ignored);
    }
  }
  // The destructor deletes the directory, so a copy going away would take the files from under the
  // original.
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::filesystem::path dir;
  std::filesystem::path caFile;
  std::filesystem::path caDir;  // the root again, as an OpenSSL hashed directory
  std::filesystem::path leafCert, leafKey;
  std::filesystem::path rogueCert, rogueKey;
  // Turns true only when every step of the openssl script has exited with 0.
  bool ok = false;
};

// Fixes the file names first, then writes one config file and runs a single shell script that
// fills the directory. The steps are joined with &&, so the first one that fails ends the script
// with a non-zero status.
TestPki::TestPki() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; afterwards
  // the string holds the real directory name.
  std::string templ = (std::filesystem::temp_directory_path() / "tamsio-http-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    return;
  }
  // Assigned only after mkdtemp succeeded, so the destructor never removes a directory this object
  // did not create.
  dir = templ;
  caFile = dir / "root.pem";
  caDir = dir / "roots";
  leafCert = dir / "leaf.pem";
  leafKey = dir / "leaf.key";
  rogueCert = dir / "rogue.pem";
  rogueKey = dir / "rogue.key";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the shell reads it. The subjectAltName entry matters because the tests connect by
  // address, and the certificate has to be valid for 127.0.0.1.
  std::ofstream(dir / "x509.cnf") << "[req]\n"
                                     "distinguished_name = dn\n"
                                     "prompt = no\n"
                                     "[dn]\n"
                                     "CN = unused\n"
                                     "[caExt]\n"
                                     "basicConstraints = critical,CA:TRUE\n"
                                     "keyUsage = critical,keyCertSign,cRLSign\n"
                                     "subjectKeyIdentifier = hash\n"
                                     "[leafExt]\n"
                                     "basicConstraints = CA:FALSE\n"
                                     "keyUsage = critical,digitalSignature\n"
                                     "extendedKeyUsage = serverAuth\n"
                                     "subjectAltName = IP:127.0.0.1\n";
  const std::string d = dir.string();
  // -nodes leaves the private keys unencrypted, so serverTls() can load them without a passphrase.
  const std::string newKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
  // Order counts here: the root must exist before it can sign the leaf request, and before it is
  // copied into roots. The rehash step adds the hash-based names by which OpenSSL finds a
  // certificate in a directory; root.pem alone would not be found there.
  const std::string script =
      "cd '" + d + "' && mkdir roots" + " && openssl req -x509 -config x509.cnf -extensions caExt" + newKey +
      " -keyout root.key -out root.pem -subj '/CN=Throwaway Test Root'" + " && openssl req -new -config x509.cnf" +
      newKey + " -keyout leaf.key -out leaf.csr -subj /CN=127.0.0.1" +
      " && openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2" +
      " -extfile x509.cnf -extensions leafExt -out leaf.pem" +
      " && openssl req -x509 -config x509.cnf -extensions leafExt" + newKey +
      " -keyout rogue.key -out rogue.pem -subj /CN=127.0.0.1" + " && cp root.pem roots/ && openssl rehash roots";
  // The parentheses make one group of the chain, so the redirection silences every command in it
  // and not just the last.
  ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

// Built on the first call and shared from then on, so the openssl script runs once however many
// tests there are. Its destructor removes the directory at program exit.
const TestPki& testPki() {
  static const TestPki pki;
  return pki;
}

// Both files are read here, and a missing or unreadable one throws. The result goes to a
// ScriptedServer, which owns it and takes a null pointer to mean plain HTTP.
std::unique_ptr<asio::ssl::context> serverTls(const std::filesystem::path& cert, const std::filesystem::path& key) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert.string());
  ctx->use_private_key_file(key.string(), asio::ssl::context::pem);
  return ctx;
}

// What a scripted server saw of one request.
struct SeenRequest {
  std::size_t connection = 0;  // order of the accepted connection that carried it
  std::string method;
  std::string target;
  // Empty when the request lacked the header, as with contentType and userAgent: looking up an
  // absent field gives an empty string.
  std::string host;
  std::string contentType;
  std::string userAgent;
  bool hasExpect = false;
  bool hasCookie = false;
  bool hasAuthorization = false;
  bool hasProxyAuthorization = false;
  std::string body;
};

// Stays an aggregate with status and body in front, because the tests write Answer{200, body} and
// Answer{.silent = true}.
struct Answer {
  unsigned status = 200;
  std::string body;
  bool silent = false;  // read the request, then never answer
};

using Responder = std::function<Answer(const SeenRequest&)>;

// An HTTP/1.1 server on 127.0.0.1 with keep-alive, on a thread of its own; TLS when given a
// context. Each request is recorded and answered as the responder says.
class ScriptedServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor is already
  // listening when the constructor body starts, so a client may connect as soon as the object
  // exists; the connection waits in the queue until the loop takes it.
  ScriptedServer(std::unique_ptr<asio::ssl::context> tls, Responder responder)
      : tls_(std::move(tls)),
        responder_(std::move(responder)),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Must come before the thread starts: run() returns at once when the context has no work, and
    // nothing would then be accepted.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even while connections are idle or a silent answer is still waiting.
  // The join has to finish before the members go, since the thread uses them until then.
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string origin() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port()); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  // Counts TCP connections, including those whose TLS handshake fails later.
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // Returns a copy taken under the lock, because the server thread may append at any moment. A
  // request is stored before its answer is written, so a test that holds a reply will find the
  // request here.
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Gives each connection a coroutine of its own, so one that idles between requests or is never
  // answered does not hold up the next client. An accept error ends the loop.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(core::useTuple);
      if (ec) {
        co_return;
      }
      std::size_t index = 0;
      {
        // Taking the number and raising the count under one lock gives connections the indexes 0,
        // 1, 2 in order of acceptance.
        std::lock_guard lock(mutex_);
        index = accepted_++;
      }
      if (tls_) {
        asio::co_spawn(io_, serveTls(std::move(socket), index), asio::detached);
      } else {
        asio::co_spawn(io_, servePlain(std::move(socket), index), asio::detached);
      }
    }
  }

  // The stream lives in this coroutine's frame, and serve() only borrows it, which works because
  // serve() is awaited to its end. After a failed handshake the connection is dropped and no
  // request is recorded; the untrusted certificate test depends on that.
  asio::awaitable<void> serveTls(tcp::socket socket, std::size_t index) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, core::useTuple);
    if (!ec) {
      co_await serve(stream, index);
    }
  }

  asio::awaitable<void> servePlain(tcp::socket socket, std::size_t index) { co_await serve(socket, index); }

  // Works the same for a TLS stream and a bare socket. It handles one request after another until
  // the client closes, a read or write fails, or the client asks not to keep the connection.
  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t index) {
    // Lives outside the loop because a read may take in bytes beyond the current request; they
    // must still be there for the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A parser takes exactly one message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      // Beast's default limit for request bodies is 1 MiB, which the 1.5 MiB form value in
      // PostSendsFormAndReturnsWholeBody would exceed.
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, core::useTuple);
      if (ec) {
        co_return;
      }
      const auto& req = parser.get();
      SeenRequest seen;
      seen.connection = index;
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      seen.host = std::string(req[http::field::host]);
      seen.contentType = std::string(req[http::field::content_type]);
      seen.userAgent = std::string(req[http::field::user_agent]);
      // Counting also notices a header that is present but empty, which a look at its value could
      // not tell from a missing one.
      seen.hasExpect = req.count(http::field::expect) > 0;
      seen.hasCookie = req.count(http::field::cookie) > 0;
      seen.hasAuthorization = req.count(http::field::authorization) > 0;
      seen.hasProxyAuthorization = req.count(http::field::proxy_authorization) > 0;
      seen.body = req.body();
      // Runs on the server's thread, so whatever a responder captures by reference must outlive
      // the server. It is called before seen is moved into the list, and the list is filled before
      // an answer goes out.
      const Answer answer = responder_(seen);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(seen));
      }
      if (answer.silent) {
        // Holds the connection open without a byte of reply, so the client has to end the exchange
        // by its own time limit. The hour is never waited out in a normal test, since stopping the
        // context abandons the wait.
        asio::steady_timer never(co_await asio::this_coro::executor, 1h);
        co_await never.async_wait(core::useTuple);
        co_return;
      }
      http::response<http::string_body> res;
      // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
      res.version(11);
      res.result(answer.status);
      res.body() = answer.body;
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to follow the assignment of the body. Without
      // a length the client could not tell where the reply ends on a connection that stays open.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, core::useTuple);
      if (wec || !req.keep_alive()) {
        co_return;
      }
    }
  }

  // Declared first and so destroyed last, after the acceptor that is bound to it.
  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> tls_;
  Responder responder_;
  tcp::acceptor acceptor_;
  // Guards accepted_ and requests_, which the server thread writes and the test thread reads.
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::size_t accepted_ = 0;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

// Built outside coroutine bodies: g++ 12 rejects braced string-literal pairs inside them.
std::map<std::string, std::string> oneField(std::string name, std::string value) {
  return {{std::move(name), std::move(value)}};
}

// Lets a test see that a reply belongs to its own request: the form a=1 comes back as "echo:a=1".
Answer echoBody(const SeenRequest& seen) { return {200, "echo:" + seen.body}; }

// Sets environment variables for one test and puts back what was there.
class EnvScope {
 public:
  EnvScope() = default;
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  // Goes backwards so that the oldest saved value is written last. If HTTP_PROXY was "p", was
  // unset by SetUp() and then set by a test, the list holds "p" and then nothing; undoing removes
  // the variable first and then restores "p".
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

 private:
  // Must run before the variable is changed. The old value is copied into a string because the
  // pointer from getenv may not survive the following setenv.
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  // One entry per change, so a name can occur more than once. An empty optional means the variable
  // did not exist, which is different from existing with an empty value.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

constexpr const char* proxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                          "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

// Every test starts with no proxy in the environment and the throw-away root as the only extra
// trust anchor, the way a user with a private CA runs the program.
class HttpClientTest : public ::testing::Test {
 protected:
  // Torn down before the servers of each test, which are locals of its body.
  HttpEngine engine;

  // A fatal failure here keeps the test body from running, so no test tries to load certificates
  // that were not made.
  void SetUp() override {
    ASSERT_TRUE(testPki().ok) << "could not make test certificates with the openssl command";
    for (const char* name : proxyVariables) {
      env_.unset(name);
    }
    env_.set("SSL_CERT_FILE", testPki().caFile.string());
    // Otherwise a directory named in the developer's own environment could add further roots.
    env_.unset("SSL_CERT_DIR");
  }

  static std::unique_ptr<ScriptedServer> tlsServer(Responder responder) {
    return std::make_unique<ScriptedServer>(serverTls(testPki().leafCert, testPki().leafKey), std::move(responder));
  }

  EnvScope env_;
};

// ---------------------------------------------------------------------------------------------
// HttpPost

std::string allBytes(std::size_t repeat) {
  std::string out;
  out.reserve(256 * repeat);
  for (std::size_t i = 0; i < repeat; ++i) {
    // The counter is an int because a char cannot reach 256, and the loop would not end.
    for (int b = 0; b < 256; ++b) {
      out += static_cast<char>(b);
    }
  }
  return out;
}

TEST_F(HttpClientTest, PostSendsFormAndReturnsWholeBody) {
  const std::string big = allBytes(4096);  // 1 MiB with every byte value
  auto server = tlsServer([&](const SeenRequest&) { return Answer{200, big}; });
  // A value over 1 MiB is where libcurl would otherwise announce "Expect: 100-continue".
  const std::string longValue(1536 * 1024, 'v');
  auto reply = runCoroutine(HttpPost(engine, server->origin() + "/api/get_user_proxy_domain_by_linux",
                               {{"pwd", "p%w"}, {"email", "a b&c@d.com"}, {"long", longValue}}));
  EXPECT_FALSE(reply.err) << reply.err.Text;
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not a megabyte of binary
  // data.
  EXPECT_TRUE(reply.content == big) << "reply body differs, size " << reply.content.size();

  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/get_user_proxy_domain_by_linux");
  EXPECT_EQ(seen[0].host, server->address());
  EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_FALSE(seen[0].userAgent.empty());
  EXPECT_FALSE(seen[0].hasExpect);
  EXPECT_FALSE(seen[0].hasCookie);
  EXPECT_FALSE(seen[0].hasAuthorization);
  // The fields come out by name, not in the order written in the call: email, long, pwd. The
  // percent sign in "p%w" is itself escaped and gives "p%25w".
  EXPECT_TRUE(seen[0].body == "email=a+b%26c%40d.com&long=" + longValue + "&pwd=p%25w");
}

// A completed exchange counts as success whatever its status, and the body is passed on unchanged,
// even when empty. The 302 answer has no Location header, so that case only shows that its body is
// returned like the others.
TEST_F(HttpClientTest, PostIgnoresReplyStatus) {
  struct Case {
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {500, R"({"code":0,"msg":"","ret_data":{}})"},
      {404, "<html>not found</html>"},
      {302, "moved"},
      {200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto server = tlsServer([&](const SeenRequest&) { return Answer{c.status, c.body}; });
    auto reply = runCoroutine(HttpPost(engine, server->origin() + "/api/user_balance", {{"s", "x"}}));
    EXPECT_FALSE(reply.err) << reply.err.Text;
    EXPECT_EQ(reply.content, c.body);
  }
}

// The limit is inclusive: a body of exactly ServiceReplyLimit bytes arrives whole, and one byte
// more turns the reply into an error with no partial content.
TEST_F(HttpClientTest, PostRefusesReplyOverTheLimit) {
  const struct {
    const char* name;
    std::size_t size;
    const char* err;
  } cases[] = {
      {"at the limit", ServiceReplyLimit, ""},
      {"one byte over", ServiceReplyLimit + 1, "service reply larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.size, 'x');
    auto server = tlsServer([&](const SeenRequest&) { return Answer{200, body}; });
    auto reply = runCoroutine(HttpPost(engine, server->origin() + "/api/get_line_list", {{"num", "5000"}}));
    EXPECT_EQ(reply.err.Text, c.err);
    // An empty expected text marks the case that succeeds, so its first character chooses between
    // the replyTooLarge code and no error, and below between no content and the full size.
    EXPECT_EQ(reply.err.Code, *c.err ? make_error_code(RemoteErrc::replyTooLarge) : boost::system::error_code{});
    EXPECT_EQ(reply.content.size(), *c.err ? 0 : c.size);
  }
}

// Uses httpPostWithin to get a limit of one second. The server has recorded the request by then,
// which shows that connecting and sending worked and that the wait for the answer is what failed.
TEST_F(HttpClientTest, PostTimesOutOnSilentServer) {
  auto server = tlsServer([](const SeenRequest&) { return Answer{.silent = true}; });
  auto reply = runCoroutine(httpPostWithin(engine, server->origin() + "/api/user_balance", {{"s", "x"}}, 1s));
  EXPECT_EQ(reply.err.Code, make_error_code(RemoteErrc::transferFailed)) << reply.err.Text;
  EXPECT_NE(reply.err.Text, "");
  EXPECT_EQ(reply.content, "");
  EXPECT_EQ(server->requests().size(), 1u);
}

// The rogue certificate carries the same address and extensions as the good one and differs in who
// signed it, so the refusal can only come from missing trust. The empty request list shows that
// the form was not sent before the certificate was checked.
TEST_F(HttpClientTest, PostRejectsUntrustedCertificate) {
  auto server = std::make_unique<ScriptedServer>(serverTls(testPki().rogueCert, testPki().rogueKey), echoBody);
  auto reply = runCoroutine(HttpPost(engine, server->origin() + "/api/user_balance", {{"s", "x"}}));
  EXPECT_EQ(reply.err.Code, make_error_code(RemoteErrc::transferFailed)) << reply.err.Text;
  EXPECT_NE(reply.err.Text, "");
  EXPECT_EQ(reply.content, "");
  EXPECT_TRUE(server->requests().empty());
}

// All cases share one engine and one server. The last case therefore passes only if the variables
// are looked at again for it and no connection that was trusted under earlier settings is used
// once more.
TEST_F(HttpClientTest, PostTrustsRootsNamedByEnvironment) {
  struct Case {
    const char* name;
    bool setFile;
    bool setDir;
    bool trusted;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", true, false, true},
      {"SSL_CERT_DIR", false, true, true},
      {"neither: system roots only", false, false, false},
  };
  auto server = tlsServer(echoBody);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lies on top of the fixture's settings for one round and puts them back at the end of it.
    EnvScope env;
    if (c.setFile) {
      env.set("SSL_CERT_FILE", testPki().caFile.string());
    } else {
      env.unset("SSL_CERT_FILE");
    }
    if (c.setDir) {
      env.set("SSL_CERT_DIR", testPki().caDir.string());
    } else {
      env.unset("SSL_CERT_DIR");
    }
    auto reply = runCoroutine(HttpPost(engine, server->origin() + "/x", {{"a", "1"}}));
    if (c.trusted) {
      EXPECT_FALSE(reply.err) << reply.err.Text;
      EXPECT_EQ(reply.content, "echo:a=1");
    } else {
      EXPECT_EQ(reply.err.Code, make_error_code(RemoteErrc::transferFailed)) << reply.err.Text;
      EXPECT_NE(reply.err.Text, "");
      EXPECT_EQ(reply.content, "");
    }
  }
}

// The second post starts only after the first has been awaited, when its connection is free again.
// The paths differ, so reuse must depend on the server and not on the whole URL; a single accepted
// connection proves it.
TEST_F(HttpClientTest, PostReusesConnection) {
  auto server = tlsServer(echoBody);
  auto replies = runCoroutine([&]() -> asio::awaitable<std::vector<HttpReply>> {
    std::vector<HttpReply> out;
    out.push_back(co_await HttpPost(engine, server->origin() + "/api/user_balance", oneField("s", "1")));
    out.push_back(co_await HttpPost(engine, server->origin() + "/api/get_line_list", oneField("s", "2")));
    co_return out;
  });
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].content, "echo:s=1");
  EXPECT_EQ(replies[1].content, "echo:s=2");
  EXPECT_EQ(server->accepted(), 1u);
  EXPECT_EQ(server->requests().size(), 2u);
}

// Shares one engine between two contexts that run on two threads. With 24 posts each, the even
// numbers run on the first and the odd ones on the second, and the echoed number shows whether a
// reply reached the wrong caller.
TEST_F(HttpClientTest, ManyConcurrentPostsFromTwoContexts) {
  constexpr int perContext = 24;
  auto server = tlsServer(echoBody);
  asio::io_context first(1);
  asio::io_context second(1);
  // Has its full size from the start, so each coroutine writes an element of its own and needs no
  // lock. Growing it later would move elements while others write.
  std::vector<HttpReply> replies(2 * perContext);
  // Every other post on one context, all started at once; a context's run ends when all of its have.
  auto postEveryOther = [&](int from) {
    return [&, from]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = from; i < 2 * perContext; i += 2) {
        // co_spawn keeps the lambda object for as long as its coroutine runs. That is needed
        // because i is stored in the lambda and not in the coroutine's frame.
        asio::co_spawn(
            ex,
            [&, i]() -> asio::awaitable<void> {
              replies[i] = co_await httpPostWithin(engine, server->origin() + "/echo", oneField("n", std::to_string(i)), 10s);
            },
            asio::detached);
      }
    };
  };
  {
    // The jthread joins at the end of the enclosing block, so both contexts are done before the
    // replies are read.
    std::jthread other([&] {
      // An exception that left the thread function would end the whole program.
      try {
        runCoroutine(second, postEveryOther(1));
      } catch (const tamsio::testing::RunNotFinished&) {
        // Already recorded as a failure; the checks below show which posts never ended.
      }
    });
    runCoroutine(first, postEveryOther(0));
  }
  for (int i = 0; i < 2 * perContext; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(replies[i].err) << replies[i].err.Text;
    EXPECT_EQ(replies[i].content, "echo:n=" + std::to_string(i));
  }
  // Exactly one request per post: none was lost and none was sent twice.
  EXPECT_EQ(server->requests().size(), static_cast<std::size_t>(2 * perContext));
}

TEST_F(HttpClientTest, PostHonoursHttpsProxyVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool viaProxy;
  };
  const std::string proxyMark = "@PROXY@";
  const Case cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxyMark}}, true},
      {"https_proxy", {{"https_proxy", proxyMark}}, true},
      {"scheme-less proxy", {{"HTTPS_PROXY", "@HOSTPORT@"}}, true},
      {"NO_PROXY lists host", {{"HTTPS_PROXY", proxyMark}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy lists host", {{"https_proxy", proxyMark}, {"no_proxy", "localhost,127.0.0.1"}}, false},
      {"NO_PROXY lists another host", {{"HTTPS_PROXY", proxyMark}, {"NO_PROXY", "example.com"}}, true},
      {"plain-HTTP proxy variables do not apply", {{"HTTP_PROXY", proxyMark}, {"http_proxy", proxyMark}}, false},
      {"ALL_PROXY does not apply", {{"ALL_PROXY", proxyMark}, {"all_proxy", proxyMark}}, false},
  };
  auto server = tlsServer(echoBody);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stand-in proxy refuses the tunnel, so a request that went through it fails visibly.
    ScriptedServer proxy(nullptr, [](const SeenRequest&) { return Answer{403, "no tunnel"}; });
    EnvScope env;
    for (const auto& [name, value] : c.env) {
      std::string v = value == proxyMark ? "http://" + proxy.address() : value;
      env.set(name, v == "@HOSTPORT@" ? proxy.address() : v);
    }
    auto reply = runCoroutine(HttpPost(engine, server->origin() + "/p", {{"a", "1"}}));
    const auto tunnels = proxy.requests();
    if (c.viaProxy) {
      EXPECT_EQ(reply.err.Code, make_error_code(RemoteErrc::transferFailed)) << reply.err.Text;
      EXPECT_NE(reply.err.Text, "");
      EXPECT_EQ(reply.content, "");
      ASSERT_EQ(tunnels.size(), 1u);
      // For an https URL the client first asks the proxy for a tunnel to host and port. The path
      // and the form are not part of that request.
      EXPECT_EQ(tunnels[0].method, "CONNECT");
      EXPECT_EQ(tunnels[0].target, server->address());
    } else {
      EXPECT_FALSE(reply.err) << reply.err.Text;
      EXPECT_EQ(reply.content, "echo:a=1");
      EXPECT_TRUE(tunnels.empty());
    }
  }
}

TEST_F(HttpClientTest, PostToClosedPortFails) {
  // Binding to port 0 yields a free number, and the end of the inner block closes the listener
  // again, so the connection attempt below meets a port where nobody listens.
  unsigned short port = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto reply = runCoroutine(HttpPost(engine, "https://127.0.0.1:" + std::to_string(port) + "/api/user_balance", {{"s", "x"}}));
  EXPECT_EQ(reply.err.Code, make_error_code(RemoteErrc::transferFailed)) << reply.err.Text;
  EXPECT_NE(reply.err.Text, "");
  EXPECT_EQ(reply.content, "");
}

// ---------------------------------------------------------------------------------------------
// ProxyGet

TEST_F(HttpClientTest, ProxyGetSendsAbsoluteFormAndReadsAnyStatusBody) {
  // For plain HTTP the proxy gets the whole URL as the request target. An empty path becomes "/",
  // and the Host header has a port only if the URL names one. Names under .invalid never resolve,
  // so these cases also show that the client leaves the lookup to the proxy.
  struct Case {
    std::string url;
    std::string target;
    std::string host;
  };
  const Case cases[] = {
      {"http://ipinfo.example.invalid", "http://ipinfo.example.invalid/", "ipinfo.example.invalid"},
      {"http://ipinfo.example.invalid:8080", "http://ipinfo.example.invalid:8080/", "ipinfo.example.invalid:8080"},
      {"http://203.0.113.7/json?x=1", "http://203.0.113.7/json?x=1", "203.0.113.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ScriptedServer proxy(nullptr, [](const SeenRequest&) { return Answer{404, "no such page"}; });
    auto reply = runCoroutine(ProxyGet(engine, c.url, proxy.address()));
    EXPECT_FALSE(reply.err) << reply.err.Text;
    // Status 404 is no error here either; the 12 bytes of its body are counted as usual.
    EXPECT_EQ(reply.bodySize, std::string_view("no such page").size());
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].host, c.host);
    EXPECT_FALSE(seen[0].hasProxyAuthorization);
    EXPECT_EQ(seen[0].body, "");
  }
}

// The counterpart of PostReusesConnection: the same engine, the same URL, one request after the
// other and a server willing to keep the connection, yet each GET must open a new one.
TEST_F(HttpClientTest, ProxyGetNeverSharesConnections) {
  ScriptedServer proxy(nullptr, [](const SeenRequest&) { return Answer{200, "ok"}; });
  auto replies = runCoroutine([&]() -> asio::awaitable<std::vector<DrainReply>> {
    std::vector<DrainReply> out;
    out.push_back(co_await ProxyGet(engine, "http://ipinfo.example.invalid", proxy.address()));
    out.push_back(co_await ProxyGet(engine, "http://ipinfo.example.invalid", proxy.address()));
    co_return out;
  });
  for (const auto& reply : replies) {
    EXPECT_FALSE(reply.err) << reply.err.Text;
    EXPECT_EQ(reply.bodySize, 2u);
  }
  EXPECT_EQ(proxy.accepted(), 2u);
}

// The address passed to ProxyGet must win in both directions. Following the proxy variables would
// lead to port 1 instead of this server, and following the "*" exclusion would mean a direct
// connection to a name that cannot be resolved.
TEST_F(HttpClientTest, ProxyGetIgnoresProxyEnvironment) {
  ScriptedServer proxy(nullptr, [](const SeenRequest&) { return Answer{200, "through the port"}; });
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    env_.set(name, "http://127.0.0.1:1");
  }
  env_.set("NO_PROXY", "*");
  env_.set("no_proxy", "*");
  auto reply = runCoroutine(ProxyGet(engine, "http://ipinfo.example.invalid", proxy.address()));
  EXPECT_FALSE(reply.err) << reply.err.Text;
  EXPECT_EQ(reply.bodySize, std::string_view("through the port").size());
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(HttpClientTest, ProxyGetFailsAtOnceWhenNothingListens) {
  unsigned short port = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  // The full 30 s client: a refused connection must end it long before that.
  const auto start = std::chrono::steady_clock::now();
  auto reply = runCoroutine(ProxyGet(engine, "http://ipinfo.example.invalid", "127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(reply.err.Code, make_error_code(RemoteErrc::transferFailed)) << reply.err.Text;
  EXPECT_NE(reply.err.Text, "");
  EXPECT_EQ(reply.bodySize, 0u);
  // Half of the full limit, which leaves room for a slow machine and still tells a refusal from a
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// Builds the client by hand because the limit has to be shortened before Get() is called. The
// default of 30 s is checked first, so a change to it shows up here.
TEST_F(HttpClientTest, ProxyGetTimesOutOnSilentProxy) {
  ScriptedServer proxy(nullptr, [](const SeenRequest&) { return Answer{.silent = true}; });
  HttpClient client = BuildHttpClient(engine, proxy.address());
  EXPECT_EQ(client.timeout, 30s);
  client.timeout = 1s;
  auto reply = runCoroutine(client.Get("http://ipinfo.example.invalid"));
  EXPECT_EQ(reply.err.Code, make_error_code(RemoteErrc::transferFailed)) << reply.err.Text;
  EXPECT_NE(reply.err.Text, "");
  EXPECT_EQ(reply.bodySize, 0u);
}

}  // namespace
}  // namespace tamsio::remote
