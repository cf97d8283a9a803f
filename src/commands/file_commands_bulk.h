// Moving and copying notes in bulk (bulk_move, bulk_copy) and copying one
// note (copy_note). Each note moves or copies completely or not at all, with
// its resource folder and tag data (the notes library's guarantee); a failed
// note is listed with its reason and the others go on. A move records the
// deletion at the old path so a later sync does not bring the note back
// there. The writer connection is taken for one note at a time.
#pragma once

#include <filesystem>
#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

// `folder`/name of the note, or "{stem} (n).{ext}" from n = 2 on while taken.
std::filesystem::path bulk_target_path(const std::filesystem::path& folder, const std::filesystem::path& note);

std::vector<bridge::CommandEntry> file_bulk_commands();

}  // namespace quillora::commands
