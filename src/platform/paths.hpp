#pragma once
// TEMPORARY stand-in until the platform module's paths are merged.
#include <filesystem>
namespace vantrel::platform {
std::filesystem::path home_dir();
}
