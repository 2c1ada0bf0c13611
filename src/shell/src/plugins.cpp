// The shell's own plugin commands: window, web view, events, application
// queries, file dialogs and the URL opener. Each runs on the main thread after
// the grants have admitted it.
#include <gio/gio.h>

#include <cmath>
#include <string>
#include <vector>

#include "authority.hpp"
#include "config/app_config.hpp"
#include "core/call_args.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "platform/open_url.hpp"
#include "runtime.hpp"

namespace shell {
namespace {

// The value of set_size, in logical pixels. Fractions are accepted here and rounded when the
// window is resized.
struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Options shared by the open and save dialogs. An absent field stays nullopt, and dialog_command
// picks the fallback: false for the two flags, no filters, no title, no starting folder.
struct DialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::optional<bool> directory;
  std::optional<bool> multiple;
  std::optional<std::vector<FileFilter>> filters;
};

}  // namespace
}  // namespace shell

template <>
struct core::json::Reader<shell::LogicalSize> {
  static constexpr auto shape = record<shell::LogicalSize>("LogicalSize", required("width", &shell::LogicalSize::width),
                                                           required("height", &shell::LogicalSize::height));
  static Result<shell::LogicalSize> read(const Json& value) { return shape.read(value); }
};

template <>
struct core::json::Reader<shell::FileFilter> {
  // The name may be left out and the extensions may not; dialog_command sets no name on the filter
  // when it is empty.
  static constexpr auto shape = record<shell::FileFilter>("DialogFilter", defaulted("name", &shell::FileFilter::name),
                                                          required("extensions", &shell::FileFilter::extensions));
  static Result<shell::FileFilter> read(const Json& value) { return shape.read(value); }
};

template <>
struct core::json::Reader<shell::DialogOptions> {
  // The page's spelling differs from the member's for defaultPath, so the JSON names here must
  // stay as the page sends them.
  static constexpr auto shape = record<shell::DialogOptions>(
      "DialogOptions", optional("title", &shell::DialogOptions::title),
      optional("defaultPath", &shell::DialogOptions::default_path),
      optional("directory", &shell::DialogOptions::directory), optional("multiple", &shell::DialogOptions::multiple),
      optional("filters", &shell::DialogOptions::filters));
  static Result<shell::DialogOptions> read(const Json& value) { return shape.read(value); }
};

namespace shell {

namespace {

// The arguments each framework command reads, in the order it reads them.
// Commands the grants admit but that are not listed here are not implemented.
struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
  std::vector<std::string> args;
};

// Built once, on first use, and constant from then on. That lets find_plugin_command return
// pointers into it, and the string views stay valid because they refer to literals.
const std::vector<PluginCommand>& plugin_commands() {
  static const std::vector<PluginCommand> commands = [] {
    std::vector<PluginCommand> list;
    for (std::string_view window_query :
         {"destroy", "is_maximized", "is_minimized", "is_fullscreen", "is_focused", "is_visible", "is_decorated",
          "is_resizable", "is_closable", "is_maximizable", "is_minimizable", "title", "theme", "scale_factor",
          "inner_size", "outer_size", "toggle_maximize", "current_monitor", "primary_monitor",
          "available_monitors"}) {
      list.push_back({"window", window_query, {"label"}});
    }
    list.push_back({"window", "set_size", {"label", "value"}});
    list.push_back({"event", "listen", {"event", "handler"}});
    list.push_back({"event", "unlisten", {"event", "eventId"}});
    list.push_back({"event", "emit", {"event", "payload"}});
    list.push_back({"event", "emit_to", {"target", "event", "payload"}});
    for (std::string_view query : {"name", "version", "identifier"}) list.push_back({"app", query, {}});
    list.push_back({"webview", "set_webview_zoom", {"label", "value"}});
    list.push_back({"webview", "webview_size", {"label"}});
    list.push_back({"opener", "open_url", {"url"}});
    list.push_back({"opener", "reveal_item_in_dir", {"path"}});
    list.push_back({"dialog", "open", {"options"}});
    list.push_back({"dialog", "save", {"options"}});
    return list;
  }();
  return commands;
}

// Matches plugin and command together, since a command name alone does not say which plugin it
// belongs to. Null means the pair is not listed, and run_plugin_command then answers with an error
// before any handler is reached.
const PluginCommand* find_plugin_command(std::string_view plugin, std::string_view command) {
  for (const auto& entry : plugin_commands()) {
    if (entry.plugin == plugin && entry.command == command) return &entry;
  }
  return nullptr;
}

std::string out_of_range(const core::CallArgs& args, std::string_view key) {
  return args.wrap(key, "out of range");
}

// A GTK window has no GdkWindow until it is realized. No state flags are reported in that case, so
// is_minimized and is_fullscreen answer false.
GdkWindowState window_state(const Runtime& rt) {
  GdkWindow* w = rt.window ? gtk_widget_get_window(rt.window) : nullptr;
  return w ? gdk_window_get_state(w) : GdkWindowState(0);
}

int scale_of(const Runtime& rt) { return rt.window ? gtk_widget_get_scale_factor(rt.window) : 1; }

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json point_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// Monitors in physical pixels, as the interface fits the window to the screen.
Json monitor_json(GdkMonitor* m) {
  // GDK can have no monitor to offer, for example when no primary one is set; the page then
  // receives null instead of an object.
  if (!m) return nullptr;
  // GDK gives geometry in logical pixels, so sizes and positions are multiplied by the monitor's
  // scale. A 1920x1080 geometry at scale 2 is reported as 3840x2160.
  int s = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", size_json(g.width * s, g.height * s)},
              {"position", point_json(g.x * s, g.y * s)},
              {"workArea",
               {{"position", point_json(wa.x * s, wa.y * s)},
                {"size", size_json(wa.width * s, wa.height * s)}}},
              {"scaleFactor", s}};
}

