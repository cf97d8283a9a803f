// The private resource folder of a note: <note folder>/assets/<stem>-<hash>,
// and the rules that clean resource names and pick free names.
//
// note_resource_dir only computes; it reads, writes and creates nothing. The
// stem is the note's cleaned file stem (at most 60 characters, "note" when
// nothing usable is left); the hash is the low 32 bits of FNV-1a over the
// note's canonical path text, as 8 lower-case hex digits.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::resource_dirs {

struct NoteResourceDir {
  std::filesystem::path dir;  // note folder / "assets" / folder name
  std::string rel;            // "assets/" + folder name
};

inline constexpr std::size_t kResourceStemMaxChars = 60;
inline constexpr std::string_view kNoParentMessage = "无法获取笔记父目录";

// Error: the text "无法获取笔记父目录" for a path without parent folder.
std::expected<NoteResourceDir, std::string> note_resource_dir(const std::filesystem::path& note,
                                                              std::string_view canonical_text);

// note_resource_dir of a note path, hashed over its canonical text.
// Throws quillora::Error for a path without parent folder.
NoteResourceDir resource_dir_of(const std::filesystem::path& note);

// Control and forbidden characters become "_", then white space and full
// stops are trimmed from both ends; "" when nothing is left.
std::string filtered_name(std::string_view name);
// filtered_name, or "attachment" when nothing is left.
std::string sanitize_resource_stem(std::string_view name);
// `folder`/name under the portable naming rules, with " (n)" from 2 on
// until nothing exists there.
std::filesystem::path unique_resource_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace quillora::resource_dirs
