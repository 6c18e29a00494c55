#pragma once
// The window module's shared object, as built: its bytes are embedded in
// the executable that links the image (cmake/window_module.cmake), so that
// updating the program still replaces one file.

#include <span>

namespace vantrel::shell {

// The module's bytes.
std::span<const unsigned char> window_module_image();

}  // namespace vantrel::shell
