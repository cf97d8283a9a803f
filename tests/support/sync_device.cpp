/*
 * Builds a complete device for sync tests on a real folder and database, then drives it by sync
 * rounds, bridge commands, direct file access and raw SQL. The AppState and the RoundContext share
 * one DbState and one path policy, so a command's writes are what the next round reads. Rounds and
 * commands both set XDG_DATA_HOME, which is process-wide, so those of two devices must not
 * overlap.
 */
#include "support/sync_device.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/connection.h"
#include "db/database.h"
#include "support/scoped_env.h"
#include "sync/engine/manifest_round.h"
#include "sync/local_operation.h"

namespace fs = std::filesystem;

namespace quillora::testing {

// The comma expression creates base first because canonical() fails on a missing path. base_ is
// declared first, so the other paths can build on it.
SyncDevice::SyncDevice(const fs::path& base)
    : base_((fs::create_directories(base), fs::canonical(base))),
      notes_(base_ / "notes"),
      xdg_(base_ / "xdg"),
      app_(base_ / "data", base_ / "data" / "quillora.db"),
      policy_(std::make_shared<path_policy::PathPolicy>(base_ / "data")) {
  fs::create_directories(notes_);
  fs::create_directories(base_ / "data");
  fs::create_directories(xdg_);
  // app_ now holds the address of gate_.locked, so both must stay where they are.
  gate_.install(app_);
  policy_->set_trusted_root(notes_);
  app_.policy.store(policy_);
  auto writer = db::open(app_.database_path);
  // SQLite stops waiting for the disk; a power cut could cost data, a process crash would not.
  writer->execute_batch("PRAGMA synchronous=OFF");
  auto reader = db::open_reader(app_.database_path);
  app_.db = std::make_shared<db::DbState>(db::DbState{std::make_shared<db::ConnectionCell>(std::move(writer)),
                                                      std::make_shared<db::ConnectionCell>(std::move(reader))});
  ctx_.db = app_.db;
  // Holds its own reference to the policy and asks it on each call, so a later change of root is
  // seen.
  ctx_.notes_root = [policy = policy_]() { return policy->trusted_root(); };
}

sync::SyncResult SyncDevice::round(const sync::remote::RemoteBackend& backend) {
  ScopedEnv env("XDG_DATA_HOME", xdg_.string());
  auto outcome = sync::local_operation::run_preemptible([&](sync::local_operation::RoundFrame& frame) {
    return sync::engine::run_manifest_round(frame, notes_, ctx_, backend);
  });
  if (!outcome) return sync::SyncResult::from_error(outcome.error());
  return std::move(*outcome);
}

void SyncDevice::write(const std::string& rel, const std::string& bytes) const {
  const fs::path p = notes_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::optional<std::string> SyncDevice::read(const std::string& rel) const {
  std::ifstream in(notes_ / rel, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool SyncDevice::exists(const std::string& rel) const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing; a failed lookup
  // gives false instead of throwing.
  return fs::exists(fs::symlink_status(notes_ / rel, ec));
}

bridge::Reply SyncDevice::call(const std::string& name, Json payload) {
  ScopedEnv env("XDG_DATA_HOME", xdg_.string());
  return invoke(app_, name, std::move(payload));
}

std::string SyncDevice::text_of(const std::string& sql) {
  std::lock_guard lock(app_.db->writer->mutex);
  SQLite::Statement stmt(app_.db->writer->connection->sqlite(), sql);
  if (!stmt.executeStep()) return "<none>";
  return stmt.getColumn(0).isNull() ? "<null>" : stmt.getColumn(0).getString();
}

std::int64_t SyncDevice::int_of(const std::string& sql) {
  std::lock_guard lock(app_.db->writer->mutex);
  SQLite::Statement stmt(app_.db->writer->connection->sqlite(), sql);
  // No row gives -1, while an SQL NULL reads as 0.
  if (!stmt.executeStep()) return -1;
  return stmt.getColumn(0).getInt64();
}

void SyncDevice::exec(const std::string& sql) {
  std::lock_guard lock(app_.db->writer->mutex);
  app_.db->writer->connection->execute_batch(sql);
}

}  // namespace quillora::testing
