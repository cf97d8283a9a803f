/*
 * Serves the page's requests about notes, tags, links, search, the home view and note status. A
 * handler decodes its arguments before it takes a lock, runs query functions on one connection,
 * and shapes the rows into JSON. Most go through with_writer or with_reader; the link graph and
 * the status change lock the writer themselves, and the tag and home reads add read_task around
 * the reader. Metadata sent by the page passes the strict parser near the end, which checks field
 * by field and names the one that failed.
 */
#include "commands/db_commands.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include "access/path_policy.h"
#include "commands/db_commands_frame.h"
#include "ai/knowledge/knowledge_search.h"
#include "core/error.h"
#include "core/path_text.h"
#include "sync/local_operation.h"
#include "db/listings.h"
#include "db/note_links.h"
#include "db/note_metadata.h"
#include "db/note_rows.h"
#include "db/search.h"
#include "db/tags.h"

namespace quillora::commands {
namespace {

using db_frame::db_of;
using db_frame::with_reader;
using db_frame::with_writer;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

constexpr const char* kNoteNotFound = "笔记不存在";
constexpr const char* kReadTaskFailed = "读取笔记数据任务失败: ";
constexpr const char* kNoteMissingOrTrashed = "笔记不存在或已删除";
constexpr std::size_t kTopTagCount = 10;
// The values set_database_status accepts. The comparison is exact, so "Draft" is refused while
// "draft" passes.
constexpr std::array<std::string_view, 4> kStatuses = {"active", "draft", "done", "unset"};

// Note metadata fields in the order of the array form.
constexpr std::array<const char*, 9> kMetaKeys = {"id",        "title",      "file_path",
                                                  "tags",      "word_count", "is_pinned",
                                                  "created_at", "updated_at", "ai_summary"};

// The caller's text lands in the middle of the sentence, which is why it ends in a comma: key "id"
// with "type, expected a string," gives "invalid type, expected a string, for field `id`".
[[noreturn]] void field_error(std::string_view key, std::string_view what) {
  throw Error("invalid " + std::string(what) + " for field `" + std::string(key) + "`");
}

// Converts nothing: a title sent as the number 5 is an error, not "5".
std::string string_field(const Json& v, std::string_view key) {
  if (!v.is_string()) field_error(key, "type, expected a string,");
  return v.get<std::string>();
}

// Sets the one member that key names. A key without a branch is dropped silently, so a name added
// to kMetaKeys needs a branch here too, or its value is lost without an error.
void read_meta_field(db::NoteMeta& meta, std::string_view key, const Json& v) {
  if (key == "id") meta.id = string_field(v, key);
  else if (key == "title") meta.title = string_field(v, key);
  else if (key == "file_path") meta.file_path = string_field(v, key);
  else if (key == "created_at") meta.created_at = string_field(v, key);
  else if (key == "updated_at") meta.updated_at = string_field(v, key);
  else if (key == "ai_summary") {
    // Null is accepted for this field alone and clears the summary; in the others it fails the
    // type check.
    if (v.is_null()) meta.ai_summary.reset();
    else meta.ai_summary = string_field(v, key);
  } else if (key == "tags") {
    if (!v.is_array()) field_error(key, "type, expected a sequence of strings,");
    meta.tags.clear();
    // A bad element is reported under the key "tags", without its position.
    for (const auto& tag : v) meta.tags.push_back(string_field(tag, key));
  } else if (key == "word_count") {
    // The JSON library keeps unsigned and signed integers apart, so each is tested in its own
    // type, the signed one for a negative value first. 4294967295 passes; 4294967296, -1 and 3.0
    // do not.
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                      : v.is_number_integer() ? v.get<std::int64_t>() >= 0 &&
                                                    v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                              : false;
    if (!fits) field_error(key, "value, expected u32,");
    // Cannot lose digits, as the check above has already limited the value to 32 bits.
    meta.word_count = static_cast<std::uint32_t>(v.get<std::uint64_t>());
  } else if (key == "is_pinned") {
    if (!v.is_boolean()) field_error(key, "type, expected a boolean,");
    meta.is_pinned = v.get<bool>();
  }
}

Json search_hit_json(const db::NoteSearchHit& hit) {
  Json j{{"note_id", hit.id},
         {"title", hit.title},
         {"snippet", hit.snippet},
         {"file_path", path_text::path_to_text(hit.file_path)}};
  // The helper decides the key and number form of the score, so a change to either belongs there
  // and not in this object.
  ai::knowledge::serialize_score_field(j, hit.score);
  return j;
}

// ---- note metadata ----

Json get_note_meta_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "noteId");
  auto meta = with_writer(db_of(ctx), "获取元数据失败",
                          [&](db::Connection& c) { return db::queries::note_meta_by_id(c, id); });
  // No row is an error when a single note is asked for; get_home_snapshot skips such an id
  // instead.
  if (!meta) throw Error(kNoteNotFound);
  return Json(*meta);
}

