// query_database: decodes the page's table-view request and answers one page
// of db/table_view on the reader connection.
#include <array>
#include <limits>
#include <mutex>

#include "commands/db_commands.h"
#include "commands/db_commands_frame.h"
#include "db/table_view.h"

namespace quillora::commands {
namespace {

using db_frame::db_of;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

using DatabaseQuery = db::table_view::Query;

// The order is part of the request format: in the array form element i is read as key i, so
// element 4 is page. A new key also needs a branch in read_query_field and a new count in the
// length error below.
constexpr std::array<const char*, 10> kQueryKeys = {"rootPath", "query",      "sortKey",    "sortDir", "page",
                                                    "pageSize", "recentDays", "pinnedOnly", "tagId",   "status"};

// Never returns, so callers go on to use the value after a failed check without an else branch.
[[noreturn]] void bad_field(std::string_view key, std::string_view expected) {
  throw Error("invalid type for field `" + std::string(key) + "`, expected " + std::string(expected));
}

std::uint32_t u32_field(const Json& v, std::string_view key) {
  // Fractions and strings fail the first test, and a negative number is refused by its sign before
  // it is read as unsigned. 4294967295 still passes, 4294967296 does not.
  if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) ||
      v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    bad_field(key, "u32");
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

void read_query_field(DatabaseQuery& q, std::string_view key, const Json* v) {
  // A null pointer means the key was missing from the object; an explicit JSON null is treated the
  // same way.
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
    // An absent value leaves the field as the Query was constructed, as it does for tagId and
    // status.
    if (!absent) q.recent_days = u32_field(*v, key);
  } else if (key == "pinnedOnly") {
    if (absent || !v->is_boolean()) bad_field(key, "a boolean");
    q.pinned_only = v->get<bool>();
  } else if (key == "tagId") {
    if (absent) return;
    // An unsigned value above INT64_MAX, such as 9223372036854775808, is refused here because
    // reading it as signed would change its value. Negative integers are accepted.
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
    // The array form has no way to leave a field out: all ten positions must be there, with null
    // standing for an unset optional one.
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
    // A missing required key is named here, while one present as null goes on and fails as a wrong
    // type. Keys outside kQueryKeys are never looked at, so extra ones are ignored.
    if (it == value.end() && !optional) throw Error(std::string("missing field `") + key + "`");
    read_query_field(q, key, it == value.end() ? nullptr : &*it);
  }
  return q;
}

Json query_database_handler(CommandContext& ctx, const Json& args) {
  const Json raw = bridge::required_arg<Json>(ctx, args, "request");
  DatabaseQuery q;
  try {
    q = database_query_from_json(raw);
  } catch (const Error& e) {
    // Decoding errors are rewrapped so that the message names the command and its request
    // argument.
    throw bridge::ArgumentError(bridge::invalid_args_text(ctx.name, "request", e.what()));
  }
  auto cell = db_of(ctx).reader;
  // Taken only after the request is fully decoded. The query uses the reader cell, so it does not
  // wait for the writer's mutex, but page queries run one at a time.
  std::lock_guard lock(cell->mutex);
  return Json(db::table_view::query_page(*cell->connection, q));
}

}  // namespace

std::vector<CommandEntry> db_view_commands() {
  return {{"query_database", CommandMode::Sync, query_database_handler}};
}

}  // namespace quillora::commands
