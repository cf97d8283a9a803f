// query_database: one page of the table view of the library's active notes,
// searched, filtered, sorted and paged inside the database on the reader
// connection, with the page's tags and the library totals.
//
// Every value from the page is a bound parameter; the only run-time pieces
// of the statement text are the ordering expression and the direction, both
// chosen from fixed lists. The search folds case the same way on both sides:
// the search text and the searched columns go through the full Unicode lower
// case (a function registered on the connection). Time filters and time
// sorting compare the moments (julianday), not the stored texts.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include "commands/db_commands.h"
#include "commands/db_commands_frame.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/note_paths.h"

namespace quillora::commands {
namespace {

using db_frame::db_of;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

constexpr std::uint32_t kMinPageSize = 25;
constexpr std::uint32_t kMaxPageSize = 100;
constexpr std::uint32_t kMaxRecentDays = 3650;
constexpr const char* kLowerFunction = "quillora_lower";

struct DatabaseQuery {
  std::string root_path;
  std::string query;
  std::string sort_key;
  std::string sort_dir;
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;
  std::optional<std::uint32_t> recent_days;
  bool pinned_only = false;
  std::optional<std::int64_t> tag_id;
  std::optional<std::string> status;
};

constexpr std::array<const char*, 10> kQueryKeys = {"rootPath", "query",      "sortKey",    "sortDir", "page",
                                                    "pageSize", "recentDays", "pinnedOnly", "tagId",   "status"};

[[noreturn]] void bad_field(std::string_view key, std::string_view expected) {
  throw Error("invalid type for field `" + std::string(key) + "`, expected " + std::string(expected));
}

std::uint32_t u32_field(const Json& v, std::string_view key) {
  if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) ||
      v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    bad_field(key, "u32");
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

void read_query_field(DatabaseQuery& q, std::string_view key, const Json* v) {
  const bool absent = v == nullptr || v->is_null();
  auto text = [&](std::string& out) {
    if (absent || !v->is_string()) bad_field(key, "a string");
    out = v->get<std::string>();
  };
  if (key == "rootPath") text(q.root_path);
  else if (key == "query") text(q.query);
  else if (key == "sortKey") text(q.sort_key);
  else if (key == "sortDir") text(q.sort_dir);
  else if (key == "page") {
    if (absent) bad_field(key, "u32");
    q.page = u32_field(*v, key);
  } else if (key == "pageSize") {
    if (absent) bad_field(key, "u32");
    q.page_size = u32_field(*v, key);
  } else if (key == "recentDays") {
    if (!absent) q.recent_days = u32_field(*v, key);
  } else if (key == "pinnedOnly") {
    if (absent || !v->is_boolean()) bad_field(key, "a boolean");
    q.pinned_only = v->get<bool>();
  } else if (key == "tagId") {
    if (absent) return;
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) bad_field(key, "i64");
    q.tag_id = v->get<std::int64_t>();
  } else if (key == "status") {
    if (absent) return;
    if (!v->is_string()) bad_field(key, "a string");
    q.status = v->get<std::string>();
  }
}

DatabaseQuery database_query_from_json(const Json& value) {
  DatabaseQuery q;
  if (value.is_array()) {
    if (value.size() != kQueryKeys.size())
      throw Error("invalid length " + std::to_string(value.size()) + ", expected struct DatabaseQuery with 10 elements");
    for (std::size_t i = 0; i < kQueryKeys.size(); ++i) read_query_field(q, kQueryKeys[i], &value[i]);
    return q;
  }
  if (!value.is_object()) throw Error("invalid type, expected struct DatabaseQuery");
  for (const char* key : kQueryKeys) {
    auto it = value.find(key);
    const bool optional = std::string_view(key) == "recentDays" || std::string_view(key) == "tagId" ||
                          std::string_view(key) == "status";
    if (it == value.end() && !optional) throw Error(std::string("missing field `") + key + "`");
    read_query_field(q, key, it == value.end() ? nullptr : &*it);
  }
  return q;
}

// The full Unicode lower case inside SQL; NULL stays NULL.
void sql_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto folded = text::to_lower_full(std::string_view(bytes ? bytes : "", sqlite3_value_bytes(argv[0])));
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

void register_lower(db::Connection& conn) {
  sqlite3_create_function_v2(conn.handle(), kLowerFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                             sql_lower, nullptr, nullptr, nullptr);
}

const char* order_expression(std::string_view key) {
  if (key == "title") return "n.title COLLATE NOCASE";
  if (key == "file_path") return "n.file_path COLLATE NOCASE";
  if (key == "word_count") return "n.word_count";
  if (key == "created_at") return "julianday(n.created_at)";
  return "julianday(n.updated_at)";
}

constexpr const char* kStatusExpression =
    "CASE WHEN json_valid(COALESCE(n.metadata, '{}')) THEN "
    "CASE WHEN json_extract(n.metadata, '$.database_status') IN ('active', 'draft', 'done') "
    "THEN json_extract(n.metadata, '$.database_status') ELSE 'unset' END "
    "ELSE 'unset' END";

constexpr const char* kRootCondition =
    "(:root = '' OR {p}file_path = :root COLLATE NOCASE OR "
    "substr({p}file_path, 1, length(:root_prefix)) = :root_prefix COLLATE NOCASE)";

std::string root_condition(std::string_view alias) {
  std::string text = kRootCondition;
  for (std::size_t at; (at = text.find("{p}")) != std::string::npos;) text.replace(at, 3, alias);
  return text;
}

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

std::vector<std::string> tags_from_text(const std::string& text) {
  std::vector<std::string> out;
  try {
    const Json parsed = Json::parse(text);
    if (!parsed.is_array()) return {};
    for (const auto& item : parsed) {
      if (!item.is_string()) return {};
      out.push_back(item.get<std::string>());
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

template <class Body>
auto step(std::string_view prefix, Body&& body) {
  try {
    return db::translate_errors(body);
  } catch (const db::DbError& e) {
    throw Error(std::string(prefix) + e.what());
  }
}

Json query_database_handler(CommandContext& ctx, const Json& args) {
  const Json raw = bridge::required_arg<Json>(ctx, args, "request");
  DatabaseQuery q;
  try {
    q = database_query_from_json(raw);
  } catch (const Error& e) {
    throw bridge::ArgumentError(bridge::invalid_args_text(ctx.name, "request", e.what()));
  }
  auto cell = db_of(ctx).reader;
  std::lock_guard lock(cell->mutex);
  auto& conn = *cell->connection;
  const auto started = std::chrono::steady_clock::now();

  std::string root = note_repository::normalize_note_path(text::trim_white_space(q.root_path));
  while (!root.empty() && root.back() == '/') root.pop_back();
  const std::string prefix = root.empty() ? "" : root + "/";
  const std::string search = text::to_lower_full(text::trim_white_space(q.query));
  const std::uint32_t page = q.page == 0 ? 1 : q.page;
  const std::uint32_t page_size = std::clamp(q.page_size, kMinPageSize, kMaxPageSize);
  const std::int64_t offset = static_cast<std::int64_t>(page - 1) * page_size;
  std::optional<std::int64_t> recent;
  if (q.recent_days) recent = std::clamp<std::uint32_t>(*q.recent_days, 1, kMaxRecentDays);
  const bool ascending = q.sort_dir.size() == 3 && text::ascii_lower(q.sort_dir) == "asc";

  register_lower(conn);
  auto stmt = step("准备数据库视图查询失败: ",
                   [&] { return conn.prepare_cached(page_statement(order_expression(q.sort_key), ascending ? "ASC" : "DESC")); });
  step("执行数据库视图查询失败: ", [&] {
    stmt->bind(":root", root);
    stmt->bind(":root_prefix", prefix);
    stmt->bind(":search", search);
    if (recent) stmt->bind(":recent_days", static_cast<int64_t>(*recent));
    else stmt->bind(":recent_days");
    stmt->bind(":pinned_only", q.pinned_only ? 1 : 0);
    if (q.tag_id) stmt->bind(":tag_id", static_cast<int64_t>(*q.tag_id));
    else stmt->bind(":tag_id");
    stmt->bind(":status", q.status.value_or(""));
    stmt->bind(":limit", static_cast<int64_t>(page_size));
    stmt->bind(":offset", static_cast<int64_t>(offset));
  });
  struct Row {
    db::NoteMeta meta;
    std::string status;
  };
  std::vector<Row> rows;
  std::int64_t total = 0;
  step("读取数据库视图失败: ", [&] {
    while (stmt->executeStep()) {
      Row row;
      row.meta.id = db::column_text(*stmt, 0);
      row.meta.title = db::column_text(*stmt, 1);
      row.meta.file_path = path_text::path_to_text(db::column_text(*stmt, 2));
      row.meta.tags = tags_from_text(db::column_text(*stmt, 3));
      row.meta.word_count = db::column_u32(*stmt, 4);
      row.meta.is_pinned = db::column_bool(*stmt, 5);
      row.meta.created_at = db::column_text(*stmt, 6);
      row.meta.updated_at = db::column_text(*stmt, 7);
      row.meta.ai_summary = db::column_text_or_null(*stmt, 8);
      if (rows.empty()) total = db::column_int64(*stmt, 9);
      row.status = db::column_text(*stmt, 10);
      rows.push_back(std::move(row));
    }
  });

  std::map<std::string, Json> tags;
  if (!rows.empty()) {
    std::string sql =
        "SELECT nt.note_id, t.id, t.name, t.color FROM note_tags nt JOIN tags t ON t.id = nt.tag_id "
        "WHERE nt.note_id IN (";
    for (std::size_t i = 0; i < rows.size(); ++i) sql += (i ? ",?" : "?") + std::to_string(i + 1);
    sql += ") ORDER BY nt.note_id, t.name COLLATE NOCASE";
    auto tag_stmt = step("准备数据库标签查询失败: ", [&] { return conn.prepare_cached(sql); });
    step("执行数据库标签查询失败: ", [&] {
      for (std::size_t i = 0; i < rows.size(); ++i) tag_stmt->bind(static_cast<int>(i + 1), rows[i].meta.id);
    });
    step("读取数据库标签失败: ", [&] {
      while (tag_stmt->executeStep())
        tags[db::column_text(*tag_stmt, 0)].push_back(Json(db::Tag{
            db::column_int64(*tag_stmt, 1), db::column_text(*tag_stmt, 2), db::column_text(*tag_stmt, 3)}));
    });
  }

  auto totals = step("读取数据库统计失败: ", [&] {
    auto t = conn.prepare_cached(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_pinned THEN 1 ELSE 0 END), 0), COALESCE(SUM(word_count), 0) "
        "FROM notes WHERE is_trashed = FALSE AND " + root_condition(""));
    t->bind(":root", root);
    t->bind(":root_prefix", prefix);
    if (!t->executeStep()) throw db::no_rows_error();
    return std::array<std::int64_t, 3>{std::max<std::int64_t>(0, db::column_int64(*t, 0)),
                                       std::max<std::int64_t>(0, db::column_int64(*t, 1)),
                                       std::max<std::int64_t>(0, db::column_int64(*t, 2))};
  });

  Json out_rows = Json::array();
  for (auto& row : rows) {
    auto it = tags.find(row.meta.id);
    out_rows.push_back(Json{{"meta", Json(row.meta)},
                            {"tags", it == tags.end() ? Json::array() : it->second},
                            {"status", row.status}});
  }
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return Json{{"rows", out_rows},          {"total", rows.empty() ? 0 : total},
              {"page", page},              {"pageSize", page_size},
              {"totalNotes", totals[0]},   {"pinnedNotes", totals[1]},
              {"totalWords", totals[2]},   {"elapsedMs", elapsed}};
}

}  // namespace

std::vector<CommandEntry> db_view_commands() {
  return {{"query_database", CommandMode::Sync, query_database_handler}};
}

}  // namespace quillora::commands