Json get_all_note_meta_handler(CommandContext& ctx, const Json&) {
  return Json(with_writer(db_of(ctx), "Failed to load note metadata",
                          [](db::Connection& c) { return db::queries::list_note_meta(c); }));
}

Json update_note_meta_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "noteId");
  // Taken as raw JSON so that the strict parser, not the generic argument decoder, judges it. Its
  // message is then rewrapped below as an ArgumentError naming "meta", in the form of the bridge's
  // other argument errors.
  const Json raw = bridge::required_arg<Json>(ctx, args, "meta");
  db::NoteMeta meta;
  try {
    meta = note_meta_from_json(raw);
  } catch (const Error& e) {
    throw bridge::ArgumentError(bridge::invalid_args_text(ctx.name, "meta", e.what()));
  }
  // The query takes the tags as JSON text, for example ["work","home"], not as a list.
  const std::string tags = Json(meta.tags).dump();
  with_writer(db_of(ctx), "更新元数据失败", [&](db::Connection& c) {
    // Title, tags and the pinned flag are the parts of meta that are written. The row is chosen by
    // noteId; meta.id, the path, the dates, the word count and the summary are validated and then
    // left unused.
    db::queries::update_note_meta(c, id, meta.title, tags, meta.is_pinned);
  });
  return nullptr;
}

Json update_note_order_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "noteId");
  const auto order = bridge::required_arg<std::int64_t>(ctx, args, "newOrder");
  with_writer(db_of(ctx), "更新笔记顺序失败",
              [&](db::Connection& c) { db::queries::set_note_order(c, id, order); });
  return nullptr;
}

Json get_notes_by_tag_handler(CommandContext& ctx, const Json& args) {
  const auto tag_id = bridge::required_arg<std::int64_t>(ctx, args, "tagId");
  const auto refs = with_writer(db_of(ctx), "获取标签笔记失败",
                                [&](db::Connection& c) { return db::queries::notes_by_tag(c, tag_id); });
  Json items = Json::array();
  // The tag query supplies id, title and path. The other four fields are constants that complete
  // the list item, so the page must not read them as facts about the note.
  for (const auto& ref : refs) items.push_back(Json(db::NoteListItem{ref.id, ref.title, ref.file_path, "", "", false, 0}));
  return items;
}

Json get_note_tags_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "noteId");
  return Json(with_writer(db_of(ctx), "获取笔记标签失败",
                          [&](db::Connection& c) { return db::queries::note_tags_of(c, id); }));
}

// ---- search, backlinks, graph ----

Json search_notes_handler(CommandContext& ctx, const Json& args) {
  const auto query = bridge::required_arg<std::string>(ctx, args, "query");
  // On the reader: a search holds up no save or other command on the writer.
  const auto hits = with_reader(db_of(ctx), "搜索失败",
                                [&](db::Connection& c) { return db::queries::search_notes(c, query); });
  Json out = Json::array();
  for (const auto& hit : hits) out.push_back(search_hit_json(hit));
  return out;
}

Json get_backlinks_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "noteId");
  const auto links = with_writer(db_of(ctx), "获取反向链接失败",
                                 [&](db::Connection& c) { return db::queries::backlinks_of(c, id); });
  Json out = Json::array();
  for (const auto& link : links)
    out.push_back(Json{{"source_note_id", link.source_note_id},
                       {"source_title", link.source_title},
                       {"source_file_path", path_text::path_to_text(link.source_file_path)},
                       {"context", ""}});
  return out;
}

Json get_all_links_handler(CommandContext& ctx, const Json&) {
  // Locked by hand because the results arrive through callbacks, and the guard must stay until
  // both arrays are filled.
  auto& cell = *db_of(ctx).writer;
  std::lock_guard lock(cell.mutex);
  auto& conn = *cell.connection;
  // The pairs and their notes are read under one hold of the lock, from
  // indexes alone (each_link_graph_part), never from the rows past the content.
  Json edges = Json::array();
  Json nodes = Json::array();
  try {
    // Turns a database failure into the DbError caught below. If that happens midway, the partly
    // filled arrays are dropped with the throw, so the page never gets half a graph.
    db::translate_errors([&] {
      db::queries::each_link_graph_part(
          conn, [&](std::string_view source, std::string_view target) {
            // The views are copied into JSON inside the callback, so they need not outlive the row
            // they came from.
            edges.push_back(Json{{"source", source}, {"target", target}});
          },
          [&](std::string_view id, std::string_view title, std::string_view path) {
            nodes.push_back(Json{{"id", id}, {"title", title}, {"file_path", path}});
          });
    });
  } catch (const db::DbError& e) {
    throw Error(std::string("获取链接失败: ") + e.what());
  }
  Json graph = Json::object();
  graph["nodes"] = std::move(nodes);
  graph["edges"] = std::move(edges);
  return graph;
}

