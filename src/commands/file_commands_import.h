// Importing local Markdown, text and HTML files and folders as notes, and
// the HTML-to-Markdown conversion those imports use.
//
// Imported notes land under the notes root through the notes library's save.
// Every source is proven by a one-use grant. Note files hold at most
// kMaxImportBytes of valid UTF-8. A folder import keeps the layout, copies
// importable attachments that do not replace anything, and never takes the
// program's own files (internal folders, tag sidecars, side files) from the
// source. HTML conversion drops scripts, styles and frames and never decodes
// an entity into a tag bracket, so an import cannot plant markup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/queries.h"
#include "shell/command_table.h"

namespace quillora::db {
struct DbState;
}

namespace quillora::commands {

inline constexpr std::uintmax_t kMaxImportBytes = 16ull * 1024 * 1024;

struct ImportFailure {
  std::string path;
  std::string reason;
};

struct ImportSummary {
  std::string source;
  std::uint64_t scanned = 0;
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t copied_attachments = 0;
  std::vector<ImportFailure> failed;
  std::vector<db::NoteListItem> notes;

  void push_failure(std::string path, std::string reason) { failed.push_back({std::move(path), std::move(reason)}); }
};
void to_json(Json& j, const ImportSummary& s);

std::string html_to_markdown_import(std::string_view html);

// One note from imported text; `source` picks the format by its extension.
db::NoteListItem import_text_note(const std::filesystem::path& source, std::string content,
                                  const std::filesystem::path& target, const std::filesystem::path& root,
                                  const db::DbState& db);

std::vector<shell::CommandEntry> file_import_commands();

}  // namespace quillora::commands
