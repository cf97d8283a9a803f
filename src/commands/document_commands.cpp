/*
 * Binds document import and the attachment index to their commands; handlers decode the arguments,
 * fetch the shared state and leave the work to document_import and document_index. An import spans
 * several calls joined by the caller's id: prepare produces a preview, cancel addresses the
 * request by that id, and commit takes the preview and turns it into a note. DocumentImportState
 * is what links these calls. Prepare and the index commands also carry the expected library root,
 * which is handed on together with the path policy.
 */
#include "commands/document_commands.h"

#include "access/path_policy.h"
#include "commands/db_commands_frame.h"
#include "core/error.h"
#include "db/listings.h"
#include "index/converted_note.h"
#include "index/document_import.h"
#include "index/document_index.h"
#include "bridge/command_args.h"
#include "sync/local_operation.h"

namespace quillora::commands {
namespace {

namespace di = document_import;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

std::shared_ptr<di::DocumentImportState> imports_of(const CommandContext& ctx) {
  return bridge::injected_state(ctx, "state", ctx.app.document_imports);
}

std::shared_ptr<path_policy::PathPolicy> policy_of(const CommandContext& ctx) {
  // Loads the policy in force at this moment. Handlers call this once and keep the pointer, so one
  // command works with one policy throughout even if the application installs another meanwhile.
  return bridge::injected_state(ctx, "policy", ctx.app.policy.load());
}

di::DocumentSource source_arg(const CommandContext& ctx, const Json& args) {
  const Json raw = bridge::required_arg<Json>(ctx, args, "source");
  di::DocumentSource source;
  try {
    di::from_json(raw, source);
  } catch (const std::exception& e) {
    throw bridge::ArgumentError(bridge::invalid_args_text(ctx.name, "source", e.what()));
  }
  return source;
}

Json note_list_item_json(const db::NoteListItem& item) {
  OrderedJson j;
  j["id"] = item.id;
  j["title"] = item.title;
  j["file_path"] = item.file_path;
  j["created_at"] = item.created_at;
  j["updated_at"] = item.updated_at;
  j["is_pinned"] = item.is_pinned;
  j["note_order"] = item.note_order;
  return Json(j);
}

// Null means yes. The value of converter_program is dropped, so the only way this command can say
// no is an exception from that call.
Json document_import_available_handler(CommandContext& ctx, const Json&) {
  (void)di::converter_program(*imports_of(ctx));
  return nullptr;
}

Json prepare_document_import_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "id");
  const auto source = source_arg(ctx, args);
  const auto expected_root = bridge::required_arg<std::string>(ctx, args, "expectedRoot");
  auto state = imports_of(ctx);
  auto policy = policy_of(ctx);
  OrderedJson j;
  // The unqualified to_json is found through the type that prepare_document_import returns, so
  // that type's namespace has to provide an overload writing to OrderedJson.
  to_json(j, di::prepare_document_import(*state, *policy, id, source, expected_root));
  return Json(j);
}

Json cancel_document_import_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "id");
  // Works on the same shared state as the prepare command, which is how it can reach a request
  // started by another call.
  di::cancel_request(*imports_of(ctx), id);
  return nullptr;
}

Json commit_document_import_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "id");
  const auto title = bridge::required_arg<std::string>(ctx, args, "title");
  // An absent folder is passed on as an empty optional, not as an empty string.
  const auto folder = bridge::optional_arg<std::string>(ctx, args, "folder");
  auto state = imports_of(ctx);
  auto policy = policy_of(ctx);
  auto& db = db_frame::db_of(ctx);
  // Taken before the local operation starts, so if this throws, no sync round has been made to
  // yield. The handle stays in this scope until the commit is over because the lambda uses the
  // request through it.
  di::SharedRequest request = di::take_preview(*state, id);
  const db::NoteListItem item = sync::local_operation::run_local_operation(
      [&] { return di::commit_document_import_step(*policy, *request, title, folder, *db.writer); });
  return note_list_item_json(item);
}

Json index_document_resource_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "id");
  const auto expected_root = bridge::required_arg<std::string>(ctx, args, "expectedRoot");
  const auto note_id = bridge::required_arg<std::string>(ctx, args, "noteId");
  const auto note_path = bridge::required_arg<std::string>(ctx, args, "notePath");
  const auto resource_path = bridge::required_arg<std::string>(ctx, args, "resourcePath");
  const auto resource_hash = bridge::required_arg<std::string>(ctx, args, "resourceHash");
  auto state = imports_of(ctx);
  auto policy = policy_of(ctx);
  // Six strings follow one another here, so a swapped pair would still compile. The order is id,
  // root, note id, note path, resource path, resource hash.
  document_index::index_document_resource(*state, *policy, db_frame::db_of(ctx), id, expected_root, note_id,
                                          note_path, resource_path, resource_hash);
  return nullptr;
}

Json list_document_resources_handler(CommandContext& ctx, const Json& args) {
  const auto expected_root = bridge::required_arg<std::string>(ctx, args, "expectedRoot");
  auto policy = policy_of(ctx);
  // Starts as an array, so a library without such attachments answers [] and not null.
  Json out = Json::array();
  for (const auto& record : document_index::list_document_resources(*policy, db_frame::db_of(ctx), expected_root))
    out.push_back(db_frame::ordered(record));
  return out;
}

Json reset_document_index_handler(CommandContext& ctx, const Json& args) {
  const auto expected_root = bridge::required_arg<std::string>(ctx, args, "expectedRoot");
  auto policy = policy_of(ctx);
  // The caller names the library it believes is open and the policy knows the current root, so
  // both are handed over for a call that discards index data.
  document_index::reset_document_index(*policy, db_frame::db_of(ctx), expected_root);
  return nullptr;
}

}  // namespace

std::vector<CommandEntry> document_commands() {
  // Preparing, committing, indexing and listing are Async; the availability check, cancel and
  // reset are Sync.
  return {
      {"document_import_available", CommandMode::Sync, document_import_available_handler},
      {"prepare_document_import", CommandMode::Async, prepare_document_import_handler},
      {"cancel_document_import", CommandMode::Sync, cancel_document_import_handler},
      {"commit_document_import", CommandMode::Async, commit_document_import_handler},
      {"index_document_resource", CommandMode::Async, index_document_resource_handler},
      {"list_document_resources", CommandMode::Async, list_document_resources_handler},
      {"reset_document_index", CommandMode::Sync, reset_document_index_handler},
  };
}

}  // namespace quillora::commands
