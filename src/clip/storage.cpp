/*
 * Works out where a clip note goes, keeps that place under the notes folder, and writes the note's
 * content and metadata. resolve_clip_folder builds a path from text alone; create_clip_folder
 * checks it against the real directories and makes it; unique_clip_path then looks for a free
 * name, and write_side_file needs the folder to exist. Saving the metadata is a separate step on
 * the database row. No state is kept here between calls.
 */
#include "clip/storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/core.h>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/connection.h"
#include "db/note_metadata.h"
#include "library/note_repository_atomic.h"
#include "platform/durable_file.h"

namespace quillora::clip {
namespace {

constexpr std::string_view kWriteFailed = "保存网页摘录失败: {}";
constexpr std::string_view kMetadataFailed = "保存网页采集元数据失败: {}";

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Trim of the dots at both ends.
std::string_view strip_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}


}  // namespace

// The optional keys are written even when unset, as null.
void to_json(Json& j, const WebClipMetadata& m) {
  j = Json::object();
  j["kind"] = m.kind;
  j["source_url"] = m.source_url;
  j["clipped_at"] = m.clipped_at;
  j["capture_mode"] = m.capture_mode;
  j["author"] = optional_text(m.author);
  j["published_at"] = optional_text(m.published_at);
  j["description"] = optional_text(m.description);
  j["site_name"] = optional_text(m.site_name);
}

void to_json(Json& j, const WebClipResult& r) {
  j = Json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["file_path"] = r.file_path;
  j["source_url"] = r.source_url;
  j["clipped_at"] = r.clipped_at;
  j["word_count"] = r.word_count;
  j["content"] = r.content;
  j["metadata"] = r.metadata;
}

// Works byte for byte: the characters replaced are single ASCII bytes, so UTF-8 sequences stay
// whole and the length is unchanged. "a/b:c" gives "a_b_c".
std::string sanitize_file_stem(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': case '\0':
        out += '_';
        break;
      default: out += c;
    }
  }
  return out;
}

// Dots go from both ends, so ".git" becomes "git" and "..." becomes the fallback name. Both limits
// apply: 150 Chinese characters of three bytes are cut to 120 (360 bytes), then to 63, since 189
// bytes fit into 191 and the next character would not.
std::string clip_name_segment(std::string_view input) {
  const std::string cleaned = text::trim_white_space(sanitize_file_stem(input));
  const std::string_view core = strip_dots(cleaned);
  if (core.empty()) return std::string(kFallbackName);
  const std::string cut = text::first_chars(core, kNameChars);
  return std::string(text::truncate_bytes(cut, kNameBytes));
}

// An absent or blank folder means the default one, but "/" or "." has only skipped levels and
// gives the notes folder itself. A leading slash does not make the path absolute: "/a\b//c" ends
// as a/b/c below notes_dir.
std::expected<fs::path, std::string> resolve_clip_folder(const fs::path& notes_dir,
                                                         const std::optional<std::string>& folder) {
  const std::string requested = text::trim_white_space(folder.value_or(std::string(kDefaultClipFolder)));
  if (requested.empty()) return notes_dir / std::string(kDefaultClipFolder);
  std::string normalized = requested;
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  fs::path out = notes_dir;
  std::size_t pos = 0;
  while (pos <= normalized.size()) {
    const auto slash = normalized.find('/', pos);
    const std::string part = text::trim_white_space(
        std::string_view(normalized).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    // One past the size ends the loop; a trailing slash still gives one more, empty part, which is
    // skipped.
    pos = slash == std::string::npos ? normalized.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    // Tested before cleaning, because clip_name_segment would strip the dots and turn the level
    // into the fallback name.
    if (part == "..") return std::unexpected(std::string(kParentFolderRefused));
    out /= clip_name_segment(part);
  }
  return out;
}

std::optional<fs::path> real_path_of(const fs::path& p) {
  try {
    const auto target = path_policy::resolve_target_path(p);
    fs::path out = path_policy::canonicalize(target.ancestor);
    for (const auto& name : target.missing) out /= name;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool lies_within(const fs::path& dir, const fs::path& root) {
  const auto real_root = real_path_of(root);
  const auto real_dir = real_path_of(dir);
  // A path that cannot be resolved, on either side, counts as outside.
  return real_root && real_dir && path_policy::is_inside(*real_dir, *real_root);
}

void create_clip_folder(const fs::path& notes_dir, const fs::path& folder) {
  // Works before the folder exists, since real_path_of appends the missing names to the nearest
  // existing level.
  if (!lies_within(folder, notes_dir)) throw Error(std::string(path_policy::kOutsideRoot));
  std::error_code ec;
  platform::durable_file::create_folders(folder, ec);
  if (ec) throw Error("创建网页采集目录失败: " + error_text::io(ec));
  // A level swapped for a link meanwhile.
  if (!lies_within(folder, notes_dir)) throw Error(std::string(path_policy::kOutsideRoot));
}

// A look, not a reservation: the name can be taken before the note is renamed to it, so that
// rename must not replace a file.
std::optional<fs::path> unique_clip_path(const fs::path& wanted) {
  if (!note_repository::exists_no_follow(wanted)) return wanted;
  std::string stem = wanted.has_filename() ? wanted.stem().native() : std::string();
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = std::string(kFallbackName);
  for (int n = 2; n <= kMaxClipNumber; ++n) {
    fs::path candidate = wanted;
    // The number goes after the stem: "a.md" gives "a (2).md", and a wanted "a (2).md" gives "a
    // (2) (2).md".
    candidate.replace_filename(fmt::format("{} ({}).md", stem, n));
    if (!note_repository::exists_no_follow(candidate)) return candidate;
  }
  return std::nullopt;
}

// The side file lies in the target's own folder, so the later rename stays within one directory,
// and the uuid keeps two clips of the same name apart. The caller gets the path and has to rename
// or remove the file.
fs::path write_side_file(const fs::path& target, std::string_view content) {
  const fs::path side = target.parent_path() / ("." + note_repository::side_file_base_name(target) + "." +
                                                uuid::new_v4() + std::string(note_repository::kTempSuffix));
  try {
    platform::durable_file::write_new_file(side, content, 0644);
  } catch (const platform::durable_file::FileError& e) {
    throw Error(fmt::format(kWriteFailed, error_text::io_errno(e.code())));
  }
  return side;
}

void save_web_clip_metadata(db::Connection& conn, const std::string& note_id, const WebClipMetadata& metadata) {
  const auto fail = [](const std::string& why) { return Error(fmt::format(kMetadataFailed, why)); };
  std::optional<std::string> stored;
  // SQLite::Exception derives from std::exception, so its handler has to come first or its own
  // error text would be lost.
  try {
    stored = db::queries::read_note_metadata(conn, note_id);
  } catch (const SQLite::Exception& e) {
    throw fail(error_text::sqlite(e));
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  Json members = Json::object();
  // Converted by to_json above. Only this key is handed to the merge, along with the stored text.
  members["web_clip"] = metadata;
  const std::string written =
      db::queries::merged_note_metadata(stored, members, db::queries::StoredMetadata::start_afresh);
  try {
    db::queries::write_note_metadata(conn, note_id, written);
  } catch (const SQLite::Exception& e) {
    throw fail(error_text::sqlite(e));
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
}

}  // namespace quillora::clip
