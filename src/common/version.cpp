#include "common/version.hpp"

namespace vantrel {

// VANTREL_VERSION is defined for this file alone by the build, from project().
const char* const kVersion = VANTREL_VERSION;

}  // namespace vantrel
