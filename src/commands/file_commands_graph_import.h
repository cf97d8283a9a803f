// The OneNote and Microsoft 365 imports: onenote_list_library,
// import_onenote_sections and import_microsoft365 (all Async).
//
// The access token comes from the page for each call and is neither stored
// nor refreshed here. Every write step (one resource file, one note) runs
// under the local operation lock with the notes library held, never across a
// request; a library switched since the command began ends the import with
// "笔记库已切换，请重新导入". Single failures become rows of the summary.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "export/import_summary.h"
#include "bridge/command.h"

namespace quillora::db {
struct DbState;
}
namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::commands {

inline constexpr std::string_view kGraphImportLibrarySwitched = "笔记库已切换，请重新导入";

struct GraphImportContext {
  path_policy::PathPolicy& policy;
  db::DbState& db;
  std::filesystem::path root;
  std::stop_token stop;
};

exports::ImportSummary import_onenote_sections(const GraphImportContext& ctx, const std::string& access_token,
                                               const std::vector<std::string>& section_ids, const std::string& cloud);
exports::ImportSummary import_microsoft365(const GraphImportContext& ctx, const std::string& access_token,
                                           const std::vector<std::string>& kinds, const std::string& cloud);

std::vector<bridge::CommandEntry> graph_import_commands();

}  // namespace quillora::commands
