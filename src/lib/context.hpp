#pragma once
// The application context: the fixed description of the desktop
// application that the shell is built from (identity, the one window, the
// security policy, the updater settings, the embedded front end). Produced
// at build time and never changed at run time; nothing in it comes from the
// user's machine.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "lib/assets.hpp"

namespace vantrel::lib {

// The one window, "main". Only settings that differ from a plain window or
// that the rest of the program relies on.
struct WindowSettings {
  std::string_view label = "main";
  std::string_view title = "";
  std::string_view page = "/index.html";  // from the embedded assets
  int width = 1260;
  int height = 800;
  int min_width = 960;
  int min_height = 640;
  bool centred = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  // The page draws its own title bar, window controls and resize edges.
  bool decorations = false;
  // Window and web-view backgrounds are transparent for rounded corners.
  bool transparent = true;
  bool shadow = true;
  bool visible = true;
  bool focused = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool file_drop = true;
  bool zoom_hotkeys = false;
};

struct UpdaterSettings {
  // One HTTPS URL whose path is "/latest.json".
  std::string_view endpoint;
  // Base64 of a minisign public-key file (comment line and key line). Only
  // the public half is ever part of the program.
  std::string_view public_key;
};

struct AppContext {
  std::string_view product_name = "Vantrel";
  std::string_view version;
  // Reverse-domain; a development build's ends in ".dev".
  std::string_view identifier;
  std::string_view package_name = "vantrel";
  std::string_view description = "A local model router for AI agents";
  WindowSettings window;
  // The About section's links: website, source repository, issue tracker.
  // The page may open these three URLs and no other.
  std::array<std::string_view, 3> about_urls;
  UpdaterSettings updater;
  // The policy every page of ours is served with.
  std::string_view content_security_policy;
  const AssetTable* assets = nullptr;
};

// The context of this build.
const AppContext& app_context();

// Whether the page may ask the opener to open `url`: exactly one of the
// About links.
bool opener_allows(const AppContext& context, std::string_view url);

// The check made once at start, before anything else: the identifier, the
// page in the asset table, the updater's endpoint and key. A failure is a
// broken build; the caller prints one line and exits with status 101.
[[nodiscard]] Result<void> check_context(const AppContext& context);

}  // namespace vantrel::lib
