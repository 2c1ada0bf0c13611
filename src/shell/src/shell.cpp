#include "shell/shell.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "authority.hpp"
#include "context.hpp"
#include "core/executor.hpp"
#include "embedded.hpp"
#include "message.hpp"
#include "runtime.hpp"

namespace shell {

// ---------------------------------------------------------------- main-thread queue

// The part size for messages between the page's process and this one under
// the file-size limit now in force. Read at each use: the limit may be set on
// a running process.
static std::size_t page_part_size() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return part_size_for(std::numeric_limits<std::uint64_t>::max());
  return part_size_for(limit.rlim_cur);
}


void Shell::State::post(std::function<void()> task) {
  if (queue.push_task(std::move(task))) schedule();
}

void Shell::State::post_event(std::string script, std::string_view key) {
  if (queue.push_event(std::move(script), key)) {
    schedule();
    return;
  }
  core::log::warn_once("shell", "events for the page come faster than it takes them in: some were dropped");
}

void Shell::State::post_channel(std::string script) {
  if (queue.push_channel(std::move(script))) schedule();
}

void Shell::State::schedule() {
  {
    std::lock_guard lock(mutex);
    if (scheduled) return;
    scheduled = true;
  }
  // An idle source rather than g_main_context_invoke: from a thread without a
  // context of its own, invoke may acquire the main context and run the task
  // right there, off the main thread. An idle source always runs in the loop.
  auto* keep = new std::shared_ptr<State>(shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (**static_cast<std::shared_ptr<State>*>(data)).drain();
        return G_SOURCE_REMOVE;
      },
      keep, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

void Shell::State::drain() {
  // Cleared first: whatever is posted from here on schedules a new drain.
  {
    std::lock_guard lock(mutex);
    scheduled = false;
  }
  // A bounded share of the loop per turn, so the window and the page's own
  // commands keep theirs while a peer floods.
  constexpr int kItemsPerTurn = 256;
  for (int i = 0; i < kItemsPerTurn; ++i) {
    auto item = queue.take();
    if (!item) return;  // empty, or the page still runs what it has: its answer schedules the rest
    if (item->task) {
      item->task();
    } else {
      run_script(item->script);
    }
  }
  schedule();
}

void Shell::State::run_script(const std::string& script) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri || origin_of(uri) != origin) {  // never hand data to a foreign page
    queue.script_done(script.size());
    return;
  }
  // All parts go at once, in order, as whole scripts do: the page runs them
  // in the order given, so nothing handed over later overtakes them. The page
  // counts as running the script until its last part has run.
  struct Running {
    std::shared_ptr<State> state;
    std::size_t bytes;
    std::size_t left;
  };
  const std::vector<std::string> pieces = script.size() > kSmallestPart
                                              ? page_call_parts(script, page_part_size())
                                              : std::vector<std::string>{script};
  auto* running = new Running{shared_from_this(), script.size(), pieces.size()};
  for (const auto& part : pieces) {
    webkit_web_view_evaluate_javascript(
        view, part.c_str(), static_cast<gssize>(part.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* ran = static_cast<Running*>(data);
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
            g_object_unref(value);
          if (--ran->left > 0) return;
          std::unique_ptr<Running> done(ran);
          done->state->queue.script_done(done->bytes);
          done->state->schedule();
        },
        running);
  }
}

void Shell::State::close() { queue.close(); }

