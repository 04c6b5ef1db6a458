/*
 * Holds the process's one settings record, built on the first call.
 */
#include "cmd/settings.h"

namespace cmd {

Settings& settings() {
  static Settings instance;
  return instance;
}

}  // namespace cmd
