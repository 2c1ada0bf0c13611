// The shell's own plugin commands: window, web view, events, application
// queries, file dialogs and the URL opener. Each runs on the main thread after
// the grants have admitted it.
#include <gio/gio.h>

#include <cmath>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "core/json.hpp"
#include "authority.hpp"
#include "runtime.hpp"

namespace shell {

namespace {

std::string arg_error(std::string_view command, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(what);
}

// Arguments may come flat or under "options" (the dialog calls send both forms).
const Json& options_of(const Json& args) {
  if (args.is_object() && args.contains("options") && args["options"].is_object())
    return args["options"];
  return args;
}

core::Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view command,
                                                    const char* key) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return std::nullopt;
  if (!obj[key].is_string()) return core::fail(arg_error(command, key, "expected a string"));
  return obj[key].get<std::string>();
}

core::Result<bool> opt_bool(const Json& obj, std::string_view command, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return false;
  if (!obj[key].is_boolean()) return core::fail(arg_error(command, key, "expected a boolean"));
  return obj[key].get<bool>();
}

core::Result<double> req_number(const Json& obj, std::string_view command, const char* key) {
  if (!obj.is_object() || !obj.contains(key))
    return core::fail("missing required key " + std::string(key) + " for command `" +
                      std::string(command) + "`");
  if (!obj[key].is_number() || !std::isfinite(obj[key].get<double>()))
    return core::fail(arg_error(command, key, "expected a number"));
  return obj[key].get<double>();
}

GdkWindowState window_state(const Runtime& rt) {
  GdkWindow* w = rt.window ? gtk_widget_get_window(rt.window) : nullptr;
  return w ? gdk_window_get_state(w) : GdkWindowState(0);
}

int scale_of(const Runtime& rt) { return rt.window ? gtk_widget_get_scale_factor(rt.window) : 1; }

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json point_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// Monitors in physical pixels, as the interface fits the window to the screen.
Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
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

core::Result<Json> window_command(Runtime& rt, std::string_view cmd, const Json& args) {
  if (!rt.window) return core::fail("window not found");
  GtkWindow* win = GTK_WINDOW(rt.window);
  GdkDisplay* display = gtk_widget_get_display(rt.window);
  if (cmd == "destroy") {
    gtk_widget_destroy(rt.window);  // the destroy handler ends the loop
    return Json(nullptr);
  }
  if (cmd == "set_size") {
    const Json& size = args.contains("value") ? args["value"] : args;
    TS_TRY(w, req_number(size, "set_size", "width"));
    TS_TRY(h, req_number(size, "set_size", "height"));
    if (w < 1 || h < 1 || w > 1e6 || h > 1e6)
      return core::fail(arg_error("set_size", "width", "out of range"));
    // Logical pixels; the minimum size of the window still applies.
    gtk_window_resize(win, static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h)));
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
    if (cmd == "outer_size") {
      if (GdkWindow* gw = gtk_widget_get_window(rt.window)) {
        GdkRectangle r;
        gdk_window_get_frame_extents(gw, &r);
        return size_json(r.width * s, r.height * s);
      }
    }
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    return size_json(w * s, h * s);
  }
  if (cmd == "toggle_maximize") {
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
    return Json(nullptr);
  }
  if (cmd == "current_monitor") {
    GdkWindow* gw = gtk_widget_get_window(rt.window);
    return monitor_json(gw ? gdk_display_get_monitor_at_window(display, gw)
                           : gdk_display_get_primary_monitor(display));
  }
  if (cmd == "primary_monitor") {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return monitor_json(m);
  }
  if (cmd == "available_monitors") {
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
  }
  return core::fail("plugin:window|" + std::string(cmd) + " is not implemented");
}

core::Result<Json> event_command(Runtime& rt, std::string_view cmd, const Json& args) {
  if (cmd == "listen" || cmd == "unlisten") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
      return core::fail(arg_error(cmd, "event", "expected a string"));
    const char* id_key = cmd == "listen" ? "handler" : "eventId";
    if (!args.contains(id_key) || !args[id_key].is_number_integer())
      return core::fail(arg_error(cmd, id_key, "expected an integer"));
    auto event = args["event"].get<std::string>();
    auto id = args[id_key].get<std::int64_t>();
    if (cmd == "listen") {
      rt.listeners[event].insert(id);
      return Json(id);
    }
    if (auto it = rt.listeners.find(event); it != rt.listeners.end()) {
      it->second.erase(id);
      if (it->second.empty()) rt.listeners.erase(it);
    }
    return Json(nullptr);
  }
  if (cmd == "emit" || cmd == "emit_to") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
      return core::fail(arg_error(cmd, "event", "expected a string"));
    // One window: emitting to a target reaches the same page.
    rt.sink->emit(args["event"].get<std::string>(), args.value("payload", Json(nullptr)));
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

core::Result<Json> webview_command(Runtime& rt, std::string_view cmd, const Json& args) {
  if (cmd == "set_webview_zoom") {
    TS_TRY(zoom, req_number(args, "set_webview_zoom", "value"));
    if (zoom <= 0 || zoom > 10)
      return core::fail(arg_error("set_webview_zoom", "value", "out of range"));
    if (rt.view) webkit_web_view_set_zoom_level(rt.view, zoom);
    return Json(nullptr);
  }
  if (cmd == "webview_size" && rt.view) {
    int s = scale_of(rt);
    return size_json(gtk_widget_get_allocated_width(GTK_WIDGET(rt.view)) * s,
                     gtk_widget_get_allocated_height(GTK_WIDGET(rt.view)) * s);
  }
  return core::fail("plugin:webview|" + std::string(cmd) + " is not implemented");
}

// ---------------------------------------------------------------- URL opener

