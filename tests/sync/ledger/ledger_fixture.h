// LedgerFixture: one device for ledger tests: a real database file behind a
// DbState, a notes folder that is the trusted root, and the RoundContext.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "db/database.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sync/engine/round_context.h"

namespace quillora::sync::ledger::test {

namespace fs = std::filesystem;

class Device {
 public:
  // made() creates the folder while dir_ is initialised, because both connections open a file
  // inside it right afterwards. The writer is opened before the reader.
  explicit Device(const fs::path& dir)
      : dir_(made(dir)),
        state_(std::make_shared<db::DbState>(db::DbState{
            std::make_shared<db::ConnectionCell>(db::open(dir / "quillora.db")),
            std::make_shared<db::ConnectionCell>(db::open_reader(dir / "quillora.db"))})) {
    fs::create_directories(root());
    conn().execute_batch("PRAGMA synchronous=OFF");
    trusted_ = root();
    ctx_.db = state_;
    // Captures this, so a Device must stay at its address: in a copy, notes_root would still read
    // the first object's trusted_. The value is read at each call, so set_trusted takes effect at
    // once.
    ctx_.notes_root = [this]() -> std::optional<fs::path> { return trusted_; };
  }
  fs::path root() const { return dir_ / "notes"; }
  db::Connection& conn() { return *state_->writer->connection; }
  const RoundContext& ctx() const { return ctx_; }
  RoundContext& ctx() { return ctx_; }
  // Changes only what notes_root reports; root() and the folder on disk stay. nullopt stands for
  // having no trusted root.
  void set_trusted(std::optional<fs::path> p) { trusted_ = std::move(p); }

  void write(const std::string& rel, const std::string& bytes) const {
    const fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string, so a test that cares about absence checks fs::exists
  // instead.
  std::string read(const std::string& rel) const {
    std::ifstream in(root() / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // No row and a NULL column give different marker texts, so a failed comparison shows which of
  // the two happened.
  std::string text_of(const std::string& sql) {
    SQLite::Statement st(conn().sqlite(), sql);
    if (!st.executeStep()) return "<no row>";
    return st.getColumn(0).isNull() ? "<null>" : st.getColumn(0).getString();
  }
  // Gives -1 when there is no row; a NULL column reads as 0.
  std::int64_t int_of(const std::string& sql) {
    SQLite::Statement st(conn().sqlite(), sql);
    if (!st.executeStep()) return -1;
    return st.getColumn(0).getInt64();
  }

 private:
  static fs::path made(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
  }
  // Must stay declared before state_, since members are initialised in this order and the database
  // needs the folder.
  fs::path dir_;
  std::shared_ptr<db::DbState> state_;
  std::optional<fs::path> trusted_;
  RoundContext ctx_;
};

class LedgerFixture : public ::testing::Test {
 protected:
  // Members are built in the order dir_, env_, dev_, so the variable is set before the device
  // opens its database, and the device is gone before the variable and the folder are.
  LedgerFixture() : env_("XDG_DATA_HOME", (dir_ / "xdg").string()), dev_(dir_ / "dev") {}
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  Device dev_;
};

}  // namespace quillora::sync::ledger::test
