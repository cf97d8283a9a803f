/*
 * Turns granted local files and folders into notes under the notes root. After the grant check the
 * extension picks the path: note text is size-checked, read as UTF-8, converted if it is HTML, and
 * saved under the writer lock, while a folder import also copies listed attachment types. The
 * folder and multi-file commands gather results and per-file errors in one ImportSummary, so a bad
 * file does not stop the rest; the single-note command fails as a whole.
 */
#include "commands/file_commands_import.h"

#include <algorithm>
#include <chrono>

#include "commands/file_commands_frame.h"
#include "commands/file_commands_resources.h"
#include "commands/note_paths.h"
#include "core/error.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/time.h"
#include "index/knowledge_metadata.h"
#include "library/library_metadata.h"
#include "library/note_repository.h"
#include "shell/command_args.h"
#include "shell/grants.h"
#include "shell/path_policy.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace file_frame;
using shell::CommandContext;
using shell::CommandEntry;
using shell::CommandMode;
using shell::required_arg;

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Lower-case extension without its dot: "Plan.MD" gives "md". A missing extension, or one that is
// not valid UTF-8, gives an empty string, which matches none of the type lists below.
std::string extension_of(const fs::path& p) {
  std::string ext = p.extension().native();
  if (ext.empty() || !text::is_valid_utf8(ext)) return "";
  return lower_ascii(ext.substr(1));
}

bool is_note_extension(const std::string& ext) {
  return ext == "md" || ext == "markdown" || ext == "txt" || ext == "htm" || ext == "html";
}

bool is_html(const std::string& ext) { return ext == "htm" || ext == "html"; }

bool is_importable_attachment(const fs::path& p) {
  static const std::vector<std::string> kTypes = {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "pdf",
                                                  "mp3", "wav", "m4a",  "ogg", "mp4",  "webm", "mov", "doc",
                                                  "docx", "xls", "xlsx", "ppt", "pptx", "csv", "json"};
  try {
    // The executable check comes first, and its throw becomes a plain no, so such a file is
    // counted as skipped and not as failed.
    refuse_executable_resource(p);
  } catch (const Error&) {
    return false;
  }
  const std::string ext = extension_of(p);
  return std::find(kTypes.begin(), kTypes.end(), ext) != kTypes.end();
}

// Names the folder walk never takes from a source: hidden entries, tool
// folders, and the program's own folders and side files.
bool excluded_from_import(const fs::path& entry) {
  const std::string name = entry.filename().string();
  const std::string lower = lower_ascii(name);
  if (name.starts_with(".") || lower == "__macosx" || lower == "node_modules") return true;
  if (name.starts_with("_quillora_")) return true;
  return library_metadata::is_sidecar_name(name);
}

std::string now_text() { return time::rfc3339_local(std::chrono::system_clock::now()); }

db::NoteListItem item_of(const note_repository::SavedNote& saved) {
  db::NoteListItem item{saved.id, saved.title, saved.file_path, now_text(), "", false, 0};
  item.updated_at = now_text();
  return item;
}

// The size is checked first, so an oversized file is refused without being loaded; exactly
// 16,777,216 bytes still passes. An Error from read_file is replaced with the UTF-8 message.
std::string read_limited(const fs::path& file, std::string_view too_big) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw Error(ec.message());
  if (size > kMaxImportBytes) throw Error(std::string(too_big));
  try {
    return read_file(file, "", true);
  } catch (const Error&) {
    throw Error("导入文件不是有效 UTF-8 文本");
  }
}

std::string stem_or(const fs::path& p, std::string_view fallback) {
  std::string stem = p.stem().native();
  return stem.empty() || !text::is_valid_utf8(stem) ? std::string(fallback) : stem;
}

