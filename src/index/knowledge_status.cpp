/*
 * Computes the knowledge index summary by stepping once through the notes that are not trashed and
 * counting in C++, and turns the result into JSON. The folder filter and the metadata checks are
 * applied to the rows as they are read, not in the SQL. A statement that cannot be prepared is an
 * error, while a failure during stepping ends the count early.
 */
#include "index/knowledge_status.h"

#include <sqlite3.h>

#include "core/error.h"
#include "core/text.h"
#include "db/connection.h"
#include "db/note_metadata.h"

namespace quillora::index {
namespace {

void slashes(std::string& s) {
  for (auto& c : s)
    if (c == '\\') c = '/';
}

}  // namespace

void to_json(OrderedJson& j, const KnowledgeIndexStatus& s) {
  j = OrderedJson{{"indexed_count", s.indexed_count},
                  {"total_words", s.total_words},
                  {"last_indexed_at",
                   s.last_indexed_at ? OrderedJson(*s.last_indexed_at) : OrderedJson(nullptr)},
                  {"auto_summary_count", s.auto_summary_count},
                  {"auto_tag_count", s.auto_tag_count}};
}

KnowledgeIndexStatus compute_knowledge_index_status(db::Connection& conn,
                                                    const std::optional<std::string>& folder) {
  std::optional<std::string> prefix;
  if (folder) {
    std::string p = *folder;
    slashes(p);
    while (!p.empty() && p.back() == '/') p.pop_back();
    // The closing slash keeps sibling folders apart: "C:\notes\" becomes "C:/notes/", which
    // matches "C:/notes/a.md" but not "C:/notes2/a.md".
    prefix = p + "/";
  }
  std::optional<db::CachedStatement> stmt;
  try {
    stmt.emplace(conn.prepare_cached(
        "SELECT file_path, word_count, updated_at, COALESCE(metadata, '{}') FROM notes "
        "WHERE is_trashed = FALSE"));
  } catch (const std::exception& e) {
    throw Error(std::string(kKnowledgeStatusFailed) + e.what());
  }
  KnowledgeIndexStatus out;
  auto& s = **stmt;
  for (;;) {
    try {
      if (!s.executeStep()) break;
    } catch (const std::exception&) {
      break;  // the counts so far stand
    }
    // SQLite columns can hold values of any type, so types are checked first. A row without a text
    // path is not counted, while other odd columns fall back to defaults.
    if (s.getColumn(0).getType() != SQLITE_TEXT) continue;
    std::string path = s.getColumn(0).getString();
    const std::int64_t words = s.getColumn(1).getType() == SQLITE_INTEGER ? s.getColumn(1).getInt64() : 0;
    const std::string updated = s.getColumn(2).getType() == SQLITE_TEXT ? s.getColumn(2).getString() : "";
    const std::string meta = s.getColumn(3).getType() == SQLITE_TEXT ? s.getColumn(3).getString() : "{}";
    if (prefix) {
      slashes(path);
      if (path.compare(0, prefix->size(), *prefix) != 0) continue;
    }
    ++out.indexed_count;
    if (words > 0) out.total_words += static_cast<std::uint32_t>(words);
    // Compared as text, which follows time order for the fixed-width form that datetime('now')
    // writes.
    if (!out.last_indexed_at || updated > *out.last_indexed_at) out.last_indexed_at = updated;
    const auto value = db::queries::read_stored_json(meta);
    // The note and its words are already counted here, so unreadable metadata costs it just the
    // summary and tag counts.
    if (!value || !value->is_object()) continue;
    if (auto it = value->find("ai_summary");
        it != value->end() && it->is_string() && !text::trim_white_space(it->get<std::string>()).empty())
      ++out.auto_summary_count;
    if (auto it = value->find("auto_tags"); it != value->end() && it->is_array() && !it->empty())
      ++out.auto_tag_count;
  }
  return out;
}

}  // namespace quillora::index
