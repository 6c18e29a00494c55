#pragma once
// The product's version, as set by project() in CMakeLists.txt.

namespace vantrel {

extern const char* const kVersion;

}  // namespace vantrel
