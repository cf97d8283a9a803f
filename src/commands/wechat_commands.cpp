/*
 * Previews chat archives, turns a preview into a note, and talks to the collection server. An
 * import takes two commands joined by the caller's id: a prepare command opens a session in the
 * shared import state and returns its preview, and commit takes that session, writes the note and
 * removes the id; cancel gives the session up instead. Prepare compares the caller's expected root
 * with the current one, and commit checks the session's root again, because the library may be
 * switched in between. The server commands use no session and pass the stop token down to a single
 * call.
 */
#include "commands/wechat_commands.h"

#include "access/grants.h"
#include "access/path_policy.h"
#include "commands/db_commands_frame.h"
#include "core/error.h"
#include "bridge/command_args.h"
#include "sync/local_operation.h"
#include "wechat/archive_reader.h"
#include "wechat/collection/requests.h"
#include "wechat/note_writer.h"
#include "wechat/sessions.h"
#include "wechat/share_inbox.h"
#include "wechat/share_target_status.h"
#include "index/document_converter_run.h"
#include "db/listings.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

constexpr std::string_view kExpectedRootSwitched = "笔记库已切换，请重新选择聊天归档";

// Handlers hold the shared pointer for as long as they use the state, so it stays alive even if
// the app lets go of it meanwhile.
std::shared_ptr<wechat::WechatImportState> imports_of(const CommandContext& ctx) {
  return bridge::injected_state(ctx, "state", ctx.app.wechat_imports);
}

// The load takes one snapshot of the current policy. A handler keeps that snapshot in a local, so
// its root, path checks and mutex all come from the same policy object.
std::shared_ptr<path_policy::PathPolicy> policy_of(const CommandContext& ctx) {
  return bridge::injected_state(ctx, "policy", ctx.app.policy.load());
}

// Checks the root and the file grant first, then opens a session and runs the preview on it.
// Nothing has to be undone when a check fails, because the session does not exist yet; from its
// creation on, a failed preview must cancel it.
Json prepare_wechat_chat_import_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "id");
  const auto file = bridge::required_arg<path_policy::GrantedPath>(ctx, args, "file");
  const auto expected_root = bridge::required_arg<std::string>(ctx, args, "expectedRoot");
  auto policy = policy_of(ctx);
  auto state = imports_of(ctx);
  auto& db = db_frame::db_of(ctx);
  const fs::path root = policy->notes_root();
  // The caller's root is canonicalized before the comparison, so another spelling of the same
  // folder, such as one with a "." component, does not count as a switched library.
  const fs::path expected = path_policy::canonicalize(expected_root);
  if (expected != root) throw Error(std::string(kExpectedRootSwitched));
  const fs::path source = path_policy::check_granted_path(*policy, file.path, file.grant);
  const fs::path staging = wechat::staging_dir(*state);
  // Only the opening of the session runs as a local operation; the preview itself runs after that
  // operation has ended. This path passes no display name, unlike the share-inbox path.
  const wechat::SharedSession session = sync::local_operation::run_local_operation(
      [&] { return wechat::begin_chat_preview(*state, *policy, id, root, staging, source, std::nullopt, &db); });
  try {
    return Json(wechat::preview_json(wechat::run_chat_preview(*policy, db, id, source, *session)));
  } catch (const std::exception&) {
    // A failure while cancelling is swallowed, so that the caller sees why the preview failed and
    // not why the cleanup did.
    try {
      wechat::cancel_chat_session(*state, id);
    } catch (const std::exception&) {
    }
    // The inner handler has ended by now, so this rethrows the preview's own exception.
    throw;
  }
}

Json cancel_wechat_chat_import_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "id");
  // The temporary shared pointer lives until the end of this statement, which covers the whole
  // call.
  wechat::cancel_chat_session(*imports_of(ctx), id);
  return nullptr;
}