// Answers the window commands synchronously from GTK's current state or from the window settings
// in the context. There is one window: a call without a label means that window, and a label other
// than the configured one is an error. Sizes go out in physical pixels, while set_size takes
// logical ones.
core::Result<Json> window_command(Runtime& rt, std::string_view cmd, const core::CallArgs& args) {
  TS_TRY(label, args.optional<std::string>("label"));
  if (!rt.window || (label && *label != rt.ctx->window.label)) return core::fail("window not found");
  GtkWindow* win = GTK_WINDOW(rt.window);
  GdkDisplay* display = gtk_widget_get_display(rt.window);
  if (cmd == "destroy") {
    // Neither win nor display may be used after this call, so the branch returns at once.
    gtk_widget_destroy(rt.window);  // the destroy handler ends the loop
    return Json(nullptr);
  }
  if (cmd == "set_size") {
    TS_TRY(size, args.required<LogicalSize>("value"));
    // Both bounds are inclusive and tested before rounding: 0.6 is refused although it would round
    // to 1, and 800.5 becomes 801. The upper bound keeps the rounded value well within an int.
    if (size.width < 1 || size.height < 1 || size.width > 1e6 || size.height > 1e6)
      return core::fail(out_of_range(args, "value"));
    // Logical pixels; the minimum size of the window still applies.
    gtk_window_resize(win, static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
    return Json(nullptr);
  }
  if (cmd == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(win)));
  if (cmd == "is_minimized") return Json((window_state(rt) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (cmd == "is_fullscreen") return Json((window_state(rt) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (cmd == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(win)));
  if (cmd == "is_visible") return Json(static_cast<bool>(gtk_widget_get_visible(rt.window)));
  if (cmd == "is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(win)));
  if (cmd == "is_resizable") return Json(static_cast<bool>(gtk_window_get_resizable(win)));
  if (cmd == "is_closable") return Json(static_cast<bool>(gtk_window_get_deletable(win)));
  // This answer, like those for is_minimizable and theme, comes from the context's window settings
  // and not from the live GTK window.
  if (cmd == "is_maximizable") return Json(rt.ctx->window.maximizable);
  if (cmd == "is_minimizable") return Json(rt.ctx->window.minimizable);
  if (cmd == "title") {
    const char* t = gtk_window_get_title(win);
    return Json(t ? t : "");
  }
  if (cmd == "theme") return Json(rt.ctx->window.dark_theme ? "dark" : "light");
  if (cmd == "scale_factor") return Json(scale_of(rt));
  if (cmd == "inner_size" || cmd == "outer_size") {
    int s = scale_of(rt);
    // The outer size includes the frame the window manager draws. Before the window is realized
    // there is no frame to measure, and the code falls through to the inner size.
    if (cmd == "outer_size") {
      if (GdkWindow* gw = gtk_widget_get_window(rt.window)) {
        GdkRectangle r;
        gdk_window_get_frame_extents(gw, &r);
        return size_json(r.width * s, r.height * s);
      }
    }
    int w = 0, h = 0;
    // GTK answers in logical pixels. A window of 800x600 at scale 2 is reported as 1600x1200, so a
    // caller must divide by the scale before passing the result back to set_size.
    gtk_window_get_size(win, &w, &h);
    return size_json(w * s, h * s);
  }
  if (cmd == "toggle_maximize") {
    // Both calls are requests to the window manager, so is_maximized may still give the old answer
    // just after this returns.
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
    return Json(nullptr);
  }
  if (cmd == "current_monitor") {
    // An unrealized window is not on a monitor yet, so the primary one stands in for it.
    GdkWindow* gw = gtk_widget_get_window(rt.window);
    return monitor_json(gw ? gdk_display_get_monitor_at_window(display, gw)
                           : gdk_display_get_primary_monitor(display));
  }
  if (cmd == "primary_monitor") {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // Some desktops have no primary monitor; the first one is used then, and null is returned only
    // if the display has none at all.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return monitor_json(m);
  }
  if (cmd == "available_monitors") {
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
  }
  // Reached when a command is listed in plugin_commands() but has no branch above. A new window
  // command needs both.
  return core::fail("plugin:window|" + std::string(cmd) + " is not implemented");
}

// Keeps the page's listener ids in rt.listeners and passes the events the page emits on to the
// sink. Listening only records the id; nothing is sent to the page from that branch.
core::Result<Json> event_command(Runtime& rt, std::string_view cmd, const core::CallArgs& args) {
  if (cmd == "listen" || cmd == "unlisten") {
    TS_TRY(event, args.required<std::string>("event"));
    // The same number under two names: listen returns the handler id as the event id, and the page
    // gives it back to unlisten.
    TS_TRY(id, args.required<std::int64_t>(cmd == "listen" ? "handler" : "eventId"));
    if (cmd == "listen") {
      // The ids form a set, so registering one twice for an event keeps a single entry, and one
      // unlisten removes it.
      rt.listeners[event].insert(id);
      return Json(id);
    }
    // Removing an unknown event or id is not an error. The last id takes the map entry with it, so
    // an event found in the map has at least one listener.
    if (auto it = rt.listeners.find(event); it != rt.listeners.end()) {
      it->second.erase(id);
      if (it->second.empty()) rt.listeners.erase(it);
    }
    return Json(nullptr);
  }
  if (cmd == "emit" || cmd == "emit_to") {
    // One window: emitting to a target reaches the same page.
    TS_TRY(event, args.required<std::string>("event"));
    TS_TRY(payload, args.optional<Json>("payload"));
    // An absent payload is emitted as JSON null.
    rt.sink->emit(event, payload.value_or(Json(nullptr)));
    return Json(nullptr);
  }
  return core::fail("plugin:event|" + std::string(cmd) + " is not implemented");
}

core::Result<Json> app_command(Runtime& rt, std::string_view cmd) {
  if (cmd == "name") return Json(std::string(rt.ctx->identity.product_name));
  if (cmd == "version") return Json(std::string(rt.ctx->identity.version));
  if (cmd == "identifier") return Json(std::string(rt.ctx->identity.identifier));
  return core::fail("plugin:app|" + std::string(cmd) + " is not implemented");
}

// Applies the same label rule as window_command: no label means the one web view, which shares the
// window's label.
core::Result<Json> webview_command(Runtime& rt, std::string_view cmd, const core::CallArgs& args) {
  TS_TRY(label, args.optional<std::string>("label"));
  if (label && *label != rt.ctx->window.label) return core::fail("webview not found");
  if (cmd == "set_webview_zoom") {
    TS_TRY(zoom, args.required<double>("value"));
    // Zoom is a factor, with 1 as normal size. Zero and negative values are refused, and 10 is the
    // largest accepted.
    if (zoom <= 0 || zoom > 10) return core::fail(out_of_range(args, "value"));
    if (rt.view) webkit_web_view_set_zoom_level(rt.view, zoom);
    return Json(nullptr);
  }
  if (cmd == "webview_size" && rt.view) {
    int s = scale_of(rt);
    // The allocation is in logical pixels and is scaled to physical ones, the same unit inner_size
    // uses.
    return size_json(gtk_widget_get_allocated_width(GTK_WIDGET(rt.view)) * s,
                     gtk_widget_get_allocated_height(GTK_WIDGET(rt.view)) * s);
  }
  return core::fail("plugin:webview|" + std::string(cmd) + " is not implemented");
}

// ---------------------------------------------------------------- URL opener

// Links and folders go to the desktop through the program's one opener.
core::Result<Json> opener_command(std::string_view cmd, const core::CallArgs& args) {
  if (cmd == "open_url") {
    TS_TRY(url, args.required<std::string>("url"));
    // The check has to come before the hand-over, because open_url passes the address on to the
    // desktop.
    if (!opener_url_allowed(url)) return core::fail("Not allowed to open url " + url);
    if (auto opened = platform::open_url(url); !opened) return core::fail(opened.error());
    return Json(nullptr);
  }
  if (cmd == "reveal_item_in_dir") {
    TS_TRY(path, args.required<std::string>("path"));
    // This reference is held until the end of the branch, so each return below must release it
    // first.
    GFile* file = g_file_new_for_path(path.c_str());
    if (!g_file_query_exists(file, nullptr)) {
      g_object_unref(file);
      return core::fail("path does not exist: " + path);
    }
    char* uri = g_file_get_uri(file);
    std::string item_uri = uri;
    g_free(uri);
    // The desktop's file manager selects the item when it offers the
    // FileManager1 interface; otherwise the containing folder is opened.
    bool shown = false;
    // Without a session bus the pointer is null and the fallback below runs.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      // The "^as" format reads strings up to a null pointer, so the terminator is required.
      const char* uris[] = {item_uri.c_str(), nullptr};
      // The call is synchronous and holds up the main thread for at most 3000 ms. A missing
      // service, an error or a timeout all yield a null reply, and no error details are requested
      // because each leads to the same fallback.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      if (reply) {
        shown = true;
        g_variant_unref(reply);
      }
      g_object_unref(bus);
    }
    if (!shown) {
      // The root folder has no parent; in that case the item itself is opened.
      GFile* parent = g_file_get_parent(file);
      char* parent_uri = g_file_get_uri(parent ? parent : file);
      auto opened = platform::open_url(parent_uri);
      g_free(parent_uri);
      if (parent) g_object_unref(parent);
      if (!opened) {
        g_object_unref(file);
        return core::fail(opened.error());
      }
    }
    g_object_unref(file);
    return Json(nullptr);
  }
  return core::fail("plugin:opener|" + std::string(cmd) + " is not implemented");
}

// ---------------------------------------------------------------- file dialogs

// "json" → "*.[jJ][sS][oO][nN]": GTK 3 patterns are case-sensitive.
std::string extension_pattern(const std::string& ext) {
  // A lone star must not become "*.*", which would hide files without a dot in their name.
  if (ext == "*") return "*";
  std::string p = "*.";
  for (const char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += static_cast<char>(g_ascii_tolower(c));
      p += static_cast<char>(g_ascii_toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Characters with a meaning in patterns are put in brackets to stand for themselves, so a
      // star inside an extension becomes "[*]".
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      // Digits, dots and the bytes of non-ASCII letters are kept as they are: "mp3" gives
      // "*.[mM][pP]3", and a non-ASCII letter matches only in the case given.
      p += static_cast<char>(c);
    }
  }
  return p;
}

// File names on Linux are plain bytes, while JSON text must be UTF-8, so a name that does not
// validate becomes an error. The argument must not be null, and the caller still frees it.
core::Result<Json> path_json(const char* filename) {
  if (!g_utf8_validate(filename, -1, nullptr))
    return core::fail("the chosen path is not valid UTF-8");
  return Json(filename);
}

// Shows a file dialog and returns without waiting for the user. The answer goes through respond
// later, from the response handler, which is why this function takes the callback instead of
// returning a result. Options that cannot be read are answered at once and no dialog appears.
void dialog_command(Runtime& rt, std::string_view cmd, const core::CallArgs& args, Respond respond) {
  const bool save = cmd == "save";
  auto read = args.required<DialogOptions>("options");
  if (!read) return respond(core::fail(std::move(read.error())));
  // Refers to a local that is gone once this function returns, so the response handler must not
  // rely on it.
  const DialogOptions& o = *read;
  // A save dialog names one file, so both flags are ignored for it.
  const bool directory = !save && o.directory.value_or(false);
  const bool multiple = !save && o.multiple.value_or(false);
  std::vector<GtkFileFilter*> filters;
  for (const auto& f : o.filters.value_or(std::vector<FileFilter>{})) {
    GtkFileFilter* filter = gtk_file_filter_new();
    // A new filter has a floating reference. Sinking it makes this function an owner until the
    // chooser has taken its own reference, after which ours is dropped in the loop below.
    g_object_ref_sink(filter);
    if (!f.name.empty()) gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
    filters.push_back(filter);
  }

  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  // Unlike a widget, a native dialog belongs to its creator and not to GTK. The reference from
  // this call is kept while the dialog is open and released in the response handler.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      o.title ? o.title->c_str() : nullptr,
      rt.window ? GTK_WINDOW(rt.window) : nullptr, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (auto* filter : filters) {
    gtk_file_chooser_add_filter(chooser, filter);
    g_object_unref(filter);
  }
  // The default path is treated by what exists on disk. An existing folder is opened itself.
  // Otherwise the dialog starts in the parent folder if there is one: saving to "/home/u/new.txt"
  // starts in "/home/u" with "new.txt" filled in, while opening selects the file only if it
  // exists.
  if (o.default_path && !o.default_path->empty()) {
    const std::string& p = *o.default_path;
    if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      char* dir = g_path_get_dirname(p.c_str());
      char* base = g_path_get_basename(p.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      if (save) gtk_file_chooser_set_current_name(chooser, base);
      else if (g_file_test(p.c_str(), G_FILE_TEST_EXISTS)) gtk_file_chooser_set_filename(chooser, p.c_str());
      g_free(dir);
      g_free(base);
    }
  }

  // What the response handler needs after this function has returned. It lives on the heap and the
  // handler deletes it.
  struct Pending {
    Respond respond;
    bool multiple;
  };
  auto* pending = new Pending{std::move(respond), multiple};
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast. This
  // works only without captures, so the state travels through the data pointer.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     GtkFileChooser* c = GTK_FILE_CHOOSER(d);
                     // Cancelling or closing the dialog is not an error: the page receives null.
                     core::Result<Json> result = Json(nullptr);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (p->multiple) {
                         Json list = Json::array();
                         GSList* names = gtk_file_chooser_get_filenames(c);
                         // Stops at the first path that is not valid UTF-8; the whole selection
                         // then fails instead of arriving with a file missing.
                         for (GSList* n = names; n && result; n = n->next) {
                           auto one = path_json(static_cast<char*>(n->data));
                           if (one) list.push_back(std::move(*one));
                           else result = core::fail(one.error());
                         }
                         // The list and its strings belong to the caller, and they are freed
                         // whether or not the loop ended early.
                         g_slist_free_full(names, g_free);
                         if (result) result = std::move(list);
                       } else if (char* name = gtk_file_chooser_get_filename(c)) {
                         // With multiple off the answer is a single string, not a list of one.
                         result = path_json(name);
                         g_free(name);
                       }
                     }
                     p->respond(std::move(result));
                     delete p;
                     // Releases the creator's reference, so this must stay the last use of the
                     // dialog.
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// Looks the command up, wraps its arguments under the names listed for it and passes it to the
// plugin's handler. Dialogs take the callback with them and answer later; the other plugins return
// a result that is sent before this function returns.
void run_plugin_command(Runtime& rt, std::string_view plugin, std::string_view command,
                        std::optional<Json> args, Respond respond) {
  const PluginCommand* entry = find_plugin_command(plugin, command);
  if (entry == nullptr) {
    return respond(core::fail("plugin:" + std::string(plugin) + "|" + std::string(command) + " is not implemented"));
  }
  const core::CallArgs call(std::string(command), std::move(args), entry->args);
  // The wrapped arguments are local to this call, so dialog_command has to read them before it
  // returns.
  if (plugin == "dialog") return dialog_command(rt, command, call, std::move(respond));
  // Stays in place if a plugin is added to the table without a branch below, so the page still
  // gets an answer.
  core::Result<Json> result = core::fail("plugin:" + std::string(plugin) + "|" + std::string(command) +
                                         " is not implemented");
  if (plugin == "window") result = window_command(rt, command, call);
  else if (plugin == "event") result = event_command(rt, command, call);
  else if (plugin == "app") result = app_command(rt, command);
  else if (plugin == "webview") result = webview_command(rt, command, call);
  else if (plugin == "opener") result = opener_command(command, call);
  respond(std::move(result));
}

}  // namespace shell
