/*
 * Hosts the page in an undecorated GTK window and carries its calls to the program and the results
 * back. A posted message enters on_message, which runs shell operations on the main thread and
 * hands other commands to lib::dispatch. Answers, progress and events may come from any thread;
 * deliver queues them and drain evaluates them in the page, dropping those stamped with an earlier
 * page load. The module's caller opens the display, makes the window and then calls run, which
 * blocks until request_exit ends the loop.
 */
#include "shell/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include "common/json.hpp"
#include "lib/bridge.hpp"
#include "lib/events.hpp"
#include "lib/safe_quit.hpp"
#include "shell/window_policy.hpp"

namespace vantrel::shell {

namespace bj = boost::json;
namespace bridge = lib::bridge;

namespace {

// The script message handler's name: window.webkit.messageHandlers.vantrel.
constexpr const char* kHandlerName = "vantrel";

// Defines window.__VANTREL_SHELL__ in the application's page, before any
// script of the page runs. Calls go out as one JSON text per message;
// everything coming back goes through __VANTREL_SHELL_DELIVER__, in order.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__VANTREL_SHELL__) return;
  const handler = window.webkit.messageHandlers.vantrel;
  let nextCall = 1;
  let nextChannel = 1;
  const pending = new Map();
  const channels = new Map();
  const handlers = new Map();
  class Channel {
    constructor() {
      Object.defineProperty(this, "id", { value: nextChannel++, enumerable: true });
      this.onmessage = () => {};
      channels.set(this.id, this);
    }
  }
  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = nextCall++;
      const used = [];
      let text;
      try {
        text = JSON.stringify({ id, cmd, args: args ?? {} }, (key, value) => {
          if (value instanceof Channel) {
            used.push(value.id);
            return { __channel: value.id };
          }
          return value;
        });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve, reject, used });
      handler.postMessage(text);
    });
  const listen = async (event, callback) => {
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    set.add(callback);
    await invoke("shell:listen", { event });
    return () => {
      set.delete(callback);
    };
  };
  const deliver = (m) => {
    if ("event" in m) {
      for (const callback of [...(handlers.get(m.event) ?? [])]) {
        try { callback(m.payload); } catch (e) { console.error(e); }
      }
      return;
    }
    if ("channel" in m) {
      const channel = channels.get(m.channel);
      if (channel) {
        try { channel.onmessage(m.message); } catch (e) { console.error(e); }
      }
      return;
    }
    const call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    for (const c of call.used) channels.delete(c);
    if ("error" in m) call.reject(m.error);
    else call.resolve(m.ok);
  };
  const lock = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  lock("__VANTREL_SHELL_DELIVER__", deliver);
  lock("__VANTREL_SHELL__", Object.freeze({ kind: "window", invoke, listen, Channel }));
})();)JS";

// The tray icon when the assets carry no logo: a plain mark, black on
// transparent, so the panel can tint it.
constexpr std::string_view kFallbackTrayIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"44\" height=\"44\" viewBox=\"0 0 44 44\">"
    "<path d=\"M6 8h8l8 22 8-22h8L26 38h-8z\" fill=\"#000\"/></svg>";
// Used twice and must agree: as the file name in tray_icon_directory and as the icon name given to
// the indicator. The "-symbolic" suffix is the icon theme convention for icons recoloured to match
// their surroundings.
constexpr const char* kTrayIconName = "vantrel-tray-symbolic";

std::string json_text(const bj::value& value) {
  return bj::serialize(value);
}

}  // namespace

// A thin front over Impl. The state sits behind a shared_ptr so that closures queued for the main
// thread can keep it alive, while callbacks held by workers refer to it weakly and do nothing once
// it is gone.
class WindowShell final : public Window {
 public:
  explicit WindowShell(WindowOptions options);
  ~WindowShell() override;

  std::string_view kind() const override;
  void emit(std::string_view event, boost::json::value payload) override;
  void show_main() override;
  void request_exit(int status) override;
  [[nodiscard]] Result<void> open_url(std::string_view url) override;
  int run(std::shared_ptr<const lib::CommandContext> context) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The GTK and WebKit signal handlers receive this object as a raw pointer, so it has to stay alive
// for as long as the main loop can call them. Code that may run later or on another thread takes a
// shared or weak pointer instead.
struct WindowShell::Impl : std::enable_shared_from_this<WindowShell::Impl> {
  explicit Impl(WindowOptions o) : options(std::move(o)) {}

  WindowOptions options;
  WindowShell* shell = nullptr;
  // Set by run before any handler is installed; dispatch and the safe quit read it.
  std::shared_ptr<const lib::CommandContext> context;
  lib::Events events;

