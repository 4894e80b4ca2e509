/*
 * Holds the process's one Settings object, built on the first call.
 */
#include "core/settings.hpp"

namespace tamsio::core {

Settings& settings() {
  static Settings instance;
  return instance;
}

}  // namespace tamsio::core
