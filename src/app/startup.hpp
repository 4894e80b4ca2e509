// The start-up sequence: check the parameters, store the settings, ask the service for the account,
// print the two start-up lines, serve the control API and the ports until SIGTERM or SIGINT, then
// stop cleanly (stop.hpp; the grace period in Options::stopGrace).
#pragma once

#include "app/options.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tamsio::app {

// The process's exit status: 1 for a start-up failure (its line printed), 0 after a stop. With
// NOTIFY_SOCKET set, tells the service manager READY=1 once the control API listens, its status
// as it changes and STOPPING=1 when a stop begins (notify.hpp).
int InitProxy(const Options& options);

// Lifts the soft limit of open files to the hard limit: every proxied client costs two descriptors.
void RaiseOpenFileLimit();

// The process holds the account password in memory: it writes no core file, and other processes
// of the same user can neither attach to it nor read its /proc files. Call first thing in main.
void ForbidCoreDumps();

// The value of environment variable name, removed from the environment with its bytes overwritten,
// so that neither child processes nor /proc/PID/environ show it. Call before any thread starts.
std::optional<std::string> TakeEnvironmentSecret(const char* name);

// Overwrites the bytes of every password value in argv, so ps and /proc/PID/cmdline stop showing it.
void HideSecrets(int argc, char** argv, const std::vector<SecretPosition>& secrets);

}  // namespace tamsio::app
