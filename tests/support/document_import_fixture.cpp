#include "support/document_import_fixture.h"

#include <cstdlib>
#include <fstream>

#include "access/grants.h"
#include "access/path_policy.h"
#include "index/document_import.h"

namespace quillora::testing {

namespace fs = std::filesystem;

void install_fake_converter(const fs::path& resource_dir, const std::string& body) {
  const fs::path folder = resource_dir / "document-converter" / "x86_64";
  fs::create_directories(folder);
  const fs::path program = folder / "QuilloraDocumentConverter";
  const fs::path temp = folder / "QuilloraDocumentConverter.tmp";
  {
    // The inner block closes the stream, so the whole script is in the file before it is renamed
    // to the program's name.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  // The execute bit is set under the temporary name, so the program never appears without it.
  fs::permissions(temp, fs::perms::owner_all);
  // A fresh file each time: a running copy of an older script is never written to.
  fs::rename(temp, program);
}

fs::path real_converter_resource_dir() {
  const char* dir = std::getenv("QUILLORA_BINARY_DIR");
  return fs::path(dir == nullptr ? "." : dir) / "bin";
}

std::string result_json(const std::string& markdown, const std::string& assets, const std::string& error,
                        const std::string& engine, int protocol, const std::string& warnings) {
  Json j = Json::object();
  j["engineVersion"] = engine;
  j["protocolVersion"] = protocol;
  // The error text must itself be JSON: a string needs its own double quotes inside the argument,
  // and a bare word makes parse throw.
  j["error"] = Json::parse(error);
  j["assets"] = Json::parse(assets);
  j["markdown"] = markdown;
  j["warnings"] = Json::parse(warnings);
  return j.dump();
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote is added and the word reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

DocumentImportFixture::DocumentImportFixture() : work_root(dir_ / "work"), fake_dir(dir_ / "fake") {
  app.document_imports->settings.work_root = work_root;
  use_converter(fake_dir);
}

void DocumentImportFixture::use_converter(const fs::path& resource_dir) {
  app.document_imports->settings.resource_dir = resource_dir;
}

Json DocumentImportFixture::picked(const fs::path& file) {
  Json j;
  to_json(j, path_policy::grant_picked_file(*app.policy.load(), file));
  return j;
}

}  // namespace quillora::testing