  // Main thread only.
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  AppIndicator* indicator = nullptr;
  // Held for the life of the window: the tray library's connection (see
  // build_tray).
  GDBusConnection* session_bus = nullptr;
  // Follows the indicator's connection signal and decides in hide_main between hiding and
  // minimising. It starts false, so a close before the tray host has connected minimises.
  bool tray_connected = false;
  // An owned copy of the mouse press in progress, null when no button is down. Window drags and
  // resizes take their button, position and time from it.
  GdkEvent* last_press = nullptr;
  // The page's single subscription to `events`, whatever number of event names it listens to.
  // Reset when a new document is committed.
  std::optional<std::uint64_t> page_listener;
  // Good for one navigation: on_decide_policy clears it when it uses it.
  bool allow_foreign_once = false;  // test builds
  bool page_ready_reported = false;
  // Input received after the last newline, kept until the rest of its line arrives.
  std::string stdin_buffer;

  // The page load that deliveries belong to: a reloaded page never gets
  // answers meant for its predecessor. Written on the main thread.
  std::atomic<std::uint64_t> generation{1};

  // The one queue of deliveries to the page.
  std::mutex queue_mutex;
  // Pairs of page generation and complete JSON message, in delivery order.
  std::deque<std::pair<std::uint64_t, std::string>> queue;  // guarded by queue_mutex
  // True from the moment a drain is requested until that drain takes the queue, so a burst of
  // messages costs one turn of the main loop.
  bool drain_scheduled = false;                             // guarded by queue_mutex

  // Makes the first exit request decide the status; later ones have no effect.
  std::once_flag exit_once;
  int exit_status = 0;
  // Non-null only inside run, which is why request_exit tests it before quitting.
  GMainLoop* loop = nullptr;

  // ---- helpers usable from any thread

