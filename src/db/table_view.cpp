/*
 * Builds one page of a filterable, sortable table of the notes that are not trashed, along with
 * the tags of its rows and totals for the chosen folder. Filtering, ordering, paging and counting
 * all happen in one SQL statement assembled from fixed fragments, while the caller's values reach
 * it as bound parameters. A second query fetches tags for the ids on that page, and a third
 * computes folder totals that ignore the other filters. No transaction is opened here, so the
 * three reads share one snapshot only if the caller holds one.
 */
#include "db/table_view.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include "core/error.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/note_paths.h"
#include "db/listings.h"

namespace quillora::db::table_view {
namespace {

// Requested sizes are clamped to this range: 0 becomes 25 and 500 becomes 100. The upper bound
// also caps the number of placeholders in the tag query.
constexpr std::uint32_t kMinPageSize = 25;
constexpr std::uint32_t kMaxPageSize = 100;
constexpr std::uint32_t kMaxRecentDays = 3650;
constexpr const char* kLowerFunction = "quillora_lower";

// The full Unicode lower case inside SQL; NULL stays NULL.
void sql_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text call comes before the byte count because it may convert the value to UTF-8, and the
  // length must describe the converted form.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto folded = text::to_lower_full(std::string_view(bytes ? bytes : "", sqlite3_value_bytes(argv[0])));
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because `folded` is destroyed on
  // return.
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// Must run on the connection before the page statement is prepared, since SQLite resolves function
// names at that point.
void register_lower(Connection& conn) {
  sqlite3_create_function_v2(conn.handle(), kLowerFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                             sql_lower, nullptr, nullptr, nullptr);
}

// Maps the key to fixed SQL text, so the caller's string never becomes part of the statement. An
// unknown key sorts by update time.
const char* order_expression(std::string_view key) {
  if (key == "title") return "n.title COLLATE NOCASE";
  if (key == "file_path") return "n.file_path COLLATE NOCASE";
  if (key == "word_count") return "n.word_count";
  if (key == "created_at") return "julianday(n.created_at)";
  return "julianday(n.updated_at)";
}

// The json_valid test comes first because json_extract raises an error on malformed JSON, which
// would fail the whole query. NULL metadata, a missing status and an unlisted status all give
// 'unset'.
constexpr const char* kStatusExpression =
    "CASE WHEN json_valid(COALESCE(n.metadata, '{}')) THEN "
    "CASE WHEN json_extract(n.metadata, '$.database_status') IN ('active', 'draft', 'done') "
    "THEN json_extract(n.metadata, '$.database_status') ELSE 'unset' END "
    "ELSE 'unset' END";

// Root "work" has the prefix "work/", so it matches "work" and "work/a.md" but not
// "workshop/a.md". Comparing with substr rather than LIKE keeps % and _ in folder names literal.
// NOCASE folds ASCII letters only.
constexpr const char* kRootCondition =
    "(:root = '' OR {p}file_path = :root COLLATE NOCASE OR "
    "substr({p}file_path, 1, length(:root_prefix)) = :root_prefix COLLATE NOCASE)";

// The alias carries its own dot ("n.") or is empty. It must not contain "{p}", or the loop would
// never end.
std::string root_condition(std::string_view alias) {
  std::string text = kRootCondition;
  for (std::size_t at; (at = text.find("{p}")) != std::string::npos;) text.replace(at, 3, alias);
  return text;
}

// COUNT(*) OVER() is evaluated before LIMIT, so a row carries the full match count. Tags are
// tested with EXISTS because a join would repeat a note per tag and inflate that count. The
// closing n.id keeps the order of equal sort values fixed, so notes don't shift between pages.
std::string page_statement(const char* order, const char* direction) {
  return std::string(
             "SELECT n.id, n.title, n.file_path, COALESCE(n.tags, '[]'), n.word_count, n.is_pinned, n.created_at, "
             "n.updated_at, CASE WHEN json_valid(COALESCE(n.metadata, '{}')) "
             "THEN json_extract(n.metadata, '$.ai_summary') ELSE NULL END, COUNT(*) OVER(), (") +
         kStatusExpression +
         ") FROM notes n WHERE n.is_trashed = FALSE AND " + root_condition("n.") +
         " AND (:search = '' OR instr(quillora_lower(n.title), :search) > 0"
         " OR instr(quillora_lower(n.file_path), :search) > 0"
         " OR instr(quillora_lower(CASE WHEN json_valid(COALESCE(n.metadata, '{}')) "
         "THEN COALESCE(json_extract(n.metadata, '$.ai_summary'), '') ELSE '' END), :search) > 0"
         " OR EXISTS (SELECT 1 FROM note_tags search_nt JOIN tags search_t ON search_t.id = search_nt.tag_id "
         "WHERE search_nt.note_id = n.id AND instr(quillora_lower(search_t.name), :search) > 0))"
         " AND (:recent_days IS NULL OR julianday(n.updated_at) >= julianday('now', '-' || :recent_days || ' days'))"
         " AND (:pinned_only = 0 OR n.is_pinned = TRUE)"
         " AND (:tag_id IS NULL OR EXISTS (SELECT 1 FROM note_tags filter_nt WHERE filter_nt.note_id = n.id "
         "AND filter_nt.tag_id = :tag_id))"
         " AND (:status = '' OR (" + kStatusExpression + ") = :status)"
         " ORDER BY " + order + " " + direction + ", n.id ASC LIMIT :limit OFFSET :offset";
}

// Runs the body and passes its result through; a DbError leaves as an Error whose message starts
// with the name of the failed stage.
template <class Body>
auto step(std::string_view prefix, Body&& body) {
  try {
    return translate_errors(body);
  } catch (const DbError& e) {
    throw Error(std::string(prefix) + e.what());
  }
}

}  // namespace

void to_json(Json& j, const Page& page) {
  Json rows = Json::array();
  for (const auto& row : page.rows)
    rows.push_back(Json{{"meta", Json(row.meta)}, {"tags", Json(row.tags)}, {"status", row.status}});
  j = Json{{"rows", rows},
           {"total", page.total},
           {"page", page.page},
           {"pageSize", page.page_size},
           {"totalNotes", page.total_notes},
           {"pinnedNotes", page.pinned_notes},
           {"totalWords", page.total_words},
           {"elapsedMs", page.elapsed_ms}};
}

Page query_page(Connection& conn, const Query& q) {
  const auto started = std::chrono::steady_clock::now();
  // An empty root switches the folder condition off, and a path of slashes alone ends up the same
  // way.
  std::string root = db::normalize_note_path(text::trim_white_space(q.root_path));
  while (!root.empty() && root.back() == '/') root.pop_back();
  const std::string prefix = root.empty() ? "" : root + "/";
  // Lowered with the same function that quillora_lower applies to the columns, so instr compares
  // like with like.
  const std::string search = text::to_lower_full(text::trim_white_space(q.query));
  Page out;
  out.page = q.page == 0 ? 1 : q.page;
  out.page_size = std::clamp(q.page_size, kMinPageSize, kMaxPageSize);
  // Page 3 at size 50 skips 100 rows. Page 0 was raised to 1 above, so the subtraction can't wrap,
  // and the cast makes the product 64-bit.
  const std::int64_t offset = static_cast<std::int64_t>(out.page - 1) * out.page_size;
  std::optional<std::int64_t> recent;
  if (q.recent_days) recent = std::clamp<std::uint32_t>(*q.recent_days, 1, kMaxRecentDays);
  const bool ascending = q.sort_dir.size() == 3 && text::ascii_lower(q.sort_dir) == "asc";

  register_lower(conn);
  auto stmt = step("准备数据库视图查询失败: ", [&] {
    return conn.prepare_cached(page_statement(order_expression(q.sort_key), ascending ? "ASC" : "DESC"));
  });
  step("执行数据库视图查询失败: ", [&] {
    stmt->bind(":root", root);
    stmt->bind(":root_prefix", prefix);
    stmt->bind(":search", search);
    // NULL turns the filter off. It is bound explicitly because SQLite keeps earlier bindings when
    // a statement is reset for reuse.
    if (recent) stmt->bind(":recent_days", static_cast<int64_t>(*recent));
    else stmt->bind(":recent_days");
    stmt->bind(":pinned_only", q.pinned_only ? 1 : 0);
    if (q.tag_id) stmt->bind(":tag_id", static_cast<int64_t>(*q.tag_id));
    else stmt->bind(":tag_id");
    stmt->bind(":status", q.status.value_or(""));
    stmt->bind(":limit", static_cast<int64_t>(out.page_size));
    stmt->bind(":offset", static_cast<int64_t>(offset));
  });
  step("读取数据库视图失败: ", [&] {
    while (stmt->executeStep()) {
      Row row;
      row.meta.id = column_text(*stmt, 0);
      row.meta.title = column_text(*stmt, 1);
      row.meta.file_path = path_text::path_to_text(column_text(*stmt, 2));
      row.meta.tags = queries::parse_tag_list(column_text(*stmt, 3));
      row.meta.word_count = column_u32(*stmt, 4);
      row.meta.is_pinned = column_bool(*stmt, 5);
      row.meta.created_at = column_text(*stmt, 6);
      row.meta.updated_at = column_text(*stmt, 7);
      row.meta.ai_summary = column_text_or_null(*stmt, 8);
      if (out.rows.empty()) out.total = column_int64(*stmt, 9);
      row.status = column_text(*stmt, 10);
      out.rows.push_back(std::move(row));
    }
  });

  if (!out.rows.empty()) {
    // Maps a note id to its row index, so tags, which arrive ordered by note id, attach without
    // disturbing the page's sort order.
    std::map<std::string, std::size_t> by_id;
    for (std::size_t i = 0; i < out.rows.size(); ++i) by_id.emplace(out.rows[i].meta.id, i);
    std::string sql =
        "SELECT nt.note_id, t.id, t.name, t.color FROM note_tags nt JOIN tags t ON t.id = nt.tag_id "
        "WHERE nt.note_id IN (";
    // Three rows give "?1,?2,?3", matching the 1-based bind indexes below.
    for (std::size_t i = 0; i < out.rows.size(); ++i) sql += (i ? ",?" : "?") + std::to_string(i + 1);
    sql += ") ORDER BY nt.note_id, t.name COLLATE NOCASE";
    auto tag_stmt = step("准备数据库标签查询失败: ", [&] { return conn.prepare_cached(sql); });
    step("执行数据库标签查询失败: ", [&] {
      for (std::size_t i = 0; i < out.rows.size(); ++i) tag_stmt->bind(static_cast<int>(i + 1), out.rows[i].meta.id);
    });
    step("读取数据库标签失败: ", [&] {
      while (tag_stmt->executeStep()) {
        auto it = by_id.find(column_text(*tag_stmt, 0));
        if (it == by_id.end()) continue;
        out.rows[it->second].tags.push_back(
            Tag{column_int64(*tag_stmt, 1), column_text(*tag_stmt, 2), column_text(*tag_stmt, 3)});
      }
    });
  }

  const auto totals = step("读取数据库统计失败: ", [&] {
    // SUM over no rows is NULL, hence the COALESCE to 0 for an empty folder.
    auto t = conn.prepare_cached(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_pinned THEN 1 ELSE 0 END), 0), COALESCE(SUM(word_count), 0) "
        "FROM notes WHERE is_trashed = FALSE AND " + root_condition(""));
    t->bind(":root", root);
    t->bind(":root_prefix", prefix);
    if (!t->executeStep()) throw no_rows_error();
    return std::array<std::int64_t, 3>{std::max<std::int64_t>(0, column_int64(*t, 0)),
                                       std::max<std::int64_t>(0, column_int64(*t, 1)),
                                       std::max<std::int64_t>(0, column_int64(*t, 2))};
  });
  out.total_notes = totals[0];
  out.pinned_notes = totals[1];
  out.total_words = totals[2];
  if (out.rows.empty()) out.total = 0;
  out.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return out;
}

}  // namespace quillora::db::table_view