// ---- tag reads (reader connection) ----

template <class Body>
Json read_task(CommandContext& ctx, std::string_view prefix, Body&& body) {
  // Runs body on the reader connection and gives failures a readable text. Database failures are
  // already turned into Error by with_reader, so Error is caught first and rethrown as it is;
  // another exception, such as std::bad_alloc, gets the general read-failure text in front.
  auto& state = db_of(ctx);
  try {
    return with_reader(state, prefix, std::forward<Body>(body));
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(std::string(kReadTaskFailed) + e.what());
  }
}

Json get_tags_handler(CommandContext& ctx, const Json&) {
  return read_task(ctx, "", [](db::Connection& c) { return Json(db::queries::list_tags(c)); });
}

Json get_notes_tags_bulk_handler(CommandContext& ctx, const Json&) {
  return read_task(ctx, "获取笔记标签失败", [](db::Connection& c) {
    // One positional row for each pair of note and tag: note id, tag id, name, colour. A note with
    // two tags gives two rows, and grouping them is left to the page.
    Json out = Json::array();
    for (const auto& entry : db::queries::all_note_tags(c))
      out.push_back(Json::array({entry.note_id, entry.tag.id, entry.tag.name, entry.tag.color}));
    return out;
  });
}

Json get_tag_note_counts_handler(CommandContext& ctx, const Json&) {
  return read_task(ctx, "获取标签统计失败", [](db::Connection& c) {
    Json out = Json::array();
    for (const auto& count : db::queries::tag_note_counts(c)) out.push_back(Json::array({count.tag_id, count.count}));
    return out;
  });
}

Json get_home_snapshot_handler(CommandContext& ctx, const Json& args) {
  const auto ids = bridge::required_arg<std::vector<std::string>>(ctx, args, "noteIds");
  // The whole snapshot is built in one body, so the reader stays locked throughout. The loop costs
  // two queries per id, which makes the length of noteIds decide how long other reader commands
  // wait.
  return read_task(ctx, "", [&](db::Connection& c) {
    // Gives each query its own prefix, so the page learns which part failed. The Error thrown here
    // passes through read_task without a second prefix.
    auto step = [](std::string_view prefix, auto&& body) {
      try {
        return db::translate_errors(body);
      } catch (const db::DbError& e) {
        throw Error(std::string(prefix) + ": " + e.what());
      }
    };
    Json metas = Json::array();
    Json note_tags = Json::array();
    for (const auto& id : ids) {
      // An id without a row adds nothing to metas, so that array can be shorter than noteIds and
      // must be matched by id, not by position. Its tags are still asked for.
      if (auto meta = step("获取主页元数据失败", [&] { return db::queries::note_meta_by_id(c, id); }))
        metas.push_back(Json(*meta));
      for (const auto& tag : step("获取主页标签失败", [&] { return db::queries::note_tags_of(c, id); }))
        note_tags.push_back(Json::array({id, tag.id, tag.name, tag.color}));
    }
    std::map<std::int64_t, std::int64_t> counts;
    for (const auto& count : step("获取主页标签统计失败", [&] { return db::queries::tag_note_counts(c); }))
      counts[count.tag_id] = count.count;
    struct Top {
      db::Tag tag;
      std::int64_t count;
    };
    std::vector<Top> top;
    // Tags with no count or a count of zero are left out. The id is looked up before the tag is
    // moved into the list.
    for (auto& tag : step("获取主页标签失败", [&] { return db::queries::list_tags(c); }))
      if (auto it = counts.find(tag.id); it != counts.end() && it->second > 0) top.push_back({std::move(tag), it->second});
    // Highest count first, then by name: b with 3, z with 5 and a with 3 come out as z, a, b. Tags
    // equal in both keep the order of list_tags, as the sort is stable.
    std::stable_sort(top.begin(), top.end(), [](const Top& a, const Top& b) {
      return a.count != b.count ? a.count > b.count : a.tag.name < b.tag.name;
    });
    // Cut after sorting, so the ten kept are the most used; a shorter list stays whole.
    if (top.size() > kTopTagCount) top.resize(kTopTagCount);
    Json top_tags = Json::array();
    for (const auto& t : top) top_tags.push_back(Json::array({t.tag.id, t.tag.name, t.tag.color, t.count}));
    return Json{{"metas", metas}, {"noteTags", note_tags}, {"topTags", top_tags}};
  });
}