core::Result<Json> opener_command(std::string_view cmd, const Json& args) {
  if (cmd == "open_url") {
    TS_TRY(url, opt_string(args, "open_url", "url"));
    if (!url) return core::fail("missing required key url for command `open_url`");
    if (!opener_url_allowed(*url)) return core::fail("Not allowed to open url " + *url);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
      std::string text = err ? err->message : "cannot open the URL";
      g_clear_error(&err);
      return core::fail(text);
    }
    return Json(nullptr);
  }
  if (cmd == "reveal_item_in_dir") {
    TS_TRY(path, opt_string(args, "reveal_item_in_dir", "path"));
    if (!path) return core::fail("missing required key path for command `reveal_item_in_dir`");
    GFile* file = g_file_new_for_path(path->c_str());
    if (!g_file_query_exists(file, nullptr)) {
      g_object_unref(file);
      return core::fail("path does not exist: " + *path);
    }
    char* uri = g_file_get_uri(file);
    std::string item_uri = uri;
    g_free(uri);
    // The desktop's file manager selects the item when it offers the
    // FileManager1 interface; otherwise the containing folder is opened.
    bool shown = false;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      const char* uris[] = {item_uri.c_str(), nullptr};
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
      GFile* parent = g_file_get_parent(file);
      char* parent_uri = g_file_get_uri(parent ? parent : file);
      GError* err = nullptr;
      shown = g_app_info_launch_default_for_uri(parent_uri, nullptr, &err);
      std::string text = err ? err->message : "cannot open the folder";
      g_clear_error(&err);
      g_free(parent_uri);
      if (parent) g_object_unref(parent);
      if (!shown) {
        g_object_unref(file);
        return core::fail(text);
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
  if (ext == "*") return "*";
  std::string p = "*.";
  for (const char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += static_cast<char>(g_ascii_tolower(c));
      p += static_cast<char>(g_ascii_toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

core::Result<Json> path_json(const char* filename) {
  if (!g_utf8_validate(filename, -1, nullptr))
    return core::fail("the chosen path is not valid UTF-8");
  return Json(filename);
}

void dialog_command(Runtime& rt, std::string_view cmd, const Json& args, Respond respond) {
  const Json& o = options_of(args);
  bool save = cmd == "save";
  auto title = opt_string(o, cmd, "title");
  auto default_path = opt_string(o, cmd, "defaultPath");
  auto directory = save ? core::Result<bool>(false) : opt_bool(o, cmd, "directory");
  auto multiple = save ? core::Result<bool>(false) : opt_bool(o, cmd, "multiple");
  for (const std::string* e : {title ? nullptr : &title.error(),
                               default_path ? nullptr : &default_path.error(),
                               directory ? nullptr : &directory.error(),
                               multiple ? nullptr : &multiple.error()}) {
    if (e) return respond(core::fail(*e));
  }
  std::vector<GtkFileFilter*> filters;
  if (o.is_object() && o.contains("filters") && !o["filters"].is_null()) {
    if (!o["filters"].is_array())
      return respond(core::fail(arg_error(cmd, "filters", "expected a list")));
    for (const auto& f : o["filters"]) {
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) {
        for (auto* made : filters) g_object_unref(made);
        return respond(core::fail(arg_error(cmd, "filters", "expected {name, extensions}")));
      }
      GtkFileFilter* filter = gtk_file_filter_new();
      g_object_ref_sink(filter);
      if (f.contains("name") && f["name"].is_string())
        gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
      for (const auto& e : f["extensions"])
        if (e.is_string()) gtk_file_filter_add_pattern(filter, extension_pattern(e.get<std::string>()).c_str());
      filters.push_back(filter);
    }
  }

  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title->has_value() ? (*title)->c_str() : nullptr,
      rt.window ? GTK_WINDOW(rt.window) : nullptr, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, *multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (auto* filter : filters) {
    gtk_file_chooser_add_filter(chooser, filter);
    g_object_unref(filter);
  }
  if (default_path->has_value() && !(*default_path)->empty()) {
    const std::string& p = **default_path;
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

  struct Pending {
    Respond respond;
    bool multiple;
  };
  auto* pending = new Pending{std::move(respond), *multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     GtkFileChooser* c = GTK_FILE_CHOOSER(d);
                     core::Result<Json> result = Json(nullptr);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (p->multiple) {
                         Json list = Json::array();
                         GSList* names = gtk_file_chooser_get_filenames(c);
                         for (GSList* n = names; n && result; n = n->next) {
                           auto one = path_json(static_cast<char*>(n->data));
                           if (one) list.push_back(std::move(*one));
                           else result = std::unexpected(one.error());
                         }
                         g_slist_free_full(names, g_free);
                         if (result) result = std::move(list);
                       } else if (char* name = gtk_file_chooser_get_filename(c)) {
                         result = path_json(name);
                         g_free(name);
                       }
                     }
                     p->respond(std::move(result));
                     delete p;
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void run_plugin_command(Runtime& rt, std::string_view plugin, std::string_view command,
                        const Json& args, Respond respond) {
  if (plugin == "dialog" && (command == "open" || command == "save"))
    return dialog_command(rt, command, args, std::move(respond));
  core::Result<Json> result = core::fail("plugin:" + std::string(plugin) + "|" +
                                         std::string(command) + " is not implemented");
  if (plugin == "window") result = window_command(rt, command, args);
  else if (plugin == "event") result = event_command(rt, command, args);
  else if (plugin == "app") result = app_command(rt, command);
  else if (plugin == "webview") result = webview_command(rt, command, args);
  else if (plugin == "opener") result = opener_command(command, args);
  respond(std::move(result));
}

}  // namespace shell
