/*
 * Plays the tray's side of the status-notifier protocol with two threads. A service thread runs
 * its own main loop, owns the watcher's name and stores what an item registers; the test's thread
 * waits for that state and makes blocking D-Bus calls to the item. mutex_ guards the shared fields
 * and changed_ announces their changes. A click reads the item's menu path, fetches the layout,
 * looks up the label's id and sends an event for it.
 */
#include "window/tray_host.hpp"

#include <chrono>
#include <vector>

namespace vantrel::testing {

namespace {

// Calls on the item wait for its answer however long the program takes to
// get to it (a loaded machine can hold its main loop for seconds); the
// test's own time limit ends a program that never answers.
constexpr int kNoTimeout = G_MAXINT;

// GDBus dispatches calls according to this description, so a method or property must be declared
// here before the handlers in serve() can see it.
constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// The item's property `name` at (bus, path), or null.
GVariant* item_property(GDBusConnection* bus, const std::string& item_bus,
                        const std::string& item_path, const char* name) {
  // The expected type "(v)" makes GLib turn a reply of another shape into an error, so that case
  // also ends as null.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, item_bus.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kNoTimeout, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Unpacking takes a new reference on the inner value, so it outlives the reply; the caller must
  // unref it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Walks a dbusmenu layout node (ia{sv}av), collecting (id, label).
void collect(GVariant* node, std::vector<std::pair<int, std::string>>& out) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  // The '@' forms return new references to the properties and children, released at the end of the
  // function.
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  const char* label = nullptr;
  // "&s" points into `properties`, so the text is copied before that is released. A node without a
  // label, such as a separator, is left out, but its children are still visited.
  if (g_variant_lookup(properties, "label", "&s", &label)) out.emplace_back(id, label);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    // Each child is wrapped in a variant and has to be unwrapped before it matches the node
    // format. A node is added before its children, so the entries follow menu order.
    GVariant* inner = g_variant_get_variant(child);
    collect(inner, out);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

}  // namespace

// Returns once serve() has run on the new thread. The bus may not have granted the name by then;
// owns_name() waits for that.
FakeTrayHost::FakeTrayHost() {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::mutex started;
  std::condition_variable ready;
  bool up = false;
  thread_ = std::thread([&] {
    // GDBus delivers calls and name changes to the context that is the thread default at
    // registration, so this must come before serve(). Otherwise the handlers would be tied to a
    // context this loop does not run.
    g_main_context_push_thread_default(context_);
    serve();
    {
      std::lock_guard lock(started);
      up = true;
    }
    ready.notify_all();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  std::unique_lock lock(started);
  ready.wait(lock, [&] { return up; });
}

// The cleanup is handed to the service thread, so it does not overlap a handler running there. The
// loop and context are released only after the join, because the thread uses them until it ends.
FakeTrayHost::~FakeTrayHost() {
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<FakeTrayHost*>(data);
        // Both ids are still 0 when there was no bus, since serve() returned before setting them.
        if (self->owner_) g_bus_unown_name(self->owner_);
        if (self->registration_)
          g_dbus_connection_unregister_object(self->bus_, self->registration_);
        g_main_loop_quit(self->loop_);
        return G_SOURCE_REMOVE;
      },
      this);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  if (bus_) g_object_unref(bus_);
}

void FakeTrayHost::serve() {
  if (!bus_) {
    std::lock_guard lock(mutex_);
    // Settles the answer so that owns_name() returns false instead of waiting forever. No
    // notification is needed, as the constructor has not returned and nobody can be waiting yet.
    owned_ = false;
    return;
  }
  // The handlers are plain C callbacks that cannot capture, so the object reaches them through
  // `data`.
  static const GDBusInterfaceVTable vtable = {
      // Method calls.
      [](GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
         const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
         gpointer data) {
        auto* self = static_cast<FakeTrayHost*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const char* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          // An item may register with an object path or with a bus name. "/my/item" gives that
          // path on the sender's bus name; "org.my.item" gives that name with the path
          // /StatusNotifierItem.
          std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
          std::string name = service && service[0] != '/' ? service : sender;
          {
            std::lock_guard lock(self->mutex_);
            self->item_bus_ = name;
            self->item_path_ = path;
          }
          self->changed_.notify_all();
          // A null destination broadcasts the signal to every listener on the bus.
          g_dbus_connection_emit_signal(
              connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
              "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()), nullptr);
        }
        // Every method gets an empty reply, including RegisterStatusNotifierHost, which needs no
        // other handling; without one the caller would wait until its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      // Properties.
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
         GError**, gpointer data) -> GVariant* {
        auto* self = static_cast<FakeTrayHost*>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
          return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // The one declared property left is the list of items, which is an empty array until an
        // item has registered.
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->mutex_);
        if (!self->item_bus_.empty()) {
          g_variant_builder_add(&items, "s", (self->item_bus_ + self->item_path_).c_str());
        }
        return g_variant_builder_end(&items);
      },
      nullptr,
      {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  registration_ = g_dbus_connection_register_object(
      bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  // The name is requested after the object is registered, so a program that reacts to the name
  // appearing finds the watcher already answering.
  owner_ = g_bus_own_name_on_connection(
      bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<FakeTrayHost*>(data);
        {
          std::lock_guard lock(self->mutex_);
          self->owned_ = true;
        }
        self->changed_.notify_all();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<FakeTrayHost*>(data);
        {
          std::lock_guard lock(self->mutex_);
          self->owned_ = false;
        }
        self->changed_.notify_all();
      },
      this, nullptr);
}

bool FakeTrayHost::owns_name() {
  std::unique_lock lock(mutex_);
  // An empty owned_ means the bus has not answered yet, which is different from false.
  changed_.wait(lock, [&] { return owned_.has_value(); });
  return *owned_;
}

std::optional<std::string> FakeTrayHost::wait_item(int seconds) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return !item_bus_.empty(); })) {
    return std::nullopt;
  }
  return item_bus_ + item_path_;
}

