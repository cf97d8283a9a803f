/*
 * Sets up a notes directory and a database file beside it, then lets tests write files, set their
 * times and run SQL. The SQL helpers use the writer connection and hold its mutex, so they take
 * turns with other code that locks it.
 */
#include "support/index_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

namespace quillora::testing {
namespace fs = std::filesystem;

IndexFixture::IndexFixture() {
  // canonical() needs an existing path, so it resolves dir_.path() before "notes" is added.
  root_ = fs::canonical(dir_.path()) / "notes";
  fs::create_directories(root_);
  const fs::path db_path = dir_.path() / "quillora.db";
  auto writer = db::open(db_path);
  writer->execute_batch("PRAGMA synchronous=OFF;");
  db_ = std::make_shared<db::DbState>(
      db::DbState{std::make_shared<db::ConnectionCell>(std::move(writer)),
                  std::make_shared<db::ConnectionCell>(db::open_reader(db_path))});
}

void IndexFixture::write(const std::string& rel, const std::string& bytes) {
  const fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

void IndexFixture::set_mtime(const std::string& rel, std::int64_t seconds, long nanos) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanos}, {static_cast<time_t>(seconds), nanos}};
  // A failed ASSERT_EQ returns from this helper only; the calling test runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, 0), 0);
}

std::string IndexFixture::text_of(const std::string& sql) {
  std::lock_guard lock(db_->writer->mutex);
  SQLite::Statement stmt(db_->writer->connection->sqlite(), sql);
  return stmt.executeStep() ? stmt.getColumn(0).getString() : "";
}

std::int64_t IndexFixture::int_of(const std::string& sql) {
  std::lock_guard lock(db_->writer->mutex);
  SQLite::Statement stmt(db_->writer->connection->sqlite(), sql);
  // No row gives -1, where text_of() gives an empty string.
  return stmt.executeStep() ? stmt.getColumn(0).getInt64() : -1;
}

void IndexFixture::exec(const std::string& sql) {
  std::lock_guard lock(db_->writer->mutex);
  db_->writer->connection->execute_batch(sql);
}

}  // namespace quillora::testing
