// IndexFixture: a real notes folder "notes" and a real database file beside
// it in a TempDir, opened as a DbState (writer and reader cells), with helpers
// to write notes and read single values for assertions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "db/database.h"
#include "support/temp_dir.h"

namespace quillora::testing {

class IndexFixture : public ::testing::Test {
 protected:
  IndexFixture();

  const std::filesystem::path& root() const { return root_; }
  std::string root_text() const { return root_.string(); }
  void write(const std::string& rel, const std::string& bytes);
  // Sets the file's modification time to `seconds` after 1970 (plus `nanos`).
  void set_mtime(const std::string& rel, std::int64_t seconds, long nanos = 0);

  std::string text_of(const std::string& sql);
  std::int64_t int_of(const std::string& sql);
  void exec(const std::string& sql);

  TempDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<db::DbState> db_;
};

}  // namespace quillora::testing
