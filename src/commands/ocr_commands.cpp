/*
 * Serves the commands over recognised attachment text and the index rows of a single note. A
 * handler reads its arguments, runs one index function inside with_writer or with_reader, and
 * turns the records into JSON through ordered. The commands that take a folder or note path from
 * the caller and check it here do so against the current policy or library root before index work
 * begins. Handlers share no state beyond the database and policy in the context.
 */
#include "commands/ocr_commands.h"

#include <filesystem>
#include <system_error>

#include "access/path_policy.h"
#include "commands/db_commands_frame.h"
#include "commands/db_commands_index.h"
#include "core/path_text.h"
#include "index/attachment_text_search.h"
#include "index/attachment_text_store.h"
#include "index/ocr_resources.h"
#include "index/sql_rows.h"
#include "library/note_index.h"
#include "library/portable_names.h"
#include "bridge/command_args.h"

namespace quillora::commands {
namespace {

using db_frame::db_of;
using db_frame::ordered;
using db_frame::with_reader;
using db_frame::with_writer;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::required_arg;

constexpr std::string_view kNotCurrentLibrary = "OCR 资源目录必须是当前笔记库";
// This message and the next are prefixes for a failed index_note_content; the step that failed
// decides which one is used.
constexpr std::string_view kIndexNoteFailed = "索引笔记失败";
constexpr std::string_view kBacklinksFailed = "更新反向链接失败";

// Collects the fields shared by the error and ignored marks. Only the key of the message differs:
// "errorMessage" for an error, "reason" for an ignored resource; both end up in mark.message.
index::OcrMark mark_args(const CommandContext& ctx, const Json& args, std::string_view message_key) {
  index::OcrMark mark;
  mark.note_id = required_arg<std::string>(ctx, args, "noteId");
  mark.note_path = required_arg<std::string>(ctx, args, "notePath");
  mark.resource_path = required_arg<std::string>(ctx, args, "resourcePath");
  mark.resource_hash = required_arg<std::string>(ctx, args, "resourceHash");
  mark.resource_type = required_arg<std::string>(ctx, args, "resourceType");
  mark.message = required_arg<std::string>(ctx, args, message_key);
  return mark;
}

Json save_ocr_result_handler(CommandContext& ctx, const Json& args) {
  const auto input = required_arg<index::OcrResultInput>(ctx, args, "input");
  // The input is fully converted before the writer is taken, so a bad argument never occupies the
  // connection.
  with_writer(db_of(ctx), "", [&](db::Connection& conn) { index::save_ocr_result(conn, input); });
  return nullptr;
}

Json save_ocr_error_handler(CommandContext& ctx, const Json& args) {
  const auto mark = mark_args(ctx, args, "errorMessage");
  with_writer(db_of(ctx), "", [&](db::Connection& conn) { index::save_ocr_error(conn, mark); });
  return nullptr;
}

Json save_ocr_ignored_handler(CommandContext& ctx, const Json& args) {
  const auto mark = mark_args(ctx, args, "reason");
  with_writer(db_of(ctx), "", [&](db::Connection& conn) { index::save_ocr_ignored(conn, mark); });
  return nullptr;
}

Json clear_ocr_index_handler(CommandContext& ctx, const Json&) {
  // Takes no note or folder argument, so the clearing is not limited to one note.
  with_writer(db_of(ctx), "", [&](db::Connection& conn) { index::clear_ocr_index(conn); });
  return nullptr;
}

// Keeps the order of the records, and gives [] and not null when there are none.
template <class Record>
Json ordered_list(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(ordered(record));
  return out;
}

Json search_ocr_text_handler(CommandContext& ctx, const Json& args) {
  const auto query = required_arg<std::string>(ctx, args, "query");
  // The search runs on the writer connection although it returns rows; the records are turned into
  // JSON after with_writer has returned.
  return ordered_list(
      with_writer(db_of(ctx), "", [&](db::Connection& conn) { return index::search_ocr_text(conn, query); }));
}

Json get_ocr_index_status_handler(CommandContext& ctx, const Json& args) {
  const auto notes_dir = required_arg<std::string>(ctx, args, "notesDir");
  return ordered(with_writer(db_of(ctx), "",
                             [&](db::Connection& conn) { return index::ocr_index_status(conn, notes_dir); }));
}

Json list_ocr_failures_handler(CommandContext& ctx, const Json& args) {
  const auto notes_dir = required_arg<std::string>(ctx, args, "notesDir");
  // Unlike the search and the status, this list goes through the reader, so it must stay free of
  // writes.
  return ordered_list(with_reader(db_of(ctx), "", [&](db::Connection& conn) {
    return index::list_ocr_failures(conn, notes_dir);
  }));
}

Json read_ocr_resource_handler(CommandContext& ctx, const Json& args) {
  const auto resource_path = required_arg<std::string>(ctx, args, "resourcePath");
  const auto notes_dir = required_arg<std::string>(ctx, args, "notesDir");
  // The policy is held in a local for the whole read, so replacing the application's policy
  // meanwhile does not pull it away. The trusted root is passed beside the caller's notesDir, so
  // read_ocr_resource can compare the two.
  auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  auto notes = db_of(ctx).reader;  // a reference of its own while the read runs
  return index::read_ocr_resource(resource_path, notes_dir, policy->trusted_root(), *notes);
}

Json list_ocr_resources_handler(CommandContext& ctx, const Json& args) {
  const auto notes_dir = required_arg<std::string>(ctx, args, "notesDir");
  std::error_code ec;
  // Existence is tested before the library check, so a folder that is gone answers with an empty
  // list and not with the wrong-library message. The error_code overload does not throw, and a
  // folder that cannot be examined counts as missing too.
  if (!std::filesystem::exists(notes_dir, ec) || ec) return Json::array();
  const std::string root = library_root_text(ctx, notes_dir, kNotCurrentLibrary);
  // Discovery starts from the root text library_root_text returned, not from the caller's
  // spelling, and gets the database itself, since no connection is taken here.
  return ordered_list(index::discover_note_resources(root, db_of(ctx), index::ResourceKinds::all_but_documents));
}

// Refreshes the rows of one note under the notes root from the content the
// front end holds (note_index::index_note: row, backlinks and knowledge
// metadata in one transaction). The file is not written and no fingerprint is
// recorded.
Json index_note_content_handler(CommandContext& ctx, const Json& args) {
  const auto requested = required_arg<std::string>(ctx, args, "filePath");
  const auto content = required_arg<std::string>(ctx, args, "content");
  // Only a note under the notes root gets a row, under its path there.
  auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  // Resolving comes before the writer is taken, so a refused path changes no row. The title is
  // later derived from this resolved path, not from the content.
  const std::string file_path = path_text::path_to_text(policy->resolve_in_root(requested));
  with_writer(db_of(ctx), "", [&](db::Connection& conn) {
    const std::string title = note_repository::note_title_from_path(file_path);
    try {
      note_index::index_note(conn, {file_path, title, content});
    } catch (const note_index::IndexError& e) {
      // Only a failure in the links step is reported as a backlinks failure; a failure in another
      // step, such as the note row, gets the general indexing prefix.
      index::throw_prefixed(e.step == note_index::Step::links ? kBacklinksFailed : kIndexNoteFailed, e);
    }
  });
  return nullptr;
}

}  // namespace

// The names are the contract with the front end; a handler that is not listed here cannot be
// called.
std::vector<CommandEntry> ocr_commands() {
  return {
      {"save_ocr_result", CommandMode::Sync, save_ocr_result_handler},
      {"save_ocr_error", CommandMode::Sync, save_ocr_error_handler},
      {"save_ocr_ignored", CommandMode::Sync, save_ocr_ignored_handler},
      {"clear_ocr_index", CommandMode::Sync, clear_ocr_index_handler},
      {"search_ocr_text", CommandMode::Sync, search_ocr_text_handler},
      {"get_ocr_index_status", CommandMode::Sync, get_ocr_index_status_handler},
      {"list_ocr_failures", CommandMode::Sync, list_ocr_failures_handler},
      {"read_ocr_resource", CommandMode::Sync, read_ocr_resource_handler},
      {"list_ocr_resources", CommandMode::Sync, list_ocr_resources_handler},
      {"index_note_content", CommandMode::Sync, index_note_content_handler},
  };
}

}  // namespace quillora::commands
