// The start-up sequence: check the parameters, store the settings, ask the service for the account,
// print the two start-up lines and serve the control API until the process is killed.
#pragma once

#include "app/options.hpp"

namespace tamsio::app {

// Never returns: it ends in the control API server or in an exit with status 1.
[[noreturn]] void InitProxy(const Options& options);

// Lifts the soft limit of open files to the hard limit: every proxied client costs two descriptors.
void RaiseOpenFileLimit();

// Overwrites the bytes of every password value in argv, so ps and /proc/PID/cmdline stop showing it.
void HideSecrets(int argc, char** argv, const std::vector<SecretPosition>& secrets);

}  // namespace tamsio::app