// ---- note status ----

Json set_database_status_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "noteId");
  const auto status = bridge::required_arg<std::string>(ctx, args, "status");
  const auto root_path = bridge::required_arg<std::string>(ctx, args, "rootPath");
  auto& state = db_of(ctx);
  // Loaded once and held, so the library check here and the note path check further down use the
  // same policy even if the application's policy is replaced meanwhile.
  const auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  // rootPath must lie in the current root and belong to the same library before the database is
  // touched; its value is not used after this.
  sync::local_operation::ensure_same_library(*policy, policy->ensure_in_root(root_path));

  auto& cell = *state.writer;
  // Held from the path lookup to the write, so no other command on the writer can move or trash
  // the note between the check and the update.
  std::lock_guard lock(cell.mutex);
  auto& conn = *cell.connection;
  std::string stored;
  try {
    auto found = db::queries::active_note_path(conn, id);
    // Lands in the handler just below, which answers a missing note and a failed lookup with the
    // same text.
    if (!found) throw Error(kNoteMissingOrTrashed);
    stored = std::move(*found);
  } catch (const std::exception&) {
    throw Error(kNoteMissingOrTrashed);
  }
  // Checks the path stored in the database, not one sent by the page. It runs before the status
  // check, so a note of the wrong kind is reported ahead of an invalid status.
  sync::local_operation::require_markdown_note_path(*policy, stored);
  if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end()) throw Error("笔记状态无效");
  int changed = 0;
  try {
    changed = db::translate_errors([&] { return db::queries::write_database_status(conn, id, status); });
  } catch (const db::DbError& e) {
    throw Error(std::string("保存笔记状态失败: ") + e.what());
  }
  // Finding the note above does not guarantee the update: the query reports how many rows it
  // changed, and a count other than 1 is answered as a failure, not as a silent success.
  if (changed != 1) throw Error("笔记不存在、已删除或元数据无效，请刷新后重试");
  return nullptr;
}

}  // namespace

db::NoteMeta note_meta_from_json(const Json& value) {
  db::NoteMeta meta;
  if (value.is_array()) {
    // The array form is positional, so it must have exactly nine values and cannot leave out the
    // summary; null takes its place. Eight values give "invalid length 8, expected struct NoteMeta
    // with 9 elements".
    if (value.size() != kMetaKeys.size())
      throw Error("invalid length " + std::to_string(value.size()) + ", expected struct NoteMeta with 9 elements");
    for (std::size_t i = 0; i < kMetaKeys.size(); ++i) read_meta_field(meta, kMetaKeys[i], value[i]);
    return meta;
  }
  if (!value.is_object()) throw Error("invalid type, expected struct NoteMeta");
  // Walks the known keys, not the object's own, so extra members are ignored and the first bad or
  // missing field in kMetaKeys order is the one reported.
  for (const char* key : kMetaKeys) {
    auto it = value.find(key);
    if (it == value.end()) {
      // An absent summary stays as the new record has it; any other absent key is an error.
      if (std::string_view(key) == "ai_summary") continue;
      throw Error(std::string("missing field `") + key + "`");
    }
    read_meta_field(meta, key, *it);
  }
  return meta;
}

// The Async entries are the ones that read through the reader connection, while the Sync entries
// lock the writer. A handler that changes connection should have its mode reconsidered as well.
std::vector<CommandEntry> db_commands() {
  return {
      {"get_note_meta", CommandMode::Sync, get_note_meta_handler},
      {"get_all_note_meta", CommandMode::Sync, get_all_note_meta_handler},
      {"update_note_meta", CommandMode::Sync, update_note_meta_handler},
      {"update_note_order", CommandMode::Sync, update_note_order_handler},
      {"get_notes_by_tag", CommandMode::Sync, get_notes_by_tag_handler},
      {"get_note_tags", CommandMode::Sync, get_note_tags_handler},
      {"search_notes", CommandMode::Async, search_notes_handler},  // nothing orders a search
      {"get_backlinks", CommandMode::Sync, get_backlinks_handler},
      {"get_all_links", CommandMode::Sync, get_all_links_handler},
      {"get_tags", CommandMode::Async, get_tags_handler},
      {"get_notes_tags_bulk", CommandMode::Async, get_notes_tags_bulk_handler},
      {"get_tag_note_counts", CommandMode::Async, get_tag_note_counts_handler},
      {"get_home_snapshot", CommandMode::Async, get_home_snapshot_handler},
      {"set_database_status", CommandMode::Sync, set_database_status_handler},
  };
}

}  // namespace quillora::commands
