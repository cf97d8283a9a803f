// LibraryFixture: a DbFixture plus a real notes folder "notes" beside the
// database, with helpers to write and read files and to take snapshots of
// the folder tree and of the library's tables, so a failed operation can be
// checked to have left both exactly as they were.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/db_fixture.h"

namespace quillora::testing {

class LibraryFixture : public DbFixture {
 protected:
  LibraryFixture();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path at(const std::string& rel) const { return root_ / rel; }
  void write(const std::string& rel, const std::string& bytes);
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;

  // Every entry under the notes root: relative path -> bytes ("<dir>" for folders).
  std::map<std::string, std::string> files() const;
  // Rows of every table the library writes, as one text.
  std::string rows();
  // Makes every statement of `op` ("INSERT", "UPDATE", "DELETE") on `table` fail.
  void fail_on(const std::string& op, const std::string& table);
  // Saves a note through the library and returns its id.
  std::string save(const std::string& rel, const std::string& content);

  std::filesystem::path root_;
};

}  // namespace quillora::testing
