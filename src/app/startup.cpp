#include "app/startup.hpp"

#include "app/access_log_setup.hpp"
#include "app/wiring.hpp"
#include "remote/proxy_domain.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

namespace tamsio::app {

namespace {

// Threads are running from the service call on, so the process leaves without running static
// destructors under their feet.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void ForbidCoreDumps() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

std::optional<std::string> TakeEnvironmentSecret(const char* name) {
  char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  std::string secret(value);
  // /proc/PID/environ shows the bytes of the environment block as the process started, whatever
  // unsetenv does to the list of variables, so the bytes themselves are wiped.
  std::memset(value, 0, secret.size());
  unsetenv(name);
  return secret;
}

void HideSecrets(int argc, char** argv, const std::vector<SecretPosition>& secrets) {
  for (const SecretPosition& secret : secrets) {
    if (secret.argIndex <= 0 || secret.argIndex >= argc) {
      continue;
    }
    char* arg = argv[secret.argIndex];
    const std::size_t length = std::strlen(arg);
    if (secret.offset < length) {
      std::memset(arg + secret.offset, 'x', length - secret.offset);
    }
  }
}

void InitProxy(const Options& options) {
  if (options.email.empty() || options.pwd.empty() || options.apiPort == 0 || options.local.empty()) {
    printLine("Startup parameter error");
    leave(1);
  }
  // Never destroyed: the process ends in leave(), with the I/O threads still running.
  Wiring wiring(OpenAccessLog(options.accessLog));
  core::Settings& settings = wiring.settings;
  settings.Email = options.email;
  settings.Pwd = options.pwd;
  settings.IntIp = options.local;
  wiring.pool.startThreads();
  ReopenOnHangUp(wiring.pool.at(0), wiring.observation.accessLog.get());

  const remote::ProxyDomainResult account =
      boost::asio::co_spawn(wiring.pool.next(), remote::GetProxyDomain(wiring.service, settings.Email, settings.Pwd),
                            boost::asio::use_future)
          .get();
  if (!account.ok) {
    printLine(account.message);
    leave(1);
  }
  settings.UserName = account.UserName;
  settings.AsProxyDomain = account.AsProxyDomain;
  settings.EuProxyDomain = account.EuProxyDomain;
  settings.NaProxyDomain = account.NaProxyDomain;
  settings.ServerPort = account.ServerPort;

  // The success lines promise a working API, so they come only once its port is open.
  if (wiring.server.listen(options.apiPort)) {
    leave(1);
  }
  printLine("TamsioProxy Successfully");
  printLine("API_URL: http://127.0.0.1:" + std::to_string(options.apiPort));
  wiring.server.start();
  // The I/O threads serve until the process is killed.
  wiring.pool.join();
  leave(1);
}

}  // namespace tamsio::app