// Writes the note and, for a session that came from the share inbox, completes the inbox item with
// it. The id is removed from the state only after all of this has succeeded; an exception on the
// way skips the removal.
Json commit_wechat_chat_import_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "id");
  const auto chat_name = bridge::required_arg<std::string>(ctx, args, "chatName");
  const auto folder = bridge::required_arg<std::string>(ctx, args, "folder");
  auto state = imports_of(ctx);
  auto policy = policy_of(ctx);
  auto& db = db_frame::db_of(ctx);
  const wechat::SharedSession session = wechat::take_chat_session(*state, id);
  const db::NoteListItem item = sync::local_operation::run_local_operation([&] {
    // Held from the root check to the end of the operation, so a library switch that takes this
    // mutex cannot slip in between the check and the write. The locks are taken in the order
    // switch, then writer (released after the import), then share, then sha; other code that nests
    // them must keep to this order.
    std::lock_guard library(policy->switch_mutex());
    // A policy without a trusted root is treated like a switched library: there is nowhere the
    // session's note could belong.
    const auto trusted = policy->trusted_root();
    if (!trusted || !path_policy::same_path(*trusted, session->notes_root))
      throw Error(std::string(wechat::kLibrarySwitched));
    // Declared outside the inner block so that the writer lock can be released before the share
    // item is handled.
    db::NoteListItem note;
    {
      std::lock_guard writer(db.writer->mutex);
      note = wechat::run_chat_import(*session, chat_name, folder, *db.writer->connection);
    }
    std::lock_guard share(session->share_mutex);
    // Set only by the share-inbox prepare command; a session from a picked archive has none and
    // skips this step. The note comes first because completing the item records which note it
    // became, so a failed import never completes the item.
    if (session->share_item) {
      const fs::path inbox = wechat::share_inbox_root(state->settings.inbox_root);
      // The archive hash is read under its own mutex, which stays held until the item is
      // completed.
      std::lock_guard sha(session->sha_mutex);
      wechat::complete_share_item(inbox, session->share_item->batch_id, session->share_item->item_id,
                                  session->archive_sha256, note);
    }
    return note;
  });
  state->remove(id);
  return Json(wechat::note_list_item_json(item));
}

Json list_wechat_share_inbox_handler(CommandContext& ctx, const Json&) {
  auto state = imports_of(ctx);
  return Json(wechat::list_share_inbox(wechat::share_inbox_root(state->settings.inbox_root)));
}

// Works like the picked-archive prepare command, but the file comes from an inbox item looked up
// by batch and item id, so there is no grant to check. The session also remembers the item, for
// commit to complete.
Json prepare_wechat_share_import_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::string>(ctx, args, "id");
  const auto batch_id = bridge::required_arg<std::string>(ctx, args, "batchId");
  const auto item_id = bridge::required_arg<std::string>(ctx, args, "itemId");
  const auto expected_root = bridge::required_arg<std::string>(ctx, args, "expectedRoot");
  auto policy = policy_of(ctx);
  auto state = imports_of(ctx);
  auto& db = db_frame::db_of(ctx);
  const fs::path root = policy->notes_root();
  if (path_policy::canonicalize(expected_root) != root) throw Error(std::string(wechat::kShareLibrarySwitched));
  const fs::path inbox = wechat::share_inbox_root(state->settings.inbox_root);
  const wechat::PreparedShareItem prepared = wechat::prepare_share_item(inbox, batch_id, item_id);
  const fs::path staging = wechat::staging_dir(*state);
  const wechat::SharedSession session = sync::local_operation::run_local_operation([&] {
    return wechat::begin_chat_preview(*state, *policy, id, root, staging, prepared.payload,
                                      prepared.item.display_name, &db);
  });
  {
    // Stored before the preview starts, so the link to the inbox item is in place by the time the
    // caller gets a preview it can commit.
    std::lock_guard lock(session->share_mutex);
    session->share_item = wechat::ShareItemRef{batch_id, item_id};
  }
  try {
    // The item's recorded hash and display name go along with the payload to the share variant of
    // the preview.
    return Json(wechat::preview_json(wechat::run_share_chat_preview(
        *policy, db, id, prepared.payload, {prepared.item.sha256, prepared.item.display_name}, *session)));
  } catch (const std::exception&) {
    try {
      wechat::cancel_chat_session(*state, id);
    } catch (const std::exception&) {
    }
    throw;
  }
}

Json wechat_native_share_status_handler(CommandContext& ctx, const Json&) {
  auto state = imports_of(ctx);
  // The registration file sits beside the inbox folder, not in it: an inbox root of /data/inbox
  // gives /data/registration.json.
  const fs::path registration =
      wechat::share_inbox_root(state->settings.inbox_root).parent_path() / "registration.json";
  // A resource folder set in the import settings takes precedence over the program's own.
  const fs::path resources =
      state->settings.resource_dir ? *state->settings.resource_dir : document_import::program_resource_dir();
  return Json(wechat::status_json(wechat::share_target_status(resources, registration)));
}

// Settings attached to the app replace the defaults for every server command below. The result is
// a reference, so the app's settings must outlive the call that uses it.
const wechat::collection::InboxSettings& inbox_settings_of(const CommandContext& ctx) {
  return ctx.app.wechat_inbox_settings ? *ctx.app.wechat_inbox_settings
                                       : wechat::collection::default_inbox_settings();
}

