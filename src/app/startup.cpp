#include "app/startup.hpp"

#include "app/access_log_setup.hpp"
#include "app/notify.hpp"
#include "app/stop.hpp"
#include "app/wiring.hpp"
#include "core/build_config.hpp"
#include "relay/copy_pools.hpp"
#include "remote/proxy_domain.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

namespace tamsio::app {

namespace {

using Clock = std::chrono::steady_clock;

// How often the main thread looks at the signals while it waits for something else.
constexpr std::chrono::milliseconds SignalPoll{50};
// The manager hears of a changed status at most this often.
constexpr std::chrono::seconds StatusInterval{1};
// Cut tunnels end within a few turns of their threads; openings still running past this are
// dropped with the rest of the pending work.
constexpr std::chrono::seconds CutWait{1};
// A grace beyond this is as good as forever, and keeps the deadline's arithmetic in range.
constexpr std::chrono::hours LongestGrace{24 * 365};

// Local builds only: the servers the node names are asked of, for the tests' silent resolver.
std::string nameServersOverride() {
  if constexpr (core::build::NameServersFromEnvironment) {
    const char* servers = std::getenv("TAMSIO_NAME_SERVERS");
    return servers != nullptr ? servers : "";
  } else {
    return {};
  }
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Stops the I/O threads and destroys the work still pending on them while everything it refers to
// exists; the Wiring's members are destroyed after it, in reverse order of construction. Nothing
// joined here waits for a name server: the lookups go first, cancelled, so that none of their
// answers is posted to a loop that has stopped.
class StopThreads {
 public:
  explicit StopThreads(Wiring& wiring) : wiring_(wiring) {}
  ~StopThreads() {
    wiring_.lookups.stop();
    wiring_.loops.stopAndJoin();
    wiring_.ports.CloseConnections();
    wiring_.pool.stop();
    wiring_.pool.join();
    wiring_.pool.shutdown();
  }
  StopThreads(const StopThreads&) = delete;
  StopThreads& operator=(const StopThreads&) = delete;

 private:
  Wiring& wiring_;
};

// Sends the status line when it has changed, at most once per StatusInterval.
class StatusReport {
 public:
  StatusReport(const Notifier& notifier, const Wiring& wiring) : notifier_(notifier), wiring_(wiring) {}

  void update(bool stopping) {
    if (!notifier_.enabled() || Clock::now() - sentAt_ < StatusInterval) {
      return;
    }
    std::string line = current(stopping);
    if (line != sent_) {
      notifier_.send("STATUS=" + line);
      sent_ = std::move(line);
      sentAt_ = Clock::now();
    }
  }

  // The stop's first message carries the status with it.
  void stopping() {
    sent_ = current(true);
    sentAt_ = Clock::now();
    notifier_.send("STOPPING=1\nSTATUS=" + sent_);
  }

 private:
  std::string current(bool stopping) const {
    return StatusLine(wiring_.SessionPortMap.Size(), wiring_.tunnels.open(), stopping);
  }

  const Notifier& notifier_;
  const Wiring& wiring_;
  std::string sent_;
  Clock::time_point sentAt_{};
};

// Serves until a stop signal, then stops: no more accepting (the control API and every port), the
// open tunnels get the grace period (a second signal cuts it short), and whatever is left is cut.
// The caller tears the rest down.
void serveUntilStopped(Wiring& wiring, std::chrono::seconds grace, const StopSignals& signals,
                       const Notifier& notifier) {
  StatusReport status(notifier, wiring);
  status.update(false);
  while (signals.wait(StatusInterval) == 0) {
    status.update(false);
  }

  wiring.server.stop();
  wiring.ports.StopAccepting();
  // Every close above was queued on its listener's loop or context before this runs there.
  wiring.pool.runOnEach([] {});
  wiring.loops.runOnEach([](std::size_t) {});
  status.stopping();

  const Clock::time_point deadline = Clock::now() + std::min<std::chrono::seconds>(grace, LongestGrace);
  // Control calls already read are answered within the grace too: a binding call that is cut
  // would leave its caller with an empty reply and its ports bound unreported.
  while ((wiring.tunnels.open() > 0 || wiring.server.callsInProgress() > 0) && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (signals.wait(std::clamp(left, std::chrono::milliseconds(1), SignalPoll * 2)) != 0) {
      break;
    }
    status.update(true);
  }

  wiring.ports.CutConnections();
  const Clock::time_point cutDeadline = Clock::now() + CutWait;
  while (wiring.tunnels.open() > 0 && Clock::now() < cutDeadline) {
    signals.wait(std::chrono::milliseconds(10));
  }
  wiring.pool.runOnEach([] { relay::releaseSpares(); });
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

int InitProxy(const Options& options) {
  if (options.email.empty() || options.pwd.empty() || options.apiPort == 0 || options.local.empty()) {
    printLine("Startup parameter error");
    return 1;
  }
  // Before the first thread starts, so that every thread inherits the blocked stop signals.
  const StopSignals signals;
  const Notifier notifier = Notifier::FromEnvironment();
  core::Limits limits;
  limits.opening = options.openingTimeout;
  limits.controlRequest = options.apiTimeout;
  HealthPolicy health;
  health.failuresToFail = options.healthFailures;
  health.failover.enabled = options.failover;
  health.failover.cooldown = options.failoverCooldown;
  Wiring wiring(limits, OpenAccessLog(options.accessLog), options.nodePipelining, health, nameServersOverride());
  const StopThreads stopThreads(wiring);
  core::Settings& settings = wiring.settings;
  settings.Email = options.email;
  settings.Pwd = options.pwd;
  settings.IntIp = options.local;
  wiring.pool.startThreads();
  wiring.loops.startThreads();
  ReopenOnHangUp(wiring.pool.at(0), wiring.observation.accessLog.get());

  std::future<remote::ProxyDomainResult> asked =
      boost::asio::co_spawn(wiring.pool.next(), remote::GetProxyDomain(wiring.service, settings.Email, settings.Pwd),
                            boost::asio::use_future);
  // A stop asked for while the service has not answered ends the start-up without a word.
  while (asked.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (signals.wait(SignalPoll) != 0) {
      return 0;
    }
  }
  const remote::ProxyDomainResult account = asked.get();
  if (!account.ok) {
    printLine(account.message);
    return 1;
  }
  settings.UserName = account.UserName;
  settings.AsProxyDomain = account.AsProxyDomain;
  settings.EuProxyDomain = account.EuProxyDomain;
  settings.NaProxyDomain = account.NaProxyDomain;
  settings.ServerPort = account.ServerPort;

  // The ports of the last run serve again before the start-up lines, as if they had never stopped.
  if (!options.stateDir.empty()) {
    wiring.state = std::make_unique<control::StateKeeper>(options.stateDir, options.stateInterval, settings,
                                                          wiring.SessionPortMap, wiring.observation.stats,
                                                          wiring.budgets);
    wiring.state->Restore([&wiring](std::int64_t port) { return wiring.ports.StartPortProxy(port); });
    wiring.state->Start();
  }

  // The success lines promise a working API, so they come only once its port is open.
  if (wiring.server.listen(options.apiPort)) {
    return 1;
  }
  printLine("TamsioProxy Successfully");
  printLine("API_URL: http://127.0.0.1:" + std::to_string(options.apiPort));
  wiring.server.start();
  notifier.send("READY=1");
  serveUntilStopped(wiring, options.stopGrace, signals, notifier);
  if (wiring.state) {
    wiring.state->Stop();
  }
  return 0;
}

}  // namespace tamsio::app
