// RoundFixture: what a sync round stands on, for the engine's tests: a real
// database file in a temporary folder behind a DbState, a notes folder, a
// desktop data folder for sync backups (XDG_DATA_HOME points into the
// temporary folder) and the RoundContext over them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/error.h"
#include "db/database.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sync/engine/round_context.h"
#include "sync/round_progress.h"

namespace quillora::sync::engine::test {

namespace fs = std::filesystem;

// Tests change trusted_root_ or ctx_ to steer a round and read the outcome back through conn(),
// the same writer connection that the DbState holds.
class RoundFixture : public ::testing::Test {
 protected:
  RoundFixture()
      : env_("XDG_DATA_HOME", (dir_ / "xdg").string()),
        state_(std::make_shared<db::DbState>(db::DbState{
            std::make_shared<db::ConnectionCell>(db::open(dir_ / "quillora.db")),
            std::make_shared<db::ConnectionCell>(db::open_reader(dir_ / "quillora.db"))})) {
    fs::create_directories(root());
    // Gives up syncing to disk for speed; these databases need not survive a power cut.
    conn().execute_batch("PRAGMA synchronous=OFF");
    conn().execute_batch(std::string(kCreateRoundProgressTableSql));
    ctx_.db = state_;
    // Looks at trusted_root_ on each call, so a test can reset it later and the next round sees no
    // root.
    ctx_.notes_root = [this]() -> std::optional<fs::path> { return trusted_root_; };
    trusted_root_ = root();
  }

  fs::path root() const { return dir_ / "notes"; }
  fs::path backups() const { return dir_ / "xdg" / "com.quillora.desktop" / "sync-backups"; }
  db::Connection& conn() { return *state_->writer->connection; }
  const RoundContext& ctx() const { return ctx_; }

  void write(const std::string& rel, const std::string& bytes) {
    const fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // write returns.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Keeps a missing row and a NULL apart by two sentinels, and reads the first column of the first
  // row only.
  std::string text_of(const std::string& sql) {
    SQLite::Statement stmt(conn().sqlite(), sql);
    if (!stmt.executeStep()) return "<no row>";
    return stmt.getColumn(0).isNull() ? "<null>" : stmt.getColumn(0).getString();
  }
  // Returns -1 without a row, which no COUNT(*) can give. A NULL is not told from 0.
  std::int64_t int_of(const std::string& sql) {
    SQLite::Statement stmt(conn().sqlite(), sql);
    if (!stmt.executeStep()) return -1;
    return stmt.getColumn(0).getInt64();
  }
  template <class F>
  static std::string error_of(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }

  // Stays first: the environment value and both database files lie inside this folder, and members
  // are destroyed in reverse order, so the others go before it.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<db::DbState> state_;
  std::optional<fs::path> trusted_root_;
  RoundContext ctx_;
};

}  // namespace quillora::sync::engine::test
