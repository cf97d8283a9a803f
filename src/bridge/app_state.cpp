/*
 * Builds the state shared by the whole process and takes it apart in a fixed order. Construction
 * creates the shared states and an "initializing" start-up status; the app lock is published
 * later. Destruction stops the command threads first, then the local API server, the index watcher
 * and the registered hooks, and releases the sync state last.
 */
#include "bridge/app_state.h"

#include "ai/links/link_state.h"
#include "index/document_import.h"
#include "index/index_watcher.h"
#include "sync/watcher_control.h"
#include "index/library_index_job.h"
#include "local_api/local_api_server.h"
#include "wechat/sessions.h"

#include "bridge/command_threads.h"
#include "core/log.h"
#include "core/path_text.h"

namespace quillora::bridge {

void to_json(Json& json, const StartupStatus& status) {
  json = Json::object();
  json["ready"] = status.ready;
  json["code"] = status.code ? Json(*status.code) : Json(nullptr);
  json["message"] = status.message ? Json(*status.message) : Json(nullptr);
  json["database_path"] = status.database_path;
}

void ShutdownHooks::add(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(std::move(hook));
}

// Swaps the list out under the lock and calls the hooks without it, so a hook may call add without
// deadlocking. Each hook runs at most once, as a second run finds only those added since.
void ShutdownHooks::run() noexcept {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    hooks.swap(hooks_);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    // Each hook has its own try block: one failure does not stop the rest, and an exception
    // leaving this noexcept function would end the process.
    try {
      (*it)();
    } catch (const std::exception& e) {
      log::get("quillora_lib::bridge::app_state")->warn("shutdown hook failed: {}", e.what());
    } catch (...) {
      log::get("quillora_lib::bridge::app_state")->warn("shutdown hook failed");
    }
  }
}

// Returns a copy made under the lock, so a caller never sees a half-replaced status.
StartupStatus StartupState::get() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void StartupState::set(StartupStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

// The start-up status reads the database_path member, not the moved-from parameter. This relies on
// database_path being declared before startup in the struct.
AppState::AppState(std::filesystem::path data_dir_in, std::filesystem::path database_path_in)
    : data_dir(std::move(data_dir_in)),
      database_path(std::move(database_path_in)),
      startup(StartupStatus{.ready = false,
                            .code = std::string(kStartupInitializing),
                            .message = std::nullopt,
                            .database_path = path_text::path_to_text(database_path)}),
      index_tasks(std::make_shared<index::IndexTaskState>()),
      link_state(std::make_shared<ai::links::LinkState>()),
      index_watcher(std::make_shared<index::IndexWatcherState>()),
      document_imports(std::make_shared<document_import::DocumentImportState>()),
      wechat_imports(std::make_shared<wechat::WechatImportState>()),
      sync_state(std::make_shared<sync::watcher_control::SyncState>()),
      local_api(std::make_shared<local_api::LocalApiState>()),
      threads(std::make_shared<CommandThreads>()) {}

AppState::~AppState() {
  // Stop and drain the command threads while every state is still alive. The
  // pointer stays set: a draining job may still reach the threads (and is
  // refused once they stop taking work); they go with the members.
  if (threads) threads->shutdown();
  local_api::stop_local_api_server(*local_api);
  // The watcher's thread may still be delivering; stop it while the rest lives.
  index::stop_index_watcher(*index_watcher);
  at_shutdown.run();
  // Drops only this reference; another holder of the shared pointer keeps the sync state alive.
  sync_state.reset();
}

void AppState::emit(std::string_view event, const Json& payload,
                    std::optional<std::string> only_label) const {
  if (events) events(event, payload, std::move(only_label));
}

void register_app_lock(AppState& app, std::shared_ptr<lock::AppLock> lock,
                       const std::atomic<bool>& locked_flag) {
  // The lock is stored before its flag, so a thread that sees the flag also finds the lock. Until
  // then the null flag counts as locked. Only the flag's address is kept, so the flag must outlive
  // its readers.
  app.app_lock.store(std::move(lock));
  app.app_locked_flag.store(&locked_flag);
}

}  // namespace quillora::bridge