std::string script_json(const Json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

Shell::Shell(std::shared_ptr<State> state) : state_(std::move(state)) {}

namespace {
std::string event_script(std::string_view event, const Json& payload) {
  return page_call("emit", script_json(Json(std::string(event))) + "," + script_json(payload));
}
}  // namespace

void Shell::emit(std::string_view event, const Json& payload) {
  // Serialised here so the caller's payload need not outlive the call.
  state_->post_event(event_script(event, payload), {});
}

void Shell::emit_latest(std::string_view event, std::string_view key, const Json& payload) {
  state_->post_event(event_script(event, payload), key);
}

void Shell::channel_send(std::uint32_t channel_id, std::uint64_t index, const Json& value) {
  state_->post_channel(
      page_call("channel", std::to_string(channel_id) + "," + std::to_string(index) + "," + script_json(value)));
}

bool Runtime::page_is_local() const {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && origin_of(uri) == state->origin;
}

namespace {

Runtime* g_runtime = nullptr;  // main thread only; the one running shell

// ---------------------------------------------------------------- asset scheme

void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason,
                        const std::string& body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (origin_of(uri ? uri : "") != app_origin()) {
    finish_with_status(request, 404, "Not Found", "not found");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  char* unescaped = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
  std::string path = unescaped ? unescaped : "";
  g_free(unescaped);
  if (path.empty() || path == "/") path = "/index.html";
  // Paths not in the table are answered 404: the interface routes nothing by
  // path, so a miss is a broken reference that should show up as one.
  auto bytes = rt->ctx->assets.read(path);
  if (!bytes) {
    finish_with_status(request, 404, "Not Found", "not found: " + path);
    return;
  }
  auto* owned = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); },
                                              owned);
  gsize size = g_bytes_get_size(gbytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  std::string mime(mime_type_for(path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              rt->ctx->assets.policy_for(path).c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// ---------------------------------------------------------------- command bridge

// One pending reply to the page. Answered once; an answer that never comes
// (the handler dropped its callback) still settles the page's promise.
class Reply {
 public:
  static constexpr std::size_t kLongestErrorText = 4096;

  Reply(std::shared_ptr<Shell::State> state, WebKitScriptMessageReply* reply, JSCContext* js)
      : state_(std::move(state)),
        reply_(webkit_script_message_reply_ref(reply)),
        js_(JSC_CONTEXT(g_object_ref(js))) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (!answered_) answer_text(R"({"err":"the command ended without an answer"})", true);
  }

  void answer(core::Result<Json> result) {
    Json wrapped = Json::object();
    if (result)
      wrapped["ok"] = std::move(*result);
    else  // a refusal is read by a person: whatever it quotes, the start is enough
      wrapped["err"] = core::json::excerpt(result.error(), kLongestErrorText);
    answer_text(script_json(wrapped), true);
  }

  // A part of a reply held in parts, as it is: already cut to size.
  void answer_part(std::string text) { answer_text(std::move(text), false); }

 private:
  void answer_text(std::string text, bool whole) {
    if (answered_.exchange(true)) return;
    auto* reply = reply_;
    auto* js = js_;
    // The WebKit objects are released on the main thread; if the loop has
    // already ended, they are left to the process exit.
    state_->post([state = state_, reply, js, text = std::move(text), whole]() mutable {
      if (whole) {
        state->parts.set_part_size(page_part_size());
        text = state->parts.reply(std::move(text));
      }
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

  std::shared_ptr<Shell::State> state_;
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::atomic<bool> answered_{false};
};

Respond make_respond(std::shared_ptr<Reply> reply) {
  return [reply = std::move(reply)](core::Result<Json> result) { reply->answer(std::move(result)); };
}

void handle_parsed(Runtime& rt, core::Result<CommandMessage> parsed, std::shared_ptr<Reply> reply,
                   bool from_parts);

// A whole message that came in parts is read on a thread of its own, off the
// main loop: a large one takes a while, and the loop answers the page's other
// commands meanwhile. Its command then runs on the loop as any other.
void read_in_background(Runtime& rt, std::string text, std::shared_ptr<Reply> reply) {
  if (!rt.reader) rt.reader = std::make_unique<core::Executor>("tessaro-read", core::process_clock());
  rt.reader->post([rt = &rt, text = std::move(text), reply = std::move(reply)]() mutable {
    const std::size_t size = text.size();
    auto parsed = parse_command_message(text);
    std::string().swap(text);
    rt->state->post([rt, size, parsed = std::move(parsed), reply = std::move(reply)]() mutable {
      rt->state->parts.done_reading(size);
      handle_parsed(*rt, std::move(parsed), std::move(reply), true);
    });
  });
}

// The bridge's own messages that carry a command message or its reply in
// parts (message_parts.hpp). They are transport, not commands: no grant
// admits them and the command table never sees them.
void handle_bridge_message(Runtime& rt, std::string_view command, std::optional<Json> args,
                           std::shared_ptr<Reply> reply) {
  rt.state->parts.set_part_size(page_part_size());
  auto outcome = bridge_message(rt.state->parts, command, std::move(args));
  if (outcome.whole) return read_in_background(rt, std::move(*outcome.whole), std::move(reply));
  if (outcome.reply_part) return reply->answer_part(std::move(*outcome.reply_part));
  reply->answer(std::move(outcome.answer));
}

// One command message from the page, read. from_parts: it came together from
// parts, so it may not be a part itself (each would nest another).
void handle_parsed(Runtime& rt, core::Result<CommandMessage> parsed, std::shared_ptr<Reply> reply,
                   bool from_parts) {
  auto respond = make_respond(reply);
  if (!parsed) return respond(core::fail(std::move(parsed.error())));
  std::string name = std::move(parsed->name);
  std::optional<Json> args = std::move(parsed->args);

  // Test hook: under automation a WebDriver test raises the same close request
  // a window manager would; WebDriver itself has no way to ask for it.
  if (rt.opts.automation && name == "automation_request_close") {
    respond(Json(nullptr));
    g_idle_add(
        [](gpointer window) -> gboolean {
          gtk_window_close(GTK_WINDOW(window));
          return G_SOURCE_REMOVE;
        },
        rt.window);
    return;
  }

  std::string_view plugin, command;
  if (split_plugin_command(name, plugin, command)) {
    if (plugin == "bridge") {
      if (from_parts) return respond(core::fail(core::json::excerpt(name) + " not allowed"));
      return handle_bridge_message(rt, command, std::move(args), std::move(reply));
    }
    auto allowed = check_plugin_command(plugin, command, {rt.ctx->window.label, true});
    if (!allowed) return respond(core::fail(allowed.error()));
    return run_plugin_command(rt, plugin, command, std::move(args), std::move(respond));
  }
  if (name.starts_with("plugin:")) return respond(core::fail(core::json::excerpt(name) + " not allowed"));

  // The handler answers every failure of a known command itself.
  const std::string unknown = core::json::excerpt(name);
  const bool known = rt.handler && rt.handler(std::move(name), std::move(args), respond);
  if (!known) respond(core::fail("Command " + unknown + " not found"));
}

// The length of a string value as the page counts it (UTF-16 code units),
// without copying it out.
std::size_t page_string_length(JSCValue* value) {
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const double units = length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0.0;
  if (length != nullptr) g_object_unref(length);
  return units > 0.0 ? static_cast<std::size_t>(units) : 0;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* js_reply, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  auto reply = std::make_shared<Reply>(rt->state, js_reply, jsc_value_get_context(value));

  // Decided at the moment of the call: the window's current page must be the
  // application's own. Anything else is answered and nothing runs.
  if (!rt->page_is_local()) {
    reply->answer(core::fail("commands are accepted only from the application's own page"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    reply->answer(core::fail("invalid command message"));
    return TRUE;
  }
  // Copying out and reading a message this long would hold the loop; the
  // page's bridge never sends one (it sends it in parts).
  if (page_string_length(value) > kLongestWholeMessage) {
    reply->answer(core::fail("command message too large"));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  const std::string message(text ? text : "");
  g_free(text);
  handle_parsed(*rt, parse_command_message(message), std::move(reply), false);
  return TRUE;
}

// ---------------------------------------------------------------- ending on a signal

void end_on_signal(Runtime* rt) {
  if (rt->window) gtk_widget_destroy(rt->window);  // the destroy handler ends the loop
}

// GLib watches SIGHUP, SIGINT and SIGTERM but not SIGQUIT: its handler writes
// a byte to a pipe the loop watches (the one thing a handler may safely do).
int quit_pipe_write = -1;

void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(quit_pipe_write, &byte, 1);
  errno = saved;
}

void watch_quit_signal(Runtime* rt) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "tessaro: SIGQUIT is not watched: %s\n", std::strerror(errno));
    return;
  }
  quit_pipe_write = ends[1];
  g_unix_fd_add(
      ends[0], G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        char bytes[16];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        end_on_signal(static_cast<Runtime*>(data));
        return G_SOURCE_CONTINUE;
      },
      rt);
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGQUIT, &action, nullptr);
}

// ---------------------------------------------------------------- window and web view

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  auto it = rt->listeners.find(std::string(close_requested_event));
  if (it == rt->listeners.end() || it->second.empty() || !rt->page_is_local()) return FALSE;
  // The page decides: it saves, then destroys the window, or keeps it open.
  rt->sink->emit(close_requested_event, nullptr);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {  // a new document listens anew and fetches nothing held
    rt->listeners.clear();
    rt->state->parts.clear();
  }
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  rt->listeners.clear();
  rt->state->parts.clear();
  std::fprintf(stderr, "tessaro: the web process ended (%s)\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit");
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The window only ever shows the application's own page; external links go
  // through the program's open command, never through navigation.
  if (!uri || origin_of(uri) != rt->state->origin) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Runtime*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(rt->ctx->identity.product_name).c_str());
  webkit_application_info_set_version(info, rt->ctx->package.version.major,
                                      rt->ctx->package.version.minor,
                                      rt->ctx->package.version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), rt);
}

