// DbFixture: a TempDir holding "quillora.db", opened as the writer with the
// full schema (db::open), then switched to synchronous=OFF for speed. Helpers
// add note rows and read single values for assertions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "db/connection.h"
#include "support/temp_dir.h"

namespace quillora::testing {

class DbFixture : public ::testing::Test {
 protected:
  DbFixture();

  db::Connection& conn() { return *writer_; }
  std::filesystem::path db_path() const { return dir_ / "quillora.db"; }
  const TempDir& dir() const { return dir_; }

  // Upserts a note (id, title, content, path) through the shared query.
  void add_note(const std::string& id, const std::string& title, const std::string& content,
                const std::string& path);
  void trash_note(const std::string& id);

  // The first column of the first row, as text / integer ("" / -1 without a row).
  std::string text_of(const std::string& sql);
  std::int64_t int_of(const std::string& sql);

  TempDir dir_;
  std::unique_ptr<db::Connection> writer_;
};

}  // namespace quillora::testing
