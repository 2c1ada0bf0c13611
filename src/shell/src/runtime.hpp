#pragma once
// Main-thread state of the running shell, shared by the bridge and the plugin
// commands. Internal to the shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "context.hpp"
#include "core/executor.hpp"
#include "message_parts.hpp"
#include "page_queue.hpp"
#include "shell/shell.hpp"

namespace shell {

// The queue from any thread to the GTK main thread (page_queue.hpp): an idle
// source drains it, so tasks and the page's scripts run strictly in the order
// they were posted, events bounded and superseded ones replaced.
struct Shell::State : std::enable_shared_from_this<Shell::State> {
  PageQueue queue;
  std::mutex mutex;
  bool scheduled = false;         // guarded by mutex: a drain is pending
  WebKitWebView* view = nullptr;  // main thread only
  std::string origin;             // the page origin commands must come from
  MessageParts parts;             // main thread only: messages and replies in parts

  // Thread-safe. Dropped (not run) once the loop has ended.
  void post(std::function<void()> task);
  // An event's script for the page; a non-empty key supersedes the queued
  // event of the same key. Thread-safe.
  void post_event(std::string script, std::string_view key);
  void post_channel(std::string script);
  void close();

 private:
  void schedule();
  void drain();  // main thread
  void run_script(const std::string& script);
};

using Respond = std::function<void(core::Result<Json>)>;

struct Runtime {
  std::unique_ptr<AppContext> owner;
  const AppContext::Data* ctx = nullptr;
  CommandHandler handler;
  Hooks hooks;
  Options opts;
  std::shared_ptr<Shell::State> state;
  Shell* sink = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::string, std::set<std::int64_t>> listeners;  // event → listener ids of the page
  // Reads whole messages that came in parts (main thread creates it, once).
  std::unique_ptr<core::Executor> reader;

  bool page_is_local() const;
};

// The event the window's close request raises when the page listens for it.
inline constexpr std::string_view close_requested_event = "tessaro://close-requested";

// Runs one of the shell's own plugin commands (already checked against the
// grants). args: the argument value, or nullopt when the call carried raw bytes.
void run_plugin_command(Runtime& rt, std::string_view plugin, std::string_view command,
                        std::optional<Json> args, Respond respond);

// JSON text safe to embed in a script: ASCII only, invalid UTF-8 replaced.
std::string script_json(const Json& value);

}  // namespace shell