// Software rendering paths that work under Xvfb and in containers without a
// GPU; a value the user set is kept.
void prepare_environment() {
  struct stat st{};
  bool has_render_node = stat("/dev/dri/renderD128", &st) == 0;
  if (!has_render_node) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  }
  // The accessibility bus is not there in headless runs; without this GTK
  // waits for it and warns.
  setenv("NO_AT_BRIDGE", "1", 0);
}

void disable_background_throttling(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    std::string_view id = webkit_feature_get_identifier(f);
    if (id == "HiddenPageDOMTimerThrottling" || id == "HiddenPageCSSAnimationSuspension" ||
        id == "PageVisibilityBasedProcessSuppression")
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

void set_window_icon(GtkWindow* window) {
  const auto& rgba = config::window_icon_rgba();
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config::icon_size,
                                              config::icon_size, config::icon_size * 4);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

std::string data_directory(const AppContext::Data& ctx, const char* base) {
  return std::string(base) + "/" + std::string(ctx.identity.identifier);
}

// The page's local storage holds the repertoire and the cloud session's
// token: only the owner may enter the folder, also when an older version
// created it more open.
void make_private_directory(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) return;  // WebKit reports what it cannot create
  chmod(path.c_str(), 0700);
}

}  // namespace

int run(std::unique_ptr<AppContext> ctx, CommandHandler handler, Hooks hooks, Options opts,
        std::function<void(core::EventSink&)> sink_ready) {
  if (!ctx || !ctx->data) {
    std::fprintf(stderr, "tessaro: no application context\n");
    return 1;
  }
  prepare_environment();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "tessaro: cannot open a display (is DISPLAY set? without a desktop, start the "
                 "program under xvfb-run)\n");
    return 1;
  }
  std::string prgname(ctx->data->package.crate_name);
  g_set_prgname(prgname.c_str());
  g_set_application_name(std::string(ctx->data->identity.product_name).c_str());

  auto* rt = new Runtime{};  // lives until the process ends: threads may still reach it
  rt->owner = std::move(ctx);
  rt->ctx = rt->owner->data.get();
  rt->handler = std::move(handler);
  rt->hooks = std::move(hooks);
  rt->opts = opts;
  rt->state = std::make_shared<Shell::State>();
  rt->state->origin = app_origin();
  // Never deleted: the program may keep the sink and emit from its threads
  // until the process ends; after the loop the state drops what it is given.
  rt->sink = new Shell(rt->state);
  g_runtime = rt;
  const auto& wc = rt->ctx->window;

  // SIGTERM, SIGINT, SIGHUP (the terminal went away) and SIGQUIT end the loop
  // the way the last window closing does, so the exit hook runs and this
  // run's decoded-audio cache files go with it. The handlers only wake the
  // loop; the work is done here, on the main thread.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          end_on_signal(static_cast<Runtime*>(data));
          return G_SOURCE_CONTINUE;
        },
        rt);
  }
  watch_quit_signal(rt);

  if (wc.dark_theme)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  // Persistent storage: the repertoire lives in the page's local storage.
  std::string data_dir = data_directory(*rt->ctx, g_get_user_data_dir());
  std::string cache_dir = data_directory(*rt->ctx, g_get_user_cache_dir());
  make_private_directory(data_dir);
  make_private_directory(cache_dir);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string scheme(config::asset_scheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_asset, rt, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (opts.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), rt);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& script : embedded::injected_scripts()) {
    std::string source(script.source);
    WebKitUserScript* user_script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  g_signal_connect(content, "script-message-with-reply-received::tessaro",
                   G_CALLBACK(on_script_message), rt);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tessaro",
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
#ifdef TESSARO_DEV_SERVER
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  disable_background_throttling(settings);

  rt->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
      "settings", settings, "is-controlled-by-automation", opts.automation ? TRUE : FALSE,
      nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  rt->state->view = rt->view;
  GdkRGBA dark{0.086, 0.094, 0.114, 1.0};  // no white flash before the page paints
  webkit_web_view_set_background_color(rt->view, &dark);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rt->window = window;
  gtk_window_set_title(GTK_WINDOW(window), std::string(wc.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), wc.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), wc.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), wc.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), wc.focus);
  if (wc.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (wc.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  set_window_icon(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(rt->view));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), rt);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* r = static_cast<Runtime*>(data);
                     r->state->view = nullptr;
                     r->view = nullptr;
                     r->window = nullptr;
                     gtk_main_quit();
                   }),
                   rt);
  g_signal_connect(rt->view, "load-changed", G_CALLBACK(on_load_changed), rt);
  g_signal_connect(rt->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), rt);
  g_signal_connect(rt->view, "decide-policy", G_CALLBACK(on_decide_policy), rt);
  // Ending an automation session closes its browsing context: the program ends with it.
  g_signal_connect(rt->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* r = static_cast<Runtime*>(data);
                     if (r->window) gtk_widget_destroy(r->window);
                   }),
                   rt);

  if (sink_ready) sink_ready(*rt->sink);
  if (rt->hooks.setup) {
    auto ok = rt->hooks.setup();
    if (!ok) {
      std::fprintf(stderr, "error while running tessaro application: setup failed: %s\n",
                   ok.error().c_str());
      rt->state->close();
      return 1;
    }
  }

  std::string url = start_url(*rt->ctx);
  webkit_web_view_load_uri(rt->view, url.c_str());
  if (wc.visible) gtk_widget_show_all(window);

  gtk_main();

  rt->state->close();
  if (rt->hooks.on_exit) rt->hooks.on_exit();
  g_object_unref(web_context);
  return 0;
}

}  // namespace shell