// A relative path from a source, cleaned name by name.
fs::path normalize_import_rel_path(const fs::path& rel) {
  fs::path out;
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name == "." || name.empty()) continue;
    // ".." and rooted parts are refused, not resolved, which keeps the result below whatever root
    // it is joined to: "a/./b" gives the names a and b, while "../b" throws.
    if (name == ".." || part.has_root_directory() || part.has_root_name() || name == "/")
      throw Error("导入路径不安全");
    out /= sanitize_resource_stem(name);
  }
  if (out.empty()) throw Error("导入路径为空");
  return out;
}

// Maps a source path to its note path: "trip/day1.txt" asks for trip/day1.md under root.
// "trip/day1.html" would ask for the same name, so unique_resource_path settles the final one.
fs::path import_target_path(const fs::path& root, const fs::path& rel) {
  fs::path cleaned = root / normalize_import_rel_path(rel);
  cleaned.replace_extension(".md");
  if (!cleaned.has_parent_path()) throw Error("导入目标路径无效");
  if (!text::is_valid_utf8(cleaned.filename().native())) throw Error("导入目标文件名无效");
  return unique_resource_path(cleaned.parent_path(), cleaned.filename().native());
}

db::NoteListItem import_note_file(const fs::path& file, const fs::path& target, const fs::path& root,
                                  const db::DbState& db) {
  return import_text_note(file, read_limited(file, "单篇导入文本不能超过 16 MB"), target, root, db);
}

Json import_note(CommandContext& ctx, const Json& args) {
  const auto source_path = required_arg<std::string>(ctx, args, "sourcePath");
  const auto grant = required_arg<std::string>(ctx, args, "sourceGrant");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path source = path_policy::check_granted_path(*policy, source_path, grant);
  const std::string ext = extension_of(source);
  if (!is_note_extension(ext)) throw Error("仅支持 Markdown、TXT 和 HTML 文件");
  std::string content = read_limited(source, "单个导入文件不能超过 16 MB");
  if (is_html(ext)) content = html_to_markdown_import(content);
  const fs::path root = policy->notes_root();
  const std::string title = stem_or(source, "导入笔记");
  const fs::path target = unique_resource_path(root, sanitize_resource_stem(title) + ".md");
  // When the target's stem contains kShortMarker, the source's own title goes to
  // ensure_title_heading, so the content can carry a name that the file name may show only in
  // part.
  if (target.stem().string().find(portable_names::kShortMarker) != std::string::npos)
    content = note_repository::ensure_title_heading(title, content);
  WriterLock writer(*db);
  return Json(item_of(note_repository::save_note(writer.conn, target, content)));
}

// Keeps the source's layout with cleaned names. Unlike a note, an attachment gets no other name
// when its place is taken; it is counted as skipped.
void copy_attachment(const fs::path& file, const fs::path& rel, const fs::path& root, ImportSummary& summary) {
  const fs::path dest = root / normalize_import_rel_path(rel);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the destination also counts as
  // taken.
  if (fs::exists(fs::symlink_status(dest, ec))) {
    ++summary.skipped;
    return;
  }
  fs::create_directories(dest.parent_path(), ec);
  if (ec) throw Error("创建附件目录失败: " + ec.message());
  // With copy_options::none, a file that appears after the check above makes the copy fail instead
  // of being overwritten.
  fs::copy_file(file, dest, fs::copy_options::none, ec);
  if (ec) throw Error("复制附件失败: " + ec.message());
  ++summary.copied_attachments;
}