std::optional<std::string> FakeTrayHost::item_title() {
  // The address is copied under the lock and the lock released before the blocking call. The
  // service thread needs the same mutex to answer the item, and would stall while this call
  // waited.
  std::string bus, path;
  {
    std::lock_guard lock(mutex_);
    bus = item_bus_;
    path = item_path_;
  }
  GVariant* title = item_property(bus_, bus, path, "Title");
  if (!title) return std::nullopt;
  std::string out = g_variant_get_string(title, nullptr);
  g_variant_unref(title);
  return out;
}

// The item has to be registered first, so call wait_item() before this or anything built on it;
// until then there is no address to ask.
std::optional<std::string> FakeTrayHost::menu_path() {
  std::string bus, path;
  {
    std::lock_guard lock(mutex_);
    bus = item_bus_;
    path = item_path_;
  }
  GVariant* menu = item_property(bus_, bus, path, "Menu");
  if (!menu) return std::nullopt;
  std::string out = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  return out;
}

std::optional<FakeTrayHost::Menu> FakeTrayHost::menu() {
  auto path = menu_path();
  if (!path) return std::nullopt;
  Menu out;
  out.path = std::move(*path);
  {
    std::lock_guard lock(mutex_);
    out.bus = item_bus_;
  }
  // Asks for the layout from the root (0) to unlimited depth (-1); the empty name list requests
  // all properties.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, out.bus.c_str(), out.path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
      G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, kNoTimeout, nullptr, nullptr);
  if (!reply) return std::nullopt;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  collect(layout, out.entries);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// An unreadable menu and a menu without labels both give an empty list.
std::vector<std::string> FakeTrayHost::labels() {
  std::vector<std::string> out;
  if (auto m = menu()) {
    for (auto& [id, label] : m->entries) out.push_back(label);
  }
  return out;
}

bool FakeTrayHost::click(const std::string& label) {
  // Fetches the layout anew for each click, so the id belongs to the menu as it is now. If a label
  // occurs twice, the first entry is clicked.
  auto m = menu();
  if (!m) return false;
  for (auto& [id, text] : m->entries) {
    if (text != label) continue;
    // Waits for the item's reply, so true means the event was delivered and answered; a failed
    // call gives false, just as a missing label does.
    GVariant* done = g_dbus_connection_call_sync(
        bus_, m->bus.c_str(), m->path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kNoTimeout, nullptr, nullptr);
    if (!done) return false;
    g_variant_unref(done);
    return true;
  }
  return false;
}

}  // namespace vantrel::testing
