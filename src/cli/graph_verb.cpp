#include "cli/graph_verb.h"

#include <algorithm>

#include "handover/note_ops.h"
#include "cli/output.h"
#include "core/error.h"
#include "db/queries.h"

namespace quillora::cli {

using handover::open_cli_database;

std::string graph_command(const Args& args) {
  if (args.size() < 2 || args[1] != "export") throw Error("usage: quillora graph export");
  auto conn = open_cli_database();
  auto pairs = db::translate_errors([&] { return db::queries::backlink_pairs(*conn); });
  std::vector<std::string> ids;
  auto add = [&](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  Json edges = Json::array();
  for (const auto& pair : pairs) {
    add(pair.source_id);
    add(pair.target_id);
    edges.push_back({{"source", pair.source_id}, {"target", pair.target_id}});
  }
  std::vector<db::NoteRef> rows;
  if (!ids.empty()) rows = db::translate_errors([&] { return db::queries::notes_by_ids(*conn, ids); });
  Json nodes = Json::array();
  for (const auto& row : rows) nodes.push_back({{"id", row.id}, {"path", row.file_path}, {"title", row.title}});
  return render_output({{"edges", edges}, {"nodes", nodes}}, true);
}

}  // namespace quillora::cli
