// The private resource folder of a note: <note folder>/assets/<stem>-<hash>.
//
// note_resource_dir only computes; it reads, writes and creates nothing. The
// stem is the note's cleaned file stem (at most 60 characters, "note" when
// nothing usable is left); the hash is the low 32 bits of FNV-1a over the
// note's canonical path text, as 8 lower-case hex digits.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::commands {

struct NoteResourceDir {
  std::filesystem::path dir;  // note folder / "assets" / folder name
  std::string rel;            // "assets/" + folder name
};

inline constexpr std::size_t kResourceStemMaxChars = 60;
inline constexpr std::string_view kNoParentMessage = "无法获取笔记父目录";

// Error: the text "无法获取笔记父目录" for a path without parent folder.
std::expected<NoteResourceDir, std::string> note_resource_dir(const std::filesystem::path& note,
                                                              std::string_view canonical_text);

}  // namespace quillora::commands