  // Runs `f` on the main thread, in the order of the calls.
  template <typename F>
  void on_main(F f) {
    // The function moves to the heap because it must outlive this call. GLib owns it from here and
    // frees it through the destroy callback, even if the source is removed without having run.
    auto* boxed = new std::function<void()>(std::move(f));
    // A worker's call is queued for the main loop, but a call on the thread that already runs the
    // loop executes `f` before this returns. Callers must therefore hold no lock that `f` takes.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Callable from any thread. If workers add three messages before the loop turns, the first sets
  // the flag and requests a drain, the other two just append, and the one drain sends all three in
  // order.
  void deliver(std::uint64_t page, std::string message) {
    bool schedule = false;
    {
      std::lock_guard lock(queue_mutex);
      queue.emplace_back(page, std::move(message));
      if (!drain_scheduled) drain_scheduled = schedule = true;
    }
    // Done after the lock is released: on the main thread drain runs right here and locks
    // queue_mutex itself, which would deadlock if it were still held.
    if (schedule) on_main([self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    std::deque<std::pair<std::uint64_t, std::string>> batch;
    {
      std::lock_guard lock(queue_mutex);
      // Taking the queue and clearing the flag under one lock leaves no gap: a message added
      // afterwards sees the flag down and requests its own drain. The scripts are then evaluated
      // without blocking the workers.
      batch.swap(queue);
      drain_scheduled = false;
    }
    // Null until build_window has created the view. The messages already taken are discarded on
    // this return and on the next.
    if (!view) return;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    // Nothing of ours ever reaches a page that is not the application's.
    if (!uri || !is_app_uri(uri, options.dev_server)) return;
    const std::uint64_t current = generation.load();
    for (auto& [page, message] : batch) {
      // A call made under generation 2 whose answer arrives under generation 3 is dropped here.
      // Call ids restart at 1 in each document, so the answer could otherwise settle an unrelated
      // call.
      if (page != current) continue;
      // The message is pasted in as a JavaScript expression, so whatever is queued must be
      // complete, valid JSON.
      std::string script = "window.__VANTREL_SHELL_DELIVER__(" + message + ")";
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }

  // `result_json` goes in unescaped and must already be JSON: id 5 with "null" gives
  // {"id":5,"ok":null}. The doubled braces are fmt's escape for literal ones.
  void answer_ok(std::uint64_t page, std::uint64_t id, std::string_view result_json) {
    deliver(page, fmt::format("{{\"id\":{},\"ok\":{}}}", id, result_json));
  }
  // Takes plain text, unlike answer_ok, and serialises it here so that quotes and line breaks in a
  // message cannot break the JSON.
  void answer_error(std::uint64_t page, std::uint64_t id, std::string_view message) {
    deliver(page, fmt::format("{{\"id\":{},\"error\":{}}}", id, json_text(bj::string(message))));
  }

  // ---- test builds

  void report(std::string_view line) {
    if (!options.test_hooks) return;
    // The precision bounds the output because a string_view need not end in a zero byte. The flush
    // matters when standard output is a pipe, where lines would otherwise wait in the buffer.
    std::fprintf(stdout, "VANTREL_TEST %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
  }

  bj::object window_state() {
    bj::object state;
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    GdkWindow* gdk = gtk_widget_get_window(window);
    // The GdkWindow does not exist until the widget is realised; the window then counts as not
    // iconified.
    const bool iconified = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    GdkScreen* screen = gtk_widget_get_screen(window);
    state["visible"] = static_cast<bool>(gtk_widget_get_visible(window));
    state["iconified"] = iconified;
    state["width"] = width;
    state["height"] = height;
    state["x"] = x;
    state["y"] = y;
    GdkWindow* root = gdk_screen_get_root_window(screen);
    state["screenWidth"] = gdk_window_get_width(root);
    state["screenHeight"] = gdk_window_get_height(root);
    state["decorated"] = static_cast<bool>(gtk_window_get_decorated(GTK_WINDOW(window)));
    state["skipTaskbar"] = static_cast<bool>(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(window)));
    // True when the window got the screen's alpha-capable visual, which transparency depends on.
    state["rgba"] = gtk_widget_get_visual(window) == gdk_screen_get_rgba_visual(screen);
    state["trayConnected"] = tray_connected;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    state["uri"] = uri ? uri : "";
    return state;
  }

  void capture_window(const std::string& id, const std::string& path) {
    GdkWindow* own = gtk_widget_get_window(window);
    // A hidden or unrealised window has nothing to read, so no picture is taken. The state is
    // still reported, with "saved" false, and the test gets its one line either way.
    GdkPixbuf* pixbuf = own && gtk_widget_get_visible(window)
                            ? gdk_pixbuf_get_from_window(own, 0, 0, gdk_window_get_width(own),
                                                         gdk_window_get_height(own))
                            : nullptr;
    const bool saved = pixbuf && gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    if (pixbuf) g_object_unref(pixbuf);
    bj::object state = window_state();
    state["saved"] = saved;
    report(id + " " + json_text(state));
  }

  // A line is "{id} {verb} {argument}", split at the first two spaces, so the argument may contain
  // more: "7 eval return 1 + 1" gives id "7", verb "eval" and argument "return 1 + 1". A line with
  // an id alone has an empty verb and is answered as unknown.
  void test_command(std::string_view line) {
    const auto space = line.find(' ');
    const std::string id(line.substr(0, space));
    std::string_view rest =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    const auto verb_end = rest.find(' ');
    const std::string_view verb = rest.substr(0, verb_end);
    const std::string_view argument =
        verb_end == std::string_view::npos ? std::string_view{} : rest.substr(verb_end + 1);
    auto reply = [this, id](const bj::value& value) { report(id + " " + json_text(value)); };
    if (verb == "state") {
      reply(window_state());
    } else if (verb == "shot") {
      // The window as the X server holds it, once its next frame is drawn.
      struct Pending {
        std::shared_ptr<Impl> self;
        std::string id;
        std::string path;
        gulong handler = 0;
      };
      // Owned by whichever path completes the shot: deleted below when captured at once, otherwise
      // by the idle callback.
      auto* pending = new Pending{shared_from_this(), id, std::string(argument)};
      GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
      // Without a frame clock or a visible window no paint would follow, and waiting for one would
      // leave the command unanswered.
      if (!clock || !gtk_widget_get_visible(window)) {
        capture_window(id, pending->path);
        delete pending;
      } else {
        pending->handler = g_signal_connect(
            clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* painted, gpointer data) {
              auto* p = static_cast<Pending*>(data);
              // Disconnecting makes this a one-time handler; a second paint would otherwise queue
              // the same Pending again after it was freed. The capture itself waits for an idle
              // turn, once the frame's own handling is over.
              g_signal_handler_disconnect(painted, p->handler);
              g_idle_add(
                  +[](gpointer idle_data) -> gboolean {
                    std::unique_ptr<Pending> due(static_cast<Pending*>(idle_data));
                    due->self->capture_window(due->id, due->path);
                    return G_SOURCE_REMOVE;
                  },
                  p);
            }),
            pending);
        // Requests a frame, since an unchanged window might not paint again by itself.
        gtk_widget_queue_draw(window);
      }
    } else if (verb == "snap") {
      // The page as the web view drew it.
      struct Pending {
        std::shared_ptr<Impl> self;
        std::string id;
        std::string path;
      };
      webkit_web_view_get_snapshot(
          WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
          nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back ownership of the Pending passed as user data, so it is freed on every
            // path. Its strong pointer kept Impl alive while the snapshot was under way.
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            bool saved = false;
            if (surface) {
              saved = cairo_surface_write_to_png(surface, pending->path.c_str()) ==
                      CAIRO_STATUS_SUCCESS;
              cairo_surface_destroy(surface);
            }
            pending->self->report(pending->id + " " + json_text(bj::object{{"saved", saved}}));
          },
          new Pending{shared_from_this(), id, std::string(argument)});
    } else if (verb == "eval") {
      struct Pending {
        std::shared_ptr<Impl> self;
        std::string id;
      };
      const std::string body(argument);
      // The argument is used as the body of an async function: it needs an explicit return to
      // yield a value, and a returned promise is awaited before the callback runs.
      webkit_web_view_call_async_javascript_function(
          WEBKIT_WEB_VIEW(view), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            bj::object out;
            if (!value) {
              out["error"] = error ? error->message : "failed";
              if (error) g_error_free(error);
            } else {
              char* text = jsc_value_to_json(value, 0);
              // A result without a JSON text, or with one that does not parse, is reported as null
              // and not as an error.
              auto parsed = text ? json::parse(text) : Result<bj::value>(bj::value(nullptr));
              out["ok"] = parsed ? *parsed : bj::value(nullptr);
              g_free(text);
              g_object_unref(value);
            }
            pending->self->report(pending->id + " " + json_text(out));
          },
          new Pending{shared_from_this(), id});
    } else if (verb == "close") {
      gtk_window_close(GTK_WINDOW(window));
      reply(nullptr);
    } else if (verb == "ctrlw") {
      // The key as the window receives it from the display.
      GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
      // The event owns a reference to its window, which gdk_event_free releases, so one has to be
      // added here.
      key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
      key->key.send_event = TRUE;
      key->key.time = GDK_CURRENT_TIME;
      key->key.keyval = GDK_KEY_w;
      key->key.state = GDK_CONTROL_MASK;
      gdk_event_set_device(
          key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      gtk_main_do_event(key);
      gdk_event_free(key);
      reply(nullptr);
    } else if (verb == "foreign") {
      // A page of another origin, as if the view had been taken elsewhere:
      // it finds the message handler and posts to it directly.
      allow_foreign_once = true;
      // This navigation is let through by the flag set just above. The last argument becomes the
      // view's address, which on_message checks before it reads the posted call.
      webkit_web_view_load_html(
          WEBKIT_WEB_VIEW(view),
          "<!doctype html><script>window.webkit.messageHandlers.vantrel.postMessage("
          "JSON.stringify({id:1,cmd:'get_snapshot',args:{}}));</script>",
          "https://other.example/");
      reply(nullptr);
    } else if (verb == "home") {
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "vantrel://app/");
      reply(nullptr);
    } else {
      reply(bj::object{{"error", "unknown test command"}});
    }
  }

