/*
 * Lists the clipped web pages among the untrashed notes, most recently updated first. Each row is
 * tested against the folder, then for signs of being a clip, and only then turned into a
 * ClipListing. Details come from the web_clip object in the row's metadata where it has them; for
 * several fields the quoted header lines in the note text fill the gaps. clip_compare_path gives
 * the folder and the rows one comparable form.
 */
#include "clip/clip_listing.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <filesystem>

#include "clip/page_content.h"
#include "clip/pipeline.h"
#include "clip/site_rules.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/text.h"

namespace quillora::clip {
namespace {

// The columns are unpacked by position further down, so their order here must match the names
// there. COALESCE turns nulls into empty text, or into an empty object for the metadata.
constexpr std::string_view kListSql =
    "SELECT id, title, file_path, COALESCE(created_at, ''), COALESCE(updated_at, ''), COALESCE(content, ''), "
    "COALESCE(metadata, '{}')\n             FROM notes WHERE is_trashed = FALSE ORDER BY updated_at DESC";

std::optional<std::string> member_text(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const auto it = object->find(std::string(key));
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool within_folder(const std::string& folder_form, const std::string& file_path) {
  // An empty folder form sets no limit. Otherwise the character after the prefix must be a slash,
  // so the folder "/n" takes "/n/a.md" but not "/nb/a.md".
  if (folder_form.empty()) return true;
  const std::string row_form = clip_compare_path(file_path);
  return row_form == folder_form ||
         (row_form.size() > folder_form.size() && row_form.compare(0, folder_form.size(), folder_form) == 0 &&
          row_form[folder_form.size()] == '/');
}

}  // namespace

std::vector<ClipListing> list_clip_notes(db::Connection& conn, std::string_view notes_dir) {
  const std::string folder_form = clip_compare_path(notes_dir);
  std::optional<db::CachedStatement> stmt;
  try {
    stmt.emplace(conn.prepare_cached(std::string(kListSql)));
  } catch (const SQLite::Exception& e) {
    throw Error("读取网页采集记录失败: " + error_text::sqlite(e));
  } catch (const std::exception& e) {
    throw Error(std::string("读取网页采集记录失败: ") + e.what());
  }
  std::vector<ClipListing> out;
  try {
    while ((*stmt)->executeStep()) {
      std::array<std::string, 7> col;
      for (int i = 0; i < 7; ++i) col[static_cast<std::size_t>(i)] = db::column_text(**stmt, i);
      const auto& [id, title, file_path, created_at, updated_at, content, metadata_text] = col;
      if (!within_folder(folder_form, file_path)) continue;
      // Metadata that cannot be parsed counts as an empty object, so the row can still qualify by
      // its path or its text. web_clip points into this value, which must therefore live until the
      // item is filled.
      Json metadata = parse_page_json(metadata_text).value_or(Json::object());
      const Json* web_clip = nullptr;
      if (metadata.is_object()) {
        const auto it = metadata.find("web_clip");
        if (it != metadata.end()) web_clip = &*it;
      }
      std::string lowered_path = file_path;
      for (char& c : lowered_path) {
        if (c == '\\') c = '/';
      }
      lowered_path = text::to_lower_full(lowered_path);
      // One sign is enough. The mere presence of web_clip counts, whatever its type, and the
      // folder name must stand between two slashes, so a file of that name does not match.
      const bool is_clip = web_clip != nullptr || lowered_path.find("/网页采集/") != std::string::npos ||
                           content.find(kClipMarker) != std::string::npos;
      if (!is_clip) continue;
      const auto stored = [&](std::string_view key) { return member_text(web_clip, key); };
      const auto cut = [&](std::string_view key) { return truncate_chars(stored(key), kListFieldChars); };
      const auto header = [&](std::string_view key) { return clip_header_value(content, key); };
      ClipListing item;
      item.id = id;
      item.title = title;
      item.file_path = path_text::path_to_text(std::filesystem::path(file_path));
      item.created_at = created_at;
      item.updated_at = updated_at;
      // The order is metadata, then header line, then a default. A stored empty string counts as
      // present and stops the search; only a missing or non-string member lets the header line be
      // tried.
      item.source_url = stored("source_url").or_else([&] { return header("来源"); }).value_or("");
      item.clipped_at = stored("clipped_at").or_else([&] { return header("采集时间"); }).value_or(updated_at);
      item.capture_mode = stored("capture_mode").or_else([&] { return header("采集方式"); }).value_or("article");
      item.author = cut("author").or_else([&] { return header("作者"); });
      item.published_at = cut("published_at").or_else([&] { return header("发布时间"); });
      item.description = cut("description");
      item.site_name = cut("site_name");
      out.push_back(std::move(item));
    }
  } catch (const SQLite::Exception& e) {
    throw Error(error_text::sqlite(e));
  }
  return out;
}

// The "\\?\" prefix is matched with backslashes, so it has to go before they are turned into
// slashes: "\\?\C:\Notes\" becomes "C:/Notes". Letter case is kept, and "/" alone becomes empty.
std::string clip_compare_path(std::string_view path) {
  std::string s = text::trim_white_space(path);
  while (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> clip_header_value(std::string_view note_text, std::string_view key) {
  const std::string prefix = "> " + std::string(key) + ":";
  std::size_t pos = 0;
  while (pos <= note_text.size()) {
    const auto nl = note_text.find('\n', pos);
    const std::string line = text::trim_white_space(
        note_text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // After the last line the position is set one past the end, which ends the loop; a 5-byte text
    // without a line end sets it to 6.
    pos = nl == std::string_view::npos ? note_text.size() + 1 : nl + 1;
    if (line.rfind(prefix, 0) != 0) continue;
    // When truncate_chars gives none for this line, the search goes on to a later line with the
    // same key.
    if (auto v = truncate_chars(line.substr(prefix.size()), kListFieldChars)) return v;
  }
  return std::nullopt;
}

}  // namespace quillora::clip
