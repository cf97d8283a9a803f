// Fixtures for document import: a fake converter program (a shell script
// whose body the test picks) installed where converter_path looks for it,
// and a command fixture whose DocumentImportState uses a given converter
// folder and a private work root.
#pragma once

#include <filesystem>
#include <string>

#include "support/db_commands_fixture.h"

namespace quillora::testing {

// Writes <resource_dir>/document-converter/x86_64/QuilloraDocumentConverter
// as "#!/bin/sh" + body and makes it executable. The script sees the
// converter's arguments as $2 (input), $4 (output) and $6 (images folder).
void install_fake_converter(const std::filesystem::path& resource_dir, const std::string& body);

// The folder that holds the real converter's document-converter folder.
std::filesystem::path real_converter_resource_dir();

// A result.json text from its parts (assets and warnings as JSON arrays).
std::string result_json(const std::string& markdown, const std::string& assets = "[]",
                        const std::string& error = "null", const std::string& engine = "0.1.8",
                        int protocol = 1, const std::string& warnings = "[]");

// The whole file's bytes ("" when it cannot be read).
std::string read_bytes(const std::filesystem::path& path);

// A shell word that writes `text` (single-quoted, quotes escaped).
std::string shell_quote(const std::string& text);

class DocumentImportFixture : public DbCommandsFixture {
 protected:
  DocumentImportFixture();

  // Points the state at `resource_dir` for the converter.
  void use_converter(const std::filesystem::path& resource_dir);
  // A picked-file grant for an existing file, as the page would pass it.
  Json picked(const std::filesystem::path& file);
  std::string root_text() const { return root_.string(); }

  std::filesystem::path work_root;
  std::filesystem::path fake_dir;
};

}  // namespace quillora::testing
