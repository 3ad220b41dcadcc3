/*
 * Hands callers the version text that was fixed at compile time.
 */
#include "ipbounds/version.hpp"

namespace ipb {

const char* library_version() { return IPBOUNDS_VERSION_STRING; }

}  // namespace ipb