  static gboolean on_stdin(gint fd, GIOCondition condition, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero bytes means end of input and removes the watch. A failed read keeps it only if the
    // descriptor was reported readable; a bare hang-up or error condition ends it.
    if (n <= 0) return (condition & G_IO_IN) && n < 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    self->stdin_buffer.append(buffer, static_cast<std::size_t>(n));
    // Runs each complete line and keeps the remainder: "1 state\n2 sh" runs "1 state" and leaves
    // "2 sh" for the next read. The line is copied out and erased before it runs.
    for (std::size_t end; (end = self->stdin_buffer.find('\n')) != std::string::npos;) {
      std::string line = self->stdin_buffer.substr(0, end);
      self->stdin_buffer.erase(0, end + 1);
      self->test_command(line);
    }
    return G_SOURCE_CONTINUE;
  }

  // ---- the window

  void hide_main() {
    // Without a tray host nothing could bring a hidden window back: it is
    // minimised instead.
    if (tray_connected) {
      // The window leaves the taskbar too, as the tray is now the way back; show_main_now clears
      // the hint again.
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
      gtk_widget_hide(window);
      report("hidden");
    } else {
      gtk_window_iconify(GTK_WINDOW(window));
      report("iconified");
    }
  }

  // Main thread only; other threads go through show_main. It works from the hidden, minimised and
  // merely covered state alike, and ends by focusing the view so that typing reaches the page.
  void show_main_now() {
    if (!window) return;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), FALSE);
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(view);
    report("shown");
  }

  // A shell operation of the page, on the main thread.
  void run_operation(std::uint64_t page, PageCall& call) {
    // Both helpers capture by reference and are valid only until this method returns. The
    // updater's callbacks below outlive it and copy the page and id instead.
    auto ok = [&](std::string_view json) { answer_ok(page, call.id, json); };
    auto error = [&](std::string_view message) { answer_error(page, call.id, message); };
    if (call.cmd == bridge::kWindowClose) {
      // Ends in the delete-event handler, so the page's close button hides or minimises the window
      // and does not quit the program.
      gtk_window_close(GTK_WINDOW(window));
      return ok("null");
    }
    if (call.cmd == bridge::kWindowMinimize) {
      gtk_window_iconify(GTK_WINDOW(window));
      return ok("null");
    }
    if (call.cmd == bridge::kWindowToggleMaximize) {
      if (gtk_window_is_maximized(GTK_WINDOW(window))) {
        gtk_window_unmaximize(GTK_WINDOW(window));
      } else {
        gtk_window_maximize(GTK_WINDOW(window));
      }
      return ok("null");
    }
    if (call.cmd == bridge::kWindowStartDragging ||
        call.cmd == bridge::kWindowStartResizeDragging) {
      // The call arrives as a message some time after the page saw the press, and the button may
      // have been released by then. The window manager needs a real press to start from, so the
      // call is refused.
      if (!last_press) return error("No mouse button is pressed");
      const auto& press = last_press->button;
      if (call.cmd == bridge::kWindowStartDragging) {
        gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(press.button),
                                   static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                                   press.time);
        return ok("null");
      }
      const auto* direction = call.args.if_contains("direction");
      auto edge =
          direction && direction->is_string() ? resize_edge(direction->as_string()) : std::nullopt;
      if (!edge) return error("Unknown resize direction");
      // The cast requires resize_edge to number the edges as GdkWindowEdge does.
      gtk_window_begin_resize_drag(GTK_WINDOW(window), static_cast<GdkWindowEdge>(*edge),
                                   static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                                   static_cast<gint>(press.y_root), press.time);
      return ok("null");
    }
    if (call.cmd == bridge::kListen) {
      // The first listen call of a page subscribes to every event, and later ones are simply
      // answered. The event name in the arguments is not read, because the bridge script picks the
      // callbacks by name.
      if (!page_listener) {
        // `events` is a member of Impl, so a strong pointer stored in its listener would form a
        // cycle and keep Impl alive for good. The captured page number ties the events to this
        // document.
        page_listener = events.listen([self = weak_from_this(), page](const lib::Event& event) {
          auto impl = self.lock();
          if (!impl) return;
          bj::object message{{"event", event.name}, {"payload", event.payload}};
          impl->deliver(page, json_text(message));
        });
      }
      return ok("null");
    }
    // Nothing to undo here: the bridge script drops the callback on its side, and the shared
    // subscription lasts until the next document.
    if (call.cmd == bridge::kUnlisten) return ok("null");
    if (options.updater && UpdaterOperations::handles(call.cmd)) {
      // A check or download can outlast the window; its progress and answer are then dropped
      // without touching Impl.
      std::weak_ptr<Impl> weak = weak_from_this();
      const std::uint64_t id = call.id;
      options.updater->run(
          call.cmd, call.args,
          [weak, page, id](std::uint64_t channel, bj::value message) {
            if (auto self = weak.lock()) {
              self->deliver(page, fmt::format("{{\"id\":{},\"channel\":{},\"message\":{}}}", id,
                                              channel, json_text(message)));
            }
          },
          [weak, page, id](Result<std::string> answer) {
            auto self = weak.lock();
            if (!self) return;
            if (answer) {
              self->answer_ok(page, id, *answer);
            } else {
              self->answer_error(page, id, answer.error().message());
            }
          });
      return;
    }
    // The remaining shell operations run synchronously on the main thread, so the window does not
    // respond until they return.
    auto answer = run_http_operation(*shell, call.cmd, call.args, options.restart);
    if (!answer) return error(answer.error().message());
    ok(*answer);
  }

  void on_message(std::string_view text) {
    // The message handler is reachable from whatever document the view shows, so the address is
    // checked for each message before its text is parsed.
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    if (!uri || !is_app_uri(uri, options.dev_server)) {
      report(fmt::format("refused {}", uri ? uri : ""));
      return;
    }
    // Taken now and copied into the callbacks, so an answer that comes after a reload still
    // carries the old number and is dropped by drain.
    const std::uint64_t page = generation.load();
    auto parsed = parse_page_call(text);
    if (!parsed.call) {
      // When the id could be read, the page's promise is rejected with the reason. Without one
      // there is no call to answer, and the message is ignored.
      if (parsed.id) answer_error(page, *parsed.id, parsed.call.error().message());
      return;
    }
    PageCall& call = *parsed.call;
    // Shell operations touch GTK objects and so stay on this thread; everything else goes to the
    // command layer.
    if (is_shell_operation(call.cmd)) return run_operation(page, call);
    const std::uint64_t id = call.id;
    std::weak_ptr<Impl> weak = weak_from_this();
    lib::ProgressSink progress = [weak, page, id](std::uint64_t channel, bj::value message) {
      if (auto self = weak.lock()) {
        self->deliver(page, fmt::format("{{\"id\":{},\"channel\":{},\"message\":{}}}", id, channel,
                                        json_text(message)));
      }
    };
    lib::Reply reply = [weak, page, id](lib::Answer answer) {
      auto self = weak.lock();
      if (!self) return;
      if (answer) {
        self->answer_ok(page, id, *answer);
      } else {
        self->answer_error(page, id, answer.error());
      }
    };
    // On a false return the reply is not expected from dispatch, and the answer is given here.
    // Only the arguments were moved out of the call, so its name is still usable.
    if (!lib::dispatch(context, call.cmd, std::move(call.args), std::move(progress),
                       std::move(reply))) {
      answer_error(page, id, lib::command_not_found(call.cmd));
    }
  }

  // ---- served assets

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::optional<Asset> asset;
    // The scheme is registered on the shared default web context, so the view is compared: a
    // request from another one gets the 404.
    if (webkit_uri_scheme_request_get_web_view(request) == WEBKIT_WEB_VIEW(self->view)) {
      if (auto path = asset_path(webkit_uri_scheme_request_get_uri(request))) {
        if (*path == "/") *path = "/index.html";
        if (self->options.assets) asset = self->options.assets(*path);
      }
    }
    // Moving the body out leaves the optional engaged, so the status and type below can still test
    // `asset`.
    const std::string body = asset ? std::move(asset->body) : std::string("Not found");
    // Copies the bytes, because WebKit may read the stream after `body` has gone out of scope.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
    // WebKit wants the bare MIME type here; the full header, charset and
    // all, goes with the other headers below.
    const std::string content_type = asset ? asset->content_type : std::string("text/plain");
    // "text/html; charset=utf-8" becomes "text/html"; a type without a semicolon is kept whole.
    const std::string essence = content_type.substr(0, content_type.find(';'));
    webkit_uri_scheme_response_set_content_type(response, essence.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                self->options.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The headers given here replace what the type above implies: without
    // the type among them too, nosniff leaves a style sheet empty.
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    // The response takes ownership of the headers, which is why they are not freed with the
    // objects below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- navigation

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Must come first: the cast below is valid for navigation and new-window decisions, not for
    // response ones. FALSE leaves the decision to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A link meant for a new window (Markdown links): the system browser,
      // for web addresses the user chose; never a second web view.
      webkit_policy_decision_ignore(decision);
      if (external_open_allowed(target, webkit_navigation_action_is_user_gesture(action))) {
        g_app_info_launch_default_for_uri_async(target.c_str(), nullptr, nullptr, nullptr, nullptr);
        self->report(fmt::format("external {}", target));
      } else {
        self->report(fmt::format("denied {}", target));
      }
      return TRUE;
    }
    // The exchange is evaluated only when the target is not allowed by itself, so an ordinary
    // navigation does not use up the test flag.
    if (navigation_allowed(target, self->options.dev_server) ||
        std::exchange(self->allow_foreign_once, false)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
      self->report(fmt::format("denied {}", target));
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The generation starts at 1 and the first commit makes it 2, the number the first page's
    // calls carry. A reload raises it again.
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A new document: the previous page's calls and listener end with it.
      self->generation.fetch_add(1);
      // The old listener stamps events with the old page number, so it would be useless to the new
      // page. Clearing the id also lets the new page's first listen call subscribe afresh.
      if (self->page_listener) {
        self->events.unlisten(*self->page_listener);
        self->page_listener.reset();
      }
    } else if (event == WEBKIT_LOAD_FINISHED) {
      const char* uri = webkit_web_view_get_uri(view);
      self->report(fmt::format("loaded {}", uri ? uri : ""));
    }
  }

  // ---- tray

  std::string tray_icon_directory() {
    // The indicator looks its icon up by directory and name, so the embedded picture has to exist
    // as a file. The directory is created for this user alone.
    std::string directory = std::string(g_get_user_runtime_dir()) + "/vantrel";
    g_mkdir_with_parents(directory.c_str(), 0700);
    std::string icon(kFallbackTrayIcon);
    if (options.assets) {
      if (auto logo = options.assets("/logo.svg")) icon = std::move(logo->body);
    }
    const std::string path = directory + "/" + kTrayIconName + ".svg";
    g_file_set_contents(path.c_str(), icon.data(), static_cast<gssize>(icon.size()), nullptr);
    return directory;
  }

  void build_tray() {
    const std::string directory = tray_icon_directory();
    // The tray library fetches the session bus and watches for the tray
    // host's name at the same time; when it sees the name before it has the
    // bus, it never registers its item (and says so only as a GLib
    // critical). With the bus already connected, its own fetch completes in
    // the next turn of the main loop, before any answer about the name.
    if (!session_bus) session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    indicator = app_indicator_new_with_path(
        "vantrel", kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, directory.c_str());
    app_indicator_set_title(indicator, "Vantrel");
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = gtk_menu_item_new_with_label("Open Vantrel");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit Vantrel (restore agents)");
    g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       static_cast<Impl*>(data)->show_main_now();
                     }),
                     this);
    // Choosing quit does not stop the loop directly. It asks for the safe exit, and the loop ends
    // when request_exit is called.
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       self->report("quit chosen");
                       lib::request_safe_exit(self->context);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // A secondary click on the icon, usually the middle button, activates the same item as "Open
    // Vantrel".
    app_indicator_set_secondary_activate_target(indicator, show);
    g_signal_connect(indicator, "connection-changed",
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       self->tray_connected = connected;
                       self->report(connected ? "tray connected" : "tray disconnected");
                     }),
                     this);
    // An indicator starts out passive, that is, not shown. By now the menu and the connection
    // handler are in place.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  // ---- building

  void build_window() {
    const bool development = !options.dev_server.empty();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "");
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // Without a frame from the window manager, moving, resizing and closing depend on the page's
    // calls, handled in run_operation.
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    // Has to be set before the window is realised. Together with the app-paintable flag and the
    // view's transparent background it lets the desktop show through where the page paints
    // nothing; without such a visual the default one stays.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);

    WebKitWebContext* web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context, "vantrel", &Impl::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Makes the embedded page count as a secure origin, as an https page does.
    webkit_security_manager_register_uri_scheme_as_secure(security, "vantrel");

    // The message handler lives on this view's content manager alone, and
    // the bridge script is injected into the application's top frame only.
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    const std::string app_pattern = std::string(kAppUrl) + "*";
    std::string dev_pattern = options.dev_server + "/*";
    const char* allow[] = {app_pattern.c_str(), development ? dev_pattern.c_str() : nullptr,
                           nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    g_signal_connect(
        manager, "script-message-received::vantrel",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          JSCValue* value = webkit_javascript_result_get_js_value(result);
          // The bridge script posts one JSON text per call; any other kind of value is ignored.
          if (!jsc_value_is_string(value)) return;
          char* text = jsc_value_to_string(value);
          static_cast<Impl*>(data)->on_message(text ? text : "");
          // Frees the text once on_message has returned, so on_message must copy whatever it wants
          // to keep.
          g_free(text);
        }),
        this);
    webkit_user_content_manager_register_script_message_handler(manager, kHandlerName);

    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                   "user-content-manager", manager, nullptr));
    // The view holds its own reference to the manager, so the one from creation is dropped.
    g_object_unref(manager);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, development);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_top_navigation_to_data_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    const GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &transparent);

    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    if (options.test_hooks) {
      // Tests read the page's alerts as output lines: a dialog left open
      // would hold the page's script until someone closes it.
      g_signal_connect(
          view, "script-dialog",
          G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
            const char* message = webkit_script_dialog_get_message(dialog);
            static_cast<Impl*>(data)->report(fmt::format("dialog {}", message ? message : ""));
            return TRUE;
          }),
          this);
    }
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    // The page's drag and resize regions start from the press that is
    // current when they call.
    g_signal_connect(view, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                       auto* self = static_cast<Impl*>(data);
                       if (self->last_press) gdk_event_free(self->last_press);
                       // GTK frees the event after the handler, so a copy is kept and any earlier
                       // copy freed first. Returning FALSE lets the press go on to the page.
                       self->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer data) -> gboolean {
                       auto* self = static_cast<Impl*>(data);
                       if (self->last_press) gdk_event_free(self->last_press);
                       self->last_press = nullptr;
                       return FALSE;
                     }),
                     this);
    // TRUE stops GTK's default, which would destroy the window. The close button, Ctrl+W and the
    // page's close call all end here.
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<Impl*>(data)->hide_main();
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* event, gpointer) -> gboolean {
                       const bool control = (event->state & GDK_CONTROL_MASK) != 0;
                       // Both key values are tested because Shift or Caps Lock turns the key into
                       // the capital letter. Returning TRUE keeps the shortcut from the page.
                       if (control && (event->keyval == GDK_KEY_w || event->keyval == GDK_KEY_W)) {
                         gtk_window_close(GTK_WINDOW(widget));
                         return TRUE;
                       }
                       return FALSE;
                     }),
                     nullptr);

    gtk_container_add(GTK_CONTAINER(window), view);
    const std::string start = development ? options.dev_server + "/" : std::string(kAppUrl);
    // Loaded after the scheme, the bridge script and the signal handlers are in place, so the
    // first navigation already passes through them.
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
  }

  void install_signals() {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      // GLib calls the function from the main loop and not inside the signal handler, so ordinary
      // code may run in it. Keeping the source means a repeated signal is handled the same way and
      // does not kill the process.
      g_unix_signal_add(
          signal,
          +[](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            lib::request_safe_exit(self->context);
            return G_SOURCE_CONTINUE;
          },
          this);
    }
  }
};

