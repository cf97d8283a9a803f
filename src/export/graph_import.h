// The OneNote and Microsoft 365 imports: the chosen sections' pages, or the
// chosen kinds of items, fetched through Graph and written as notes below
// "OneNote/<notebook>/<section>/" or "Microsoft 365/<kind>/" of the root.
//
// The access token is neither stored nor refreshed here. Every write step
// (one resource file, one note) runs under the local operation lock with the
// notes library held, never across a request; a library switched since the
// import began ends it with kGraphImportLibrarySwitched. A stop ends it with
// "request cancelled". Single failures (a page, a resource, a conversion, a
// note) become rows of the summary; no section or kind chosen, none of the
// chosen sections found, an unknown kind or a failed listing throw Error.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "export/import_summary.h"

namespace quillora::db {
struct DbState;
}
namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::exports {

inline constexpr std::string_view kGraphImportLibrarySwitched = "笔记库已切换，请重新导入";
inline constexpr std::string_view kNoSections = "请选择至少一个 OneNote 分区";
inline constexpr std::string_view kNoKinds = "请至少选择一种 Microsoft 365 数据";

struct GraphImportContext {
  path_policy::PathPolicy& policy;
  db::DbState& db;
  // The notes root the import writes into; the library must stay on it.
  std::filesystem::path root;
  std::stop_token stop;
};

ImportSummary import_onenote_sections(const GraphImportContext& ctx, const std::string& access_token,
                                      const std::vector<std::string>& section_ids, const std::string& cloud);
// Kinds: "mail", "contacts", "calendar", "todo".
ImportSummary import_microsoft365(const GraphImportContext& ctx, const std::string& access_token,
                                  const std::vector<std::string>& kinds, const std::string& cloud);

}  // namespace quillora::exports