Json import_notes_from_directory(CommandContext& ctx, const Json& args) {
  const auto source_path = required_arg<std::string>(ctx, args, "sourcePath");
  const auto grant = required_arg<std::string>(ctx, args, "sourceGrant");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path folder = path_policy::ensure_selected_directory(source_path);
  path_policy::consume_grant(*policy, folder, grant, path_policy::GrantPurpose::ImportDirectory);
  const fs::path root = policy->notes_root();
  std::error_code ec;
  // Importing the library into itself would add notes to the very tree being walked, so the
  // resolved root is compared with the chosen folder.
  if (path_policy::same_path(fs::canonical(root, ec), folder))
    throw Error("不能把当前笔记库作为导入来源；请另选外部导出目录");

  ImportSummary summary;
  summary.source = path_to_text(folder);
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) summary.push_failure("目录扫描", ec.message());
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (excluded_from_import(path)) {
      // Skipping the entry alone would still let the walk go into an excluded folder.
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    // is_regular_file follows links, so the second test is what leaves linked files out. type_ec
    // is kept apart from ec so that one unreadable entry does not end the walk.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const fs::path rel = path.lexically_relative(folder);
    const std::string text = path_to_text(path);
    if (rel.empty()) {
      summary.push_failure(text, "无法生成相对路径");
      continue;
    }
    // An Error is recorded against this file and the walk goes on. scanned rises before the
    // import, so three notes of which one is too big give scanned 3, imported 2 and one failure.
    try {
      if (is_note_extension(extension_of(path))) {
        ++summary.scanned;
        summary.notes.push_back(import_note_file(path, import_target_path(root, rel), root, *db));
        ++summary.imported;
      } else if (is_importable_attachment(path)) {
        copy_attachment(path, rel, root, summary);
      } else {
        ++summary.skipped;
      }
    } catch (const Error& e) {
      summary.push_failure(text, e.what());
    }
  }
  if (ec) summary.push_failure("目录扫描", ec.message());
  return Json(summary);
}

Json import_notes_from_files(CommandContext& ctx, const Json& args) {
  const auto files = required_arg<std::vector<Json>>(ctx, args, "files");
  std::vector<std::pair<std::string, std::string>> granted;
  // The shape of the whole list is checked before anything is imported, so one malformed entry
  // refuses the call with nothing written.
  for (const auto& f : files) {
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("grant") ||
        !f["grant"].is_string())
      throw shell::ArgumentError(shell::invalid_args_text(ctx.name, "files", "invalid type: expected struct GrantedPath"));
    granted.emplace_back(f["path"].get<std::string>(), f["grant"].get<std::string>());
  }
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path root = policy->notes_root();
  ImportSummary summary;
  summary.source = "所选文件";
  for (const auto& [path, grant] : granted) {
    fs::path source;
    try {
      source = path_policy::check_granted_path(*policy, path, grant);
    } catch (const Error& e) {
      summary.push_failure(path, e.what());
      continue;
    }
    ++summary.scanned;
    const std::string text = path_to_text(source);
    try {
      if (!source.has_filename()) throw Error("导入文件名无效");
      // Only the file name is passed on, so files picked from different folders land directly in
      // the notes root.
      summary.notes.push_back(import_note_file(source, import_target_path(root, source.filename()), root, *db));
      ++summary.imported;
    } catch (const Error& e) {
      summary.push_failure(text, e.what());
    }
  }
  return Json(summary);
}

}  // namespace

// scanned counts note files only: copied attachments and skipped files come on top of it, and a
// failure such as a refused grant may have no scan behind it.
void to_json(Json& j, const ImportSummary& s) {
  OrderedJson failed = OrderedJson::array();
  for (const auto& f : s.failed) failed.push_back(OrderedJson{{"path", f.path}, {"reason", f.reason}});
  OrderedJson notes = OrderedJson::array();
  for (const auto& n : s.notes) notes.push_back(OrderedJson(Json(n)));
  j = OrderedJson{{"source", s.source},
                  {"scanned", s.scanned},
                  {"imported", s.imported},
                  {"skipped", s.skipped},
                  {"copiedAttachments", s.copied_attachments},
                  {"failed", failed},
                  {"notes", notes}};
}

