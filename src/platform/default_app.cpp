/*
 * Finds GIO's default handler for a MIME type and launches it with one file, releasing its own
 * references afterwards.
 */
#include "platform/default_app.hpp"

#include <gio/gio.h>

#include <string>

namespace vantrel::platform::detail {

bool launch_default_for_type(std::string_view mime_type, const std::filesystem::path& path) {
  const std::string type(mime_type);
  GAppInfo* app = g_app_info_get_default_for_type(type.c_str(), FALSE);
  if (!app) return false;
  GFile* file = g_file_new_for_path(path.c_str());
  // A zeroed node on the stack is a complete one-element list, so there is no list to free.
  GList files{};
  files.data = file;
  GError* error = nullptr;
  const bool launched = g_app_info_launch(app, &files, nullptr, &error);
  if (error) g_error_free(error);
  g_object_unref(file);
  g_object_unref(app);
  return launched;
}

}  // namespace vantrel::platform::detail