WindowShell::WindowShell(WindowOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  // A plain back pointer, used to pass this shell to run_http_operation.
  impl_->shell = this;
}

WindowShell::~WindowShell() = default;

std::string_view WindowShell::kind() const {
  return bridge::kKindWindow;
}

// Reaches the page through the listener that run_operation registers, and so through the same
// queue as the answers.
void WindowShell::emit(std::string_view event, bj::value payload) {
  impl_->events.emit(std::string(event), std::move(payload));
}

void WindowShell::show_main() {
  // The captured shared pointer keeps Impl alive until the queued call has run.
  impl_->on_main([self = impl_] { self->show_main_now(); });
}

// The first caller wins: request_exit(0) followed by request_exit(3) makes run return 0. The
// status is written on the main thread, where run reads it, so it needs no lock.
void WindowShell::request_exit(int status) {
  std::call_once(impl_->exit_once, [&] {
    impl_->on_main([self = impl_, status] {
      self->exit_status = status;
      if (self->loop) g_main_loop_quit(self->loop);
    });
  });
}

Result<void> WindowShell::open_url(std::string_view url) {
  const auto& allowed = impl_->options.allowed_urls;
  // The whole address must equal a listed one; a different path or an added query is refused.
  if (std::ranges::find(allowed, url) == allowed.end())
    return fail("This address cannot be opened");
  // The address is copied because the caller's view may end before the main thread gets to it.
  // Success means the launch was requested; whether an application opened is not reported.
  impl_->on_main([target = std::string(url)] {
    g_app_info_launch_default_for_uri_async(target.c_str(), nullptr, nullptr, nullptr, nullptr);
  });
  return {};
}

