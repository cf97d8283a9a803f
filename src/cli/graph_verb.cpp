#include "cli/graph_verb.h"

#include <string_view>
#include <unordered_set>

#include "handover/note_ops.h"
#include "cli/output.h"
#include "core/error.h"
#include "db/database.h"
#include "db/queries.h"

namespace quillora::cli {

using handover::open_cli_database;

std::string graph_command(const Args& args) {
  if (args.size() < 2 || args[1] != "export") throw Error("usage: quillora graph export");
  auto conn = open_cli_database();
  // The nodes' rows are read once each, across the whole notes table: through
  // the page cache rather than a mapping that would keep every page touched.
  db::set_file_mapping(*conn, false);
  auto pairs = db::translate_errors([&] { return db::queries::backlink_pairs(*conn); });
  // First-seen order; the set answers "seen" without a search of the list,
  // which at a large library's hundred thousand links took minutes. Its
  // views point into pairs, which stays as it is.
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) ids.push_back(id);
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
  // Moved in, not copied by an initializer list: at a large library the two
  // arrays are a few hundred MiB.
  Json answer = Json::object();
  answer["edges"] = std::move(edges);
  answer["nodes"] = std::move(nodes);
  return render_output(answer, true);
}

}  // namespace quillora::cli