Json create_wechat_inbox_pairing_handler(CommandContext& ctx, const Json& args) {
  const auto server_url = bridge::required_arg<std::string>(ctx, args, "serverUrl");
  const auto device_name = bridge::required_arg<std::string>(ctx, args, "deviceName");
  return wechat::collection::pairing_created_json(
      wechat::collection::create_inbox_pairing(inbox_settings_of(ctx), server_url, device_name, ctx.stop));
}

Json create_wechat_inbox_device_pairing_handler(CommandContext& ctx, const Json& args) {
  const auto server_url = bridge::required_arg<std::string>(ctx, args, "serverUrl");
  return wechat::collection::pairing_created_json(
      wechat::collection::create_inbox_device_pairing(inbox_settings_of(ctx), server_url, ctx.stop));
}

Json get_wechat_inbox_status_handler(CommandContext& ctx, const Json& args) {
  const auto server_url = bridge::required_arg<std::string>(ctx, args, "serverUrl");
  return wechat::collection::inbox_status_json(
      wechat::collection::get_inbox_status(inbox_settings_of(ctx), server_url, ctx.stop));
}

Json pull_wechat_inbox_handler(CommandContext& ctx, const Json& args) {
  const auto server_url = bridge::required_arg<std::string>(ctx, args, "serverUrl");
  // Without a cursor the pull receives an empty optional, which stays distinct from a cursor of 0.
  const auto cursor = bridge::optional_arg<std::int64_t>(ctx, args, "cursor");
  return wechat::collection::inbox_pull_json(
      wechat::collection::pull_inbox(inbox_settings_of(ctx), server_url, cursor, ctx.stop));
}

Json acknowledge_wechat_inbox_item_handler(CommandContext& ctx, const Json& args) {
  const auto server_url = bridge::required_arg<std::string>(ctx, args, "serverUrl");
  const auto item_id = bridge::required_arg<std::string>(ctx, args, "itemId");
  // Success has no data to return, so the reply is null; a failure can reach the caller only as an
  // exception.
  wechat::collection::acknowledge_inbox_item(inbox_settings_of(ctx), server_url, item_id, ctx.stop);
  return nullptr;
}

Json unbind_wechat_inbox_handler(CommandContext& ctx, const Json& args) {
  const auto server_url = bridge::required_arg<std::string>(ctx, args, "serverUrl");
  wechat::collection::unbind_inbox(inbox_settings_of(ctx), server_url, ctx.stop);
  return nullptr;
}

Json download_wechat_inbox_attachment_handler(CommandContext& ctx, const Json& args) {
  const auto server_url = bridge::required_arg<std::string>(ctx, args, "serverUrl");
  const auto item_id = bridge::required_arg<std::string>(ctx, args, "itemId");
  const auto attachment_id = bridge::required_arg<std::string>(ctx, args, "attachmentId");
  // Not const, unlike the other arguments, because it is moved into the download call.
  auto file_name = bridge::required_arg<std::string>(ctx, args, "fileName");
  return wechat::collection::attachment_data_json(wechat::collection::download_inbox_attachment(
      inbox_settings_of(ctx), server_url, item_id, attachment_id, std::move(file_name), ctx.stop));
}

}  // namespace

// The names are what callers use, so they must stay stable. The commands that pass on the stop
// token are listed as Network, the local import and status work as Async, and cancel as Sync.
std::vector<CommandEntry> wechat_commands() {
  return {
      {"prepare_wechat_chat_import", CommandMode::Async, prepare_wechat_chat_import_handler},
      {"cancel_wechat_chat_import", CommandMode::Sync, cancel_wechat_chat_import_handler},
      {"commit_wechat_chat_import", CommandMode::Async, commit_wechat_chat_import_handler},
      {"list_wechat_share_inbox", CommandMode::Async, list_wechat_share_inbox_handler},
      {"prepare_wechat_share_import", CommandMode::Async, prepare_wechat_share_import_handler},
      {"wechat_native_share_status", CommandMode::Async, wechat_native_share_status_handler},
      {"create_wechat_inbox_pairing", CommandMode::Network, create_wechat_inbox_pairing_handler},
      {"create_wechat_inbox_device_pairing", CommandMode::Network, create_wechat_inbox_device_pairing_handler},
      {"get_wechat_inbox_status", CommandMode::Network, get_wechat_inbox_status_handler},
      {"pull_wechat_inbox", CommandMode::Network, pull_wechat_inbox_handler},
      {"acknowledge_wechat_inbox_item", CommandMode::Network, acknowledge_wechat_inbox_item_handler},
      {"unbind_wechat_inbox", CommandMode::Network, unbind_wechat_inbox_handler},
      {"download_wechat_inbox_attachment", CommandMode::Network, download_wechat_inbox_attachment_handler},
  };
}

}  // namespace quillora::commands
