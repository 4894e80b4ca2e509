// The start-up sequence: check the parameters, store the settings, ask the service for the account,
// print the two start-up lines and serve the control API until the process is killed.
#pragma once

#include "app/options.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tamsio::app {

// Never returns: it ends in the control API server or in an exit with status 1.
[[noreturn]] void InitProxy(const Options& options);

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
