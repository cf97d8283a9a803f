// SyncDevice: one device of a sync test. It owns a folder with its notes
// folder ("notes"), its data folder ("data", with "quillora.db" opened as the
// real writer and reader) and its own XDG data home ("xdg", where the sync
// backups go), an AppState whose path policy trusts the notes folder and
// whose gate is open, and the RoundContext over them. XDG_DATA_HOME points at
// the device's folder only while one of its rounds runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "access/path_policy.h"
#include "core/json.h"
#include "bridge/app_state.h"
#include "support/shell_fixture.h"
#include "sync/engine/round_context.h"
#include "sync/remote.h"
#include "sync/sync_result.h"

namespace quillora::testing {

class SyncDevice {
 public:
  // base must exist; the device's folders are made below it.
  explicit SyncDevice(const std::filesystem::path& base);
  SyncDevice(const SyncDevice&) = delete;
  SyncDevice& operator=(const SyncDevice&) = delete;

  const std::filesystem::path& notes() const { return notes_; }
  std::filesystem::path backups() const { return xdg_ / "com.quillora.desktop" / "sync-backups"; }
  const std::filesystem::path& xdg() const { return xdg_; }
  const sync::RoundContext& ctx() const { return ctx_; }
  bridge::AppState& app() { return app_; }

  // One legacy round inside run_preemptible; an abandoned round gives
  // SyncResult::from_error with its text.
  sync::SyncResult round(const sync::remote::RemoteBackend& backend);

  void write(const std::string& rel, const std::string& bytes) const;
  std::optional<std::string> read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  // A command through the bridge (write_note, delete_note, ...).
  bridge::Reply call(const std::string& name, Json payload = Json::object());

  // The first column of the first row ("<none>" without a row, "<null>").
  std::string text_of(const std::string& sql);
  std::int64_t int_of(const std::string& sql);
  void exec(const std::string& sql);

 private:
  std::filesystem::path base_;
  std::filesystem::path notes_;
  std::filesystem::path xdg_;
  bridge::AppState app_;
  GateFlag gate_;
  std::shared_ptr<path_policy::PathPolicy> policy_;
  sync::RoundContext ctx_;
};

}  // namespace quillora::testing
