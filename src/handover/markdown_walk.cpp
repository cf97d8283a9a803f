/*
 * Opens the start folder and passes its descriptor to a FolderWalk, which lists or counts the
 * files below it. A folder that cannot be opened gives an empty list or zero, not an error.
 */
#include "handover/markdown_walk.h"

#include <memory>

#include "handover/folder_walk.h"
#include "library/own_names.h"
#include "platform/fd.h"

namespace quillora::handover {

namespace fs = std::filesystem;

bool is_internal_folder(std::string_view name) { return own_names::is(name, own_names::kInternalFolders); }

namespace {

// The walk's start; none for an empty path (not the current folder).
platform::Fd open_top(const fs::path& folder) { return folder.empty() ? platform::Fd() : platform::open_folder(folder); }

}  // namespace

WalkedFiles list_markdown_files(const fs::path& folder, bool in_path_order) {
  platform::Fd top = open_top(folder);
  if (!top.ok()) return {};
  // Entries of the start are level 1, so with kMaxWalkDepth at 16 a relative path has at most 16
  // components.
  return FolderWalk(std::make_shared<OpenFolder>(std::move(top), "", 1), WalkFacts::stamps, in_path_order).run();
}

std::uint64_t count_markdown_files(const fs::path& folder) {
  platform::Fd top = open_top(folder);
  if (!top.ok()) return 0;
  return FolderWalk(std::make_shared<OpenFolder>(std::move(top), "", 1), WalkFacts::count).count();
}

void walk_markdown_files(const fs::path& folder, const std::function<void(const MarkdownFile&)>& visit) {
  // The listing owns the text behind rel_path and lives until the loop ends; a visitor that keeps
  // a path must copy it.
  for (const WalkedFile file : list_markdown_files(folder)) {
    const fs::path path = file.path_in(folder);
    visit(MarkdownFile{path, file.rel_path, file.size, file.modified_ns});
  }
}

fs::path absolute_notes_dir(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  // Resolving failed, so links stay in the path and dots are removed by text alone.
  if (ec) return fs::absolute(folder, ec).lexically_normal();
  return resolved;
}

bool is_inside_folder(const fs::path& folder, const fs::path& path) {
  const fs::path base = absolute_notes_dir(folder);
  const fs::path target = absolute_notes_dir(path);
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty()) continue;
    // Comparing components keeps /notes-old out of /notes; the folder counts as inside itself.
    if (t == target.end() || *b != *t) return false;
  }
  return true;
}

}  // namespace quillora::handover
