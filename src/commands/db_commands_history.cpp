// The listings over the trash, the sync log and the AI conversation history,
// and their small writes (library/trash_listing, sync/sync_log,
// ai/conversations). All lock the writer connection.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "access/path_policy.h"
#include "ai/conversations.h"
#include "commands/db_commands.h"
#include "commands/db_commands_frame.h"
#include "core/error.h"
#include "library/trash_listing.h"
#include "sync/sync_log.h"

namespace quillora::commands {
namespace {

using db_frame::db_of;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

// These limits apply just when the page sends none. A limit that was sent, zero or negative
// included, reaches the query unchanged.
constexpr int kDefaultSyncLogLimit = 50;
constexpr int kDefaultConversationLimit = 20;

// Runs body under the writer lock; database failures become "<prefix>: <text>".
template <class Body>
auto on_writer(CommandContext& ctx, std::string_view prefix, Body&& body) {
  return db_frame::with_writer(db_of(ctx), prefix, std::forward<Body>(body));
}

// Locks the writer directly instead of through on_writer, so a failure carries no prefix. The
// notes root comes from the policy, which is fetched before the lock is taken.
Json list_trashed_handler(CommandContext& ctx, const Json&) {
  auto& state = db_of(ctx);
  auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  auto& cell = *state.writer;
  std::lock_guard lock(cell.mutex);
  return Json(trash_listing::list_trash(*cell.connection, policy->notes_root()));
}

Json list_sync_logs_handler(CommandContext& ctx, const Json& args) {
  const auto limit = bridge::optional_arg<std::int32_t>(ctx, args, "limit").value_or(kDefaultSyncLogLimit);
  const auto target = bridge::optional_arg<std::string>(ctx, args, "targetId");
  return Json(on_writer(ctx, "查询失败", [&](db::Connection& c) { return sync::sync_log::list(c, limit, target); }));
}

// A sync-log path is relative to the notes folder: an absolute one inside it
// is stored relative (the folder itself as ""); one that leaves the folder,
// absolute or through "..", is refused.
std::string log_relative_path(CommandContext& ctx, const std::string& raw) {
  // The copy with forward slashes serves the checks; a relative path that passes is returned as it
  // was sent, backslashes included.
  std::string slashed = raw;
  // Where a backslash is an ordinary character, "a\..\b.md" would count as one name and its ".."
  // would go unnoticed. After the replacement it splits into a, .. and b.md, and is refused.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::filesystem::path path(slashed);
  if (!path.is_absolute()) {
    for (const auto& part : path) {
      // Compares whole components, so a file named "..draft.md" is accepted.
      if (part == "..") throw Error(std::string(path_policy::kParentComponent));
    }
    return raw;
  }
  auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  const std::filesystem::path inside = policy->resolve_in_root(path);
  // Works on the text of the two paths without touching the disk, so both must be written in the
  // same form; that is why the resolved path is used and not the raw one. With the root /notes,
  // /notes/a/b.md gives "a/b.md", and the root itself gives ".".
  const std::filesystem::path relative = inside.lexically_relative(policy->notes_root());
  return relative == "." ? std::string() : relative.generic_string();
}

Json append_sync_log_handler(CommandContext& ctx, const Json& args) {
  sync::sync_log::NewEntry entry;
  entry.file_path = bridge::required_arg<std::string>(ctx, args, "filePath");
  entry.remote_path = bridge::optional_arg<std::string>(ctx, args, "remotePath");
  // The log entry always has a backend name, "unknown" when the page sends none.
  entry.backend = bridge::optional_arg<std::string>(ctx, args, "backend").value_or("unknown");
  entry.action = bridge::required_arg<std::string>(ctx, args, "action");
  entry.status = bridge::required_arg<std::string>(ctx, args, "status");
  entry.error_message = bridge::optional_arg<std::string>(ctx, args, "errorMessage");
  entry.file_hash = bridge::optional_arg<std::string>(ctx, args, "fileHash");
  // Replaces the path as sent with its checked form before the writer is locked, so a refused path
  // leaves no log entry. The remote path is passed on as received.
  entry.file_path = log_relative_path(ctx, entry.file_path);
  return Json(on_writer(ctx, "写入同步日志失败", [&](db::Connection& c) { return sync::sync_log::append(c, entry); }));
}

// Reads no arguments, so clearing cannot be narrowed to one target as the listing can.
Json clear_sync_logs_handler(CommandContext& ctx, const Json&) {
  on_writer(ctx, "清空同步日志失败", [](db::Connection& c) { sync::sync_log::clear(c); });
  return nullptr;
}

Json list_ai_conversations_handler(CommandContext& ctx, const Json& args) {
  // Without a noteId the query gets an empty optional, not an empty string.
  const auto note_id = bridge::optional_arg<std::string>(ctx, args, "noteId");
  const auto limit = bridge::optional_arg<std::int32_t>(ctx, args, "limit").value_or(kDefaultConversationLimit);
  return Json(
      on_writer(ctx, "查询失败", [&](db::Connection& c) { return ai::conversations::list(c, note_id, limit); }));
}

Json save_ai_conversation_handler(CommandContext& ctx, const Json& args) {
  ai::conversations::Fields fields;
  fields.note_id = bridge::optional_arg<std::string>(ctx, args, "noteId");
  fields.title = bridge::optional_arg<std::string>(ctx, args, "title");
  // The messages arrive as a single text and are not parsed here, so their inner format is not
  // checked by this command.
  fields.messages = bridge::required_arg<std::string>(ctx, args, "messages");
  fields.model = bridge::optional_arg<std::string>(ctx, args, "model");
  // Kept apart from the fields because it says which conversation to save, not what to save. When
  // it is absent, save receives an empty optional and settles the case itself.
  const auto conversation = bridge::optional_arg<std::int64_t>(ctx, args, "conversationId");
  return Json(on_writer(ctx, "保存AI对话失败",
                        [&](db::Connection& c) { return ai::conversations::save(c, fields, conversation); }));
}

Json delete_ai_conversation_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::int64_t>(ctx, args, "id");
  on_writer(ctx, "删除AI对话失败", [&](db::Connection& c) { ai::conversations::remove(c, id); });
  return nullptr;
}

}  // namespace

// All seven handlers lock the writer connection, and all are entered as Sync.
std::vector<CommandEntry> db_history_commands() {
  return {
      {"list_trashed", CommandMode::Sync, list_trashed_handler},
      {"list_sync_logs", CommandMode::Sync, list_sync_logs_handler},
      {"append_sync_log", CommandMode::Sync, append_sync_log_handler},
      {"clear_sync_logs", CommandMode::Sync, clear_sync_logs_handler},
      {"list_ai_conversations", CommandMode::Sync, list_ai_conversations_handler},
      {"save_ai_conversation", CommandMode::Sync, save_ai_conversation_handler},
      {"delete_ai_conversation", CommandMode::Sync, delete_ai_conversation_handler},
  };
}

}  // namespace quillora::commands
