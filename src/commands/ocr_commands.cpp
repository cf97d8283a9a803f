#include "commands/ocr_commands.h"

#include "commands/db_commands_frame.h"
#include "index/attachment_text_search.h"
#include "index/attachment_text_store.h"
#include "shell/path_policy.h"
#include "shell/command_args.h"

namespace quillora::commands {
namespace {

using db_frame::db_of;
using db_frame::ordered;
using db_frame::with_reader;
using db_frame::with_writer;
using shell::CommandContext;
using shell::CommandEntry;
using shell::CommandMode;
using shell::required_arg;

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
  with_writer(db_of(ctx), "", [&](db::Connection& conn) { index::clear_ocr_index(conn); });
  return nullptr;
}

template <class Record>
Json ordered_list(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(ordered(record));
  return out;
}

Json search_ocr_text_handler(CommandContext& ctx, const Json& args) {
  const auto query = required_arg<std::string>(ctx, args, "query");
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
  return ordered_list(with_reader(db_of(ctx), "", [&](db::Connection& conn) {
    return index::list_ocr_failures(conn, notes_dir);
  }));
}

Json read_ocr_resource_handler(CommandContext& ctx, const Json& args) {
  const auto resource_path = required_arg<std::string>(ctx, args, "resourcePath");
  const auto notes_dir = required_arg<std::string>(ctx, args, "notesDir");
  auto policy = shell::injected_state(ctx, "policy", ctx.app.policy.load());
  auto notes = db_of(ctx).reader;  // a reference of its own while the read runs
  return index::read_ocr_resource(resource_path, notes_dir, policy->trusted_root(), *notes);
}

}  // namespace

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
  };
}

}  // namespace quillora::commands
