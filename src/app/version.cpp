/*
 * Joins program name and version number, adding the commit in parentheses only when it is not
 * empty.
 */
#include "app/version.hpp"

#include "app/version_info.hpp"

namespace tamsio::app {

std::string VersionText(const std::string& program) {
  std::string text = program + " " + version::Number;
  if (!std::string(version::Commit).empty()) {
    text += std::string(" (commit ") + version::Commit + ")";
  }
  return text;
}

}  // namespace tamsio::app
