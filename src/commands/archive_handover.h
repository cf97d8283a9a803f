// The desktop host's hand-over of notes archives between the task folders of
// "quillora-exports" and the places the person picks: the part that a
// platform's own file component does elsewhere.
//
// save_notes_archive copies a finished export's "notes.zip" to a save target
// granted by pick_save_target (replacing it through a side file) and then
// removes the task folder. stage_notes_archive copies a picked ".zip" into a
// new task folder as "import.zip" for import_local_notes_archive and answers
// its token. discard_notes_archive removes a task folder (an export the
// person did not save, an import that ran). Tokens are canonical UUID text,
// so no argument can name anything outside "quillora-exports".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

inline constexpr std::string_view kBadArchiveTask = "导出任务无效或已结束";
inline constexpr std::string_view kNotZip = "请选择 ZIP 导入包";

// The task folder a token names; throws kBadArchiveTask when the token is not
// canonical UUID text.
std::filesystem::path archive_task_folder(const std::string& token);

std::vector<bridge::CommandEntry> archive_handover_commands();

}  // namespace quillora::commands
