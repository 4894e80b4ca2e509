// tamsioproxy: binds the service's exit lines to local SOCKS5/HTTP proxy ports, driven by a small
// control API on 127.0.0.1.
#include "app/options.hpp"
#include "app/password.hpp"
#include "app/startup.hpp"
#include "app/version.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using tamsio::app::ParseResult;
  tamsio::app::ForbidCoreDumps();
  const std::optional<std::string> environmentPwd = tamsio::app::TakeEnvironmentSecret(tamsio::app::PasswordVariable);
  const std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = tamsio::app::ParseOptions(args);
  tamsio::app::HideSecrets(argc, argv, parsed.secrets);
  const char* credentials = std::getenv(tamsio::app::CredentialsDirectoryVariable);
  tamsio::app::ResolvePassword(parsed, credentials ? std::optional<std::string>(credentials) : std::nullopt,
                               environmentPwd);

  const std::string program = "tamsioproxy";
  switch (parsed.outcome) {
    case ParseResult::Outcome::Help:
      std::fputs(tamsio::app::Usage(program).c_str(), stderr);
      return 0;
    case ParseResult::Outcome::Version:
      std::printf("%s\n", tamsio::app::VersionText(program).c_str());
      return 0;
    case ParseResult::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), tamsio::app::Usage(program).c_str());
      return 2;
    case ParseResult::Outcome::Run:
      break;
  }
  // A client that vanishes mid-write is an error value on that connection, never a signal that
  // ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  tamsio::app::RaiseOpenFileLimit();
  return tamsio::app::InitProxy(parsed.options);
}
