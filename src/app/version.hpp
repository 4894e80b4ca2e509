// The program's version: the build's project version, and the git commit it was built from when
// it was built from a checkout ("-dirty" when that had uncommitted changes).
#pragma once

#include <string>

namespace tamsio::app {

// "tamsioproxy 0.1 (commit 0123456789ab)", or without the parenthesis outside a checkout.
std::string VersionText(const std::string& program);

}  // namespace tamsio::app
