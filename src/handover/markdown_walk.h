// Walking a notes folder for its Markdown files, and the paths of the notes
// folder itself.
//
// Walks never enter the internal folders (trash, note resources, library and
// sync folders), never follow links and pass over entries that cannot be
// read. They work on directory descriptors (openat and fstatat), so each
// entry costs one stat at most; a few threads read folders at once. Nothing
// is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/stable_text.h"

namespace quillora::handover {

inline constexpr int kMaxWalkDepth = 16;

// True for the program's own folders inside a notes folder.
bool is_internal_folder(std::string_view name);
// One Markdown file met by the walk: its path under the walked folder, that
// path relative to the folder ("/" between components) and its lstat facts.
struct MarkdownFile {
  const std::filesystem::path& path;
  std::string_view rel_path;
  std::int64_t size;
  std::int64_t modified_ns;
};

// Calls visit for every regular ".md" file at most kMaxWalkDepth levels below
// folder, not following links, not entering internal folders, skipping
// entries that cannot be read, in order of the relative path. Works on
// directory descriptors (openat and fstatat), so each entry costs one stat at
// most; a few threads read folders at once, and visit runs on the caller's
// thread after the walk.
void walk_markdown_files(const std::filesystem::path& folder,
                         const std::function<void(const MarkdownFile&)>& visit);

// The files walk_markdown_files visits, in the same order unless
// in_path_order is false (then in no fixed order). Only the relative path is
// kept, in shared chunks: the listing allocates nothing per file.
struct WalkedFile {
  std::string_view rel_path;
  std::int64_t size;
  std::int64_t modified_ns;

  std::filesystem::path path_in(const std::filesystem::path& folder) const { return folder / rel_path; }
};
struct WalkedFiles {
  std::vector<StableText> text;  // what rel_path points into
  std::vector<WalkedFile> files;

  auto begin() const { return files.begin(); }
  auto end() const { return files.end(); }
  std::size_t size() const { return files.size(); }
  bool empty() const { return files.empty(); }
};
WalkedFiles list_markdown_files(const std::filesystem::path& folder, bool in_path_order = true);
// How many files walk_markdown_files would visit; a file its folder lists as
// regular costs no stat.
std::uint64_t count_markdown_files(const std::filesystem::path& folder);

// The notes folder as an absolute path, links resolved when it exists.
std::filesystem::path absolute_notes_dir(const std::filesystem::path& folder);
// Whole-component containment after resolving links (the path need not exist).
bool is_inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace quillora::handover
