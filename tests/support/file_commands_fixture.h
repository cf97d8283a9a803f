// FileCommandsFixture: an AppState whose path policy trusts a real notes
// folder "notes" in a temporary folder and whose DbState holds a real SQLite
// writer and reader on "quillora.db" beside it; the gate is open. Helpers
// write and read files below the notes root and read single values.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "access/path_policy.h"
#include "core/json.h"
#include "bridge/app_state.h"
#include "bridge/command.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::testing {

class FileCommandsFixture : public ::testing::Test {
 protected:
  FileCommandsFixture();

  std::filesystem::path at(const std::string& rel) const { return notes / rel; }
  std::string path_of(const std::string& rel) const { return (notes / rel).string(); }
  void write(const std::string& rel, const std::string& bytes) const;
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  bridge::Reply call(const std::string& name, Json payload = Json::object());
  // The first column of the first row as text ("" without a row).
  std::string text_of(const std::string& sql);

  TempDir dir;
  std::filesystem::path base;
  std::filesystem::path notes;
  bridge::AppState app;
  GateFlag gate;
  std::shared_ptr<path_policy::PathPolicy> policy;
};

}  // namespace quillora::testing
