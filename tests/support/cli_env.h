// Fixtures for command-line tests: a fresh data folder and notes folder, set
// as QUILLORA_DATA_DIR / QUILLORA_NOTES_DIR for code in this process, and a
// runner that starts the real `quillora` binary with the same folders.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quillora::testing {

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

class CliEnv {
 public:
  // Sets QUILLORA_DATA_DIR, QUILLORA_NOTES_DIR and HOME for this process; the
  // previous values come back on destruction.
  CliEnv();
  ~CliEnv();
  CliEnv(const CliEnv&) = delete;
  CliEnv& operator=(const CliEnv&) = delete;

  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& notes() const { return notes_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  void write_note(const std::filesystem::path& rel, const std::string& text) const;
  std::string read(const std::filesystem::path& path) const;

  // Runs $QUILLORA_BINARY_DIR/bin/cli/quillora with args; extra entries
  // override the environment (an empty value unsets the variable).
  CliRun run(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extra = {}) const;

 private:
  TempDir dir_;
  std::filesystem::path data_;
  std::filesystem::path notes_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quillora::testing
