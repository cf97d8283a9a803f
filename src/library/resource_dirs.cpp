/*
 * Works out where a note's resources live and what a new resource file may be called.
 * filtered_name() is the shared cleaner; clean_stem() and sanitize_resource_stem() add their own
 * fallback word. note_resource_dir() builds the folder from the cleaned stem and a hash and
 * reports failure as a value, which resource_dir_of() turns into an exception.
 * unique_resource_path() takes its names from portable_file_name() instead and looks on disk for a
 * free one.
 */
#include "library/resource_dirs.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/error.h"
#include "core/hash.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/note_paths.h"
#include "library/portable_names.h"

namespace quillora::resource_dirs {
namespace {

namespace fs = std::filesystem;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string clean_stem(std::string_view raw) {
  std::string t = filtered_name(raw);
  if (t.empty()) return "note";
  return text::first_chars(t, kResourceStemMaxChars);
}

bool exists_following(const fs::path& p) {
  // With the error code overload, a lookup that fails yields false instead of an exception.
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// For example "..a:b. " becomes "..a_b. ", then "..a_b.", and finally "a_b".
std::string filtered_name(std::string_view raw) {
  std::u32string s = text::to_u32(raw);
  for (auto& c : s) {
    if (is_control(c) || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos)
      c = U'_';
  }
  std::string t = text::trim_white_space(text::to_utf8(s));
  std::size_t b = t.find_first_not_of('.');
  // Reached with npos for an empty text and for one made of full stops alone.
  if (b == std::string::npos) return "";
  std::size_t e = t.find_last_not_of('.');
  return t.substr(b, e - b + 1);
}

NoteResourceDir resource_dir_of(const fs::path& note) {
  auto dir = note_resource_dir(note, db::normalize_note_path(path_text::path_to_text(note)));
  if (!dir) throw Error(dir.error());
  return *dir;
}

std::string sanitize_resource_stem(std::string_view name) {
  std::string t = filtered_name(name);
  return t.empty() ? "attachment" : t;
}

fs::path unique_resource_path(const fs::path& folder, std::string_view name) {
  const fs::path n{std::string(name)};
  // stem() looks at the last path segment, so folders inside the given name are ignored.
  std::string stem = n.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "attachment";
  std::string ext = n.extension().native();
  // extension() includes the full stop, and portable_file_name() adds its own.
  if (!ext.empty()) ext.erase(0, 1);
  if (!text::is_valid_utf8(ext)) ext.clear();
  fs::path candidate = folder / portable_names::portable_file_name(stem, ext);
  // A taken "a.png" leads to "a (2).png", then "a (3).png".
  for (unsigned counter = 2; exists_following(candidate); ++counter)
    candidate = folder / portable_names::portable_file_name(stem, ext, counter);
  return candidate;
}

std::expected<NoteResourceDir, std::string> note_resource_dir(const std::filesystem::path& note,
                                                              std::string_view canonical_text) {
  if (!note.has_parent_path() || !note.has_filename())
    return std::unexpected(std::string(kNoParentMessage));
  std::string raw = "note";
  if (note.has_stem() && text::is_valid_utf8(note.stem().native())) raw = note.stem().native();
  std::string name = clean_stem(raw);
  // The hash separates notes in one folder whose stems clean to the same text, such as "a.md" and
  // "a.txt". It depends on the canonical text, so a different spelling of that text leads to a
  // different folder. Padding keeps it at 8 digits: 0x1f2e is written "00001f2e".
  auto h = static_cast<std::uint32_t>(hash::fnv1a64(canonical_text) & 0xffffffffu);
  std::string folder = fmt::format("{}-{:08x}", name, h);
  return NoteResourceDir{note.parent_path() / "assets" / folder, "assets/" + folder};
}

}  // namespace quillora::resource_dirs
