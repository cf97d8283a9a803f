#include "commands/file_commands_resources.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/text.h"

namespace quillora::commands {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string clean_stem(std::string_view raw) {
  std::u32string s = text::to_u32(raw);
  for (auto& c : s) {
    if (is_control(c) || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos)
      c = U'_';
  }
  std::string t = text::trim_white_space(text::to_utf8(s));
  std::size_t b = t.find_first_not_of('.');
  if (b == std::string::npos) return "note";
  std::size_t e = t.find_last_not_of('.');
  t = t.substr(b, e - b + 1);
  if (t.empty()) return "note";
  return text::first_chars(t, kResourceStemMaxChars);
}

}  // namespace

std::expected<NoteResourceDir, std::string> note_resource_dir(const std::filesystem::path& note,
                                                              std::string_view canonical_text) {
  if (!note.has_parent_path() || !note.has_filename())
    return std::unexpected(std::string(kNoParentMessage));
  std::string raw = "note";
  if (note.has_stem() && text::is_valid_utf8(note.stem().native())) raw = note.stem().native();
  std::string name = clean_stem(raw);
  auto h = static_cast<std::uint32_t>(hash::fnv1a64(canonical_text) & 0xffffffffu);
  std::string folder = fmt::format("{}-{:08x}", name, h);
  return NoteResourceDir{note.parent_path() / "assets" / folder, "assets/" + folder};
}

}  // namespace quillora::commands
