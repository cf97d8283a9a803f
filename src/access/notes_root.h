// The notes root on disk: notes-root.txt in the data folder holds the trusted
// root as display text (UTF-8, nothing else). This module loads it at
// start-up, gives it a default on first run, switches it to a folder the user
// chose after checking that the folder can be listed and written, and rolls a
// switch back one step.
//
// The file is replaced atomically (durable_file::replace_file): the new
// text is flushed beside notes-root.txt and renamed over it, so a crash at
// any point leaves either the old or the new file in place. A
// .notes-root.txt.rollback that older versions left (a copy of the old
// file) is never read back and is removed by the next save.
//
// The previous root lives in memory only. Switches and rollbacks are
// serialised against each other; readers of the root see the old or the new
// value, never a half-written one. Errors throw quillora::Error with the
// page's texts.
#pragma once

#include <filesystem>
#include <string_view>

#include "access/path_policy.h"

namespace quillora::path_policy {

inline constexpr std::string_view kNotesRootFile = "notes-root.txt";
inline constexpr std::string_view kNotesRootBackup = ".notes-root.txt.rollback";
inline constexpr std::string_view kProbePrefix = ".quillora-write-test-";
inline constexpr std::string_view kProbeContent = "Quillora directory preflight";
inline constexpr std::string_view kNothingToRollBack = "没有可恢复的上一笔记目录";

// Sets the trusted root from notes-root.txt, or clears it when the file is
// missing, not UTF-8, or does not name an existing folder. Never fails.
void reload_trusted_root(PathPolicy& policy);

// The trusted root if there is one; otherwise creates `default_folder` and
// switches to it.
fs::path ensure_default_notes_root(PathPolicy& policy, const fs::path& default_folder);

// Checks the chosen folder (a folder, listable, writable), then makes it the
// root and keeps the old one as the previous root. Choosing the current root
// again changes nothing.
fs::path switch_notes_root(PathPolicy& policy, const fs::path& chosen);

// Writes notes-root.txt naming `root` (canonical).
void save_notes_root(const PathPolicy& policy, const fs::path& root);

// Makes the previous root the root again; the root it replaces is not kept.
fs::path restore_previous_root(PathPolicy& policy);

}  // namespace quillora::path_policy
