// The credential folder of a test process. The store's folder is set once per
// process, so every test shares one folder; CredentialDirTest empties it before
// each test. Tests that need the folder unset run in a death-test child.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::testing {

// Sets the store's folder on first use and returns it.
const std::filesystem::path& credential_dir();

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view data);

class CredentialDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::filesystem::path file(std::string_view name) const { return credential_dir() / std::string(name); }
};

}  // namespace quillora::testing
