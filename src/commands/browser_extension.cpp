/*
 * Locates the browser extension's README among fixed candidate paths and has the file manager show
 * it, throwing when none exists.
 */
#include "commands/browser_extension.h"

#include <system_error>

#include "commands/file_commands_resources.h"
#include "core/error.h"
#include "index/document_converter_run.h"

namespace quillora::commands {

namespace fs = std::filesystem;

std::optional<fs::path> find_browser_extension_readme(const fs::path& program_dir, const fs::path& dev_dir) {
  std::vector<fs::path> candidates{program_dir / "resources" / "browser-extension" / "README.md",
                                   program_dir / "browser-extension" / "README.md"};
  // An empty dev_dir must be skipped: joined as it is, it would give a relative path looked up in
  // the working directory.
  if (!dev_dir.empty()) candidates.push_back(dev_dir / "browser-extension" / "README.md");
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With the error_code overload, a candidate that cannot be examined counts as missing and the
    // search goes on.
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

void reveal_browser_extension() {
  // No development folder is built in.
  const auto readme = find_browser_extension_readme(document_import::program_resource_dir(), {});
  if (!readme) throw Error(std::string(kBrowserExtensionUnavailable));
  reveal_path_in_explorer(*readme);
}

std::vector<bridge::CommandEntry> browser_extension_commands() {
  return {{"reveal_browser_extension", bridge::CommandMode::Sync,
           [](bridge::CommandContext&, const Json&) -> Json {
             reveal_browser_extension();
             return nullptr;
           }}};
}

}  // namespace quillora::commands
