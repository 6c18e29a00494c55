#pragma once
// A stand-in for the desktop's tray on the session bus: it owns the
// status-notifier watcher's name, records the items that register, and
// drives an item's menu through its D-Bus menu interface as a panel would.

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel::testing {

class FakeTrayHost {
 public:
  FakeTrayHost();
  ~FakeTrayHost();

  // Whether the watcher's name was taken on the bus.
  bool owns_name();
  // The "{bus name}{object path}" of the first item that registered,
  // waiting at most `seconds`.
  std::optional<std::string> wait_item(int seconds);
  // The item's "Title" property.
  std::optional<std::string> item_title();
  // Clicks the menu entry labelled `label`; false when there is none.
  bool click(const std::string& label);
  // The labels of the item's menu, in order.
  std::vector<std::string> labels();

 private:
  void serve();
  std::optional<std::string> menu_path();
  // The item's bus name, its menu's object path and the menu's (id, label)
  // entries; none when the item has no menu or the layout cannot be read.
  struct Menu {
    std::string bus;
    std::string path;
    std::vector<std::pair<int, std::string>> entries;
  };
  std::optional<Menu> menu();

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  guint registration_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> owned_;         // guarded by mutex_
  std::string item_bus_, item_path_;  // guarded by mutex_
};

}  // namespace vantrel::testing