// The order matters. Scripts, styles and frames go first together with their content, since
// stripping tags alone would leave that content as text. Headings, list items, breaks and block
// ends then become Markdown, and only after that are the remaining tags removed.
std::string html_to_markdown_import(std::string_view html) {
  // dot_all lets an element span several lines; the lazy .*? in the patterns stops at the first
  // closing tag, so two scripts do not swallow the text between them.
  const regex::Options o{.case_insensitive = true, .dot_all = true};
  std::string s(html);
  for (const char* dropped : {R"(<script\b[^>]*>.*?</script>)", R"(<style\b[^>]*>.*?</style>)",
                              R"(<iframe\b[^>]*>.*?</iframe>)"})
    s = regex::Regex(dropped, o).replace_all(s, "");
  for (int n = 1; n <= 6; ++n) {
    const std::string pattern = "<h" + std::to_string(n) + R"(\b[^>]*>(.*?)</h)" + std::to_string(n) + ">";
    s = regex::Regex(pattern, o).replace_all(s, "\n\n" + std::string(n, '#') + " $1\n\n");
  }
  s = regex::Regex(R"(<li\b[^>]*>(.*?)</li>)", o).replace_all(s, "\n- $1");
  s = regex::Regex(R"(<br\s*/?>)", o).replace_all(s, "\n");
  s = regex::Regex(R"(</(?:p|div|section|article|blockquote)>)", o).replace_all(s, "\n\n");
  s = regex::Regex(R"(<[^>]+>)", o).replace_all(s, "");
  // "&lt;" and "&gt;" stay encoded: decoded they could form live tags, and
  // Markdown shows them as the characters anyway.
  auto replace = [&s](std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so one pass decodes one level: "&amp;amp;"
    // becomes "&amp;", and "&amp;lt;" becomes "&lt;", which is still no bracket.
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
      s.replace(pos, from.size(), to);
  };
  replace("&nbsp;", " ");
  replace("&amp;", "&");
  replace("&quot;", "\"");
  std::string out;
  for (std::size_t pos = 0; pos <= s.size();) {
    std::size_t next = s.find('\n', pos);
    if (next == std::string::npos) next = s.size();
    std::string line = s.substr(pos, next - pos);
    const std::string trimmed = text::trim_white_space(line);
    // Cuts trailing white space but keeps the indent: in "  a  " the trimmed text starts at 2 and
    // is 1 long, so the first 3 characters stay.
    line = trimmed.empty() ? "" : line.substr(0, line.find(trimmed) + trimmed.size());
    if (!out.empty() || pos > 0) out += '\n';
    out += line;
    pos = next + 1;
  }
  return text::trim_white_space(out);
}

// Conversion and heading are finished before the writer lock is taken, which keeps the time it is
// held short. The same content then goes to the save, the metadata and the index state, so all
// three describe one text.
db::NoteListItem import_text_note(const fs::path& source, std::string content, const fs::path& target,
                                  const fs::path& root, const db::DbState& db) {
  const std::string ext = extension_of(source);
  if (!is_note_extension(ext)) throw Error("仅支持 Markdown、TXT、HTML 文件");
  if (is_html(ext)) content = html_to_markdown_import(content);
  if (target.stem().string().find(portable_names::kShortMarker) != std::string::npos)
    content = note_repository::ensure_title_heading(stem_or(source, "Untitled"), content);
  WriterLock writer(db);
  const auto saved = note_repository::save_note(writer.conn, target, content);
  // The note is already saved at this point, so a failed metadata update is dropped and does not
  // turn the import into a failure.
  try {
    index::update_knowledge_metadata(writer.conn, saved.id, saved.title, saved.file_path, content);
  } catch (const std::exception&) {
  }
  db::queries::record_index_state(writer.conn, root, saved.file_path, content);
  return item_of(saved);
}

std::vector<CommandEntry> file_import_commands() {
  return {
      {"import_note", CommandMode::Sync, import_note},
      {"import_notes_from_directory", CommandMode::Sync, import_notes_from_directory},
      {"import_notes_from_files", CommandMode::Sync, import_notes_from_files},
  };
}

}  // namespace quillora::commands
