// prepare_notes_archive: the chosen notes, or the whole library, with the
// local attachments they reference, as a notes archive "notes.zip" in a task
// folder "quillora-exports/<token>" of the local data folder.
//
// The collection runs under the local operation lock (without pre-empting a
// sync round), the library-switch lock and the writer connection, in that
// order; the archive is written afterwards with no lock held. Both folders
// are created 0700. A failed export removes its token folder; a finished one
// keeps only "notes.zip". Nothing is written into the notes folder.
#pragma once

#include <filesystem>
#include <vector>

#include "bridge/command.h"
#include "export/notes_archive.h"

namespace quillora::commands {

inline constexpr std::string_view kArchiveFileName = "notes.zip";
inline constexpr std::string_view kSnapshotFolder = "snapshot";
inline constexpr std::string_view kLibrarySwitchedExport = "笔记库已切换，请重新导出";

std::vector<bridge::CommandEntry> archive_export_commands();

}  // namespace quillora::commands