int WindowShell::run(std::shared_ptr<const lib::CommandContext> context) {
  Impl& impl = *impl_;
  // Stored first, since the signal, tray and message handlers installed below use it.
  impl.context = std::move(context);
  g_set_prgname("vantrel");
  g_set_application_name("Vantrel");
  impl.loop = g_main_loop_new(nullptr, FALSE);
  impl.install_signals();
  impl.build_window();
  impl.build_tray();
  if (impl.options.test_hooks) g_unix_fd_add(0, G_IO_IN, &Impl::on_stdin, &impl);
  g_main_loop_run(impl.loop);
  g_main_loop_unref(impl.loop);
  // Cleared so that an exit request still queued does not touch the released loop.
  impl.loop = nullptr;
  return impl.exit_status;
}

}  // namespace vantrel::shell

// The symbol's name must match kWindowModuleEntry, by which the program finds it. The table is
// static, so the returned pointer stays valid while the module is loaded.
extern "C" const vantrel::shell::WindowModule* vantrel_window_module() {
  using namespace vantrel::shell;
  static constexpr WindowModule module{
      .open_display = [] { return static_cast<bool>(gtk_init_check(nullptr, nullptr)); },
      .make_window = [](WindowOptions options) -> std::shared_ptr<Window> {
        return std::make_shared<WindowShell>(std::move(options));
      },
  };
  return &module;
}
