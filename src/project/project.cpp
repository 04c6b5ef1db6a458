/*
 * Exposes two build-time macros as string views to the program.
 */
#include "project/project.h"

#include "project/build_settings.h"

namespace project {

std::string_view Version() { return VNTL_BUILD_VERSION; }

std::string_view DefaultBaseURL() { return VNTL_BUILD_DEFAULT_BASE_URL; }

}  // namespace project
