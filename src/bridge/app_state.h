// AppState: the managed states the desktop program owns for the life of the
// process, and what commands borrow from it.
//
// One AppState exists per process (tests make their own). Its members are the
// managed states in the order they are registered: those built at assembly
// come first, then those the setup step registers later (AppLock, PathPolicy),
// which start out empty and are published once through atomic pointers, so
// any thread may look at them at any time. A state a command needs that is not
// registered yet is a "missing state" and the command fails with that text.
// Nothing here is replaced as a whole after registration; states guard their
// own insides.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "bridge/native_dialog.h"

namespace quillora::db {
struct DbState;
}
namespace quillora::lock {
struct AppLock;
}
namespace quillora::path_policy {
class PathPolicy;
}
namespace quillora::commands {
struct SupportSettings;
}
namespace quillora::ai {
struct AiSettings;
}
namespace quillora::index {
struct IndexTaskState;
struct IndexWatcherState;
}
namespace quillora::ai::links {
class LinkState;
}
namespace quillora::document_import {
struct DocumentImportState;
}
namespace quillora::wechat {
struct WechatImportState;
}
namespace quillora::wechat::collection {
struct InboxSettings;
}

namespace quillora::sync::watcher_control {
struct SyncState;
}

namespace quillora::local_api {
struct LocalApiState;
}

namespace quillora::bridge {

class CommandTable;
struct CommandThreads;

// Sends a named event to the page. only_label empty: every web view;
// otherwise only the web view with that label. Callable from any thread;
// a failure to deliver is the transport's to ignore.
using EventSink = std::function<void(std::string_view event, const Json& payload,
                                     std::optional<std::string> only_label)>;

// The hidden-to-tray flag: set while the main window is parked in the tray.
struct TrayState {
  std::atomic<bool> hidden_to_tray{false};
};

inline constexpr std::string_view kStartupInitializing = "initializing";

// Outcome of database start-up as the page sees it. JSON keys in snake case;
// code and message are null when absent, never left out.
struct StartupStatus {
  bool ready = false;
  std::optional<std::string> code = std::string(kStartupInitializing);
  std::optional<std::string> message;
  std::string database_path;

  bool operator==(const StartupStatus&) const = default;
};
void to_json(Json& json, const StartupStatus& status);

// What the parts built on an AppState stop or drop when it goes (the PDF
// export's states, say). The AppState's destructor runs them once, last
// added first, after the command threads have stopped and while every state
// still lives. Any thread may add one.
class ShutdownHooks {
 public:
  void add(std::function<void()> hook);
  void run() noexcept;

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> hooks_;
};

// StartupStatus behind a mutex, replaced as a whole.
class StartupState {
 public:
  explicit StartupState(StartupStatus initial) : status_(std::move(initial)) {}
  StartupStatus get() const;
  void set(StartupStatus status);

 private:
  mutable std::mutex mutex_;
  StartupStatus status_;
};

struct AppState {
  AppState(std::filesystem::path data_dir, std::filesystem::path database_path);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_dir;
  const std::filesystem::path database_path;

  // Registered at assembly, in this order.
  TrayState tray;
  std::shared_ptr<db::DbState> db;
  StartupState startup;
  std::shared_ptr<index::IndexTaskState> index_tasks;
  std::shared_ptr<ai::links::LinkState> link_state;
  std::shared_ptr<index::IndexWatcherState> index_watcher;
  std::shared_ptr<document_import::DocumentImportState> document_imports;
  std::shared_ptr<wechat::WechatImportState> wechat_imports;
  // The one sync watcher (empty slot at start-up).
  std::shared_ptr<sync::watcher_control::SyncState> sync_state;

  // At most one local HTTP API server (local_api_server.h), stopped with the AppState.
  std::shared_ptr<local_api::LocalApiState> local_api;

  // Registered by the setup step; empty until then.
  std::atomic<std::shared_ptr<lock::AppLock>> app_lock;
  // The AppLock's own `locked` flag, published together with app_lock. The
  // command gate reads only this; null counts as locked.
  std::atomic<const std::atomic<bool>*> app_locked_flag{nullptr};
  std::atomic<std::shared_ptr<path_policy::PathPolicy>> policy;

  // Installed by the desktop side before the first command; tests install
  // their own. An empty sink drops events; an empty dialog refuses pickers.
  EventSink events;
  NativeDialog dialog;

  // The support site and the link opener; null: the built-in defaults.
  std::shared_ptr<const commands::SupportSettings> support_settings;
  // Limits and the default address of the AI client; null: the built-in defaults.
  std::shared_ptr<const ai::AiSettings> ai_settings;
  // Time-outs and trust of the collection-server client; null: the built-in defaults.
  std::shared_ptr<const wechat::collection::InboxSettings> wechat_inbox_settings;

  // The command table dispatch looks names up in; null: the program's
  // (shell/command_table.h).
  std::shared_ptr<const CommandTable> commands;

  ShutdownHooks at_shutdown;

  // Emits through `events` when a sink is installed.
  void emit(std::string_view event, const Json& payload,
            std::optional<std::string> only_label = std::nullopt) const;

  // The serial command thread and the worker pool (command_threads.h).
  // Declared last so they stop, after draining their queues, before any
  // state above goes away.
  std::shared_ptr<CommandThreads> threads;
};

// Publishes the AppLock state and its locked flag (setup step).
void register_app_lock(AppState& app, std::shared_ptr<lock::AppLock> lock,
                       const std::atomic<bool>& locked_flag);

}  // namespace quillora::bridge
