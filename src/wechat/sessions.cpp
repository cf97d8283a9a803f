/*
 * Keeps the chat previews in one map, guarded by state.mutex, from request id to either a live
 * session or a marker left by a cancel. begin_chat_preview registers a session with its own work
 * folder, take_chat_session hands it to the commit once its archive is parsed, and
 * cancel_chat_session flags it for whoever still holds it. Sessions are shared, and the last
 * holder to let go deletes the work folder. Locks are taken in the order library switch, state,
 * database writer.
 */
#include "wechat/sessions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "platform/dirs.h"
#include "wechat/recovery.h"

namespace quillora::wechat {
namespace {

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// The age is cut to whole seconds before it is compared, so 59.9 s counts as 59; an age equal to
// the lifetime is already too old.
bool older_than_lifetime(std::chrono::steady_clock::time_point made, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - made) >= kSessionLifetime;
}

// Under state.mutex.
void run_leftover_pass(WechatImportState& state, const fs::path& staging, db::DbState* db) {
  // The pass takes every folder with a UUID name for a leftover, so it has to finish before this
  // state makes a work folder of its own. If it throws, the flag stays unset and the next call
  // tries again.
  if (state.leftovers_done.load()) return;
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) throw Error(error_text::io(ec));
  std::vector<fs::path> folders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!uuid::parse(path.filename().string())) continue;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Collected first, because the loop below deletes folders and a directory must not change
    // under its iterator.
    folders.push_back(path);
  }
  // A failed increment turns the iterator into the end one, so the loop stops as if it were
  // complete; only ec tells the difference.
  if (ec) throw Error(error_text::io(ec));
  for (const auto& folder : folders) {
    try {
      if (db) {
        // Held for one folder's recovery at a time and let go before its files are deleted, so
        // other writers get their turn.
        std::lock_guard writer(db->writer->mutex);
        recover_chat_import(folder, db->writer->connection.get());
      } else {
        recover_chat_import(folder);
      }
    } catch (const std::exception& e) {
      // The folder stays because its commit record is what a later recovery needs; the other
      // folders are still handled.
      log::get("quillora_lib::wechat::sessions")
          ->warn("chat import leftover {} kept: {}", path_text::path_to_text(folder), e.what());
      continue;
    }
    std::error_code remove_ec;
    fs::remove_all(folder, remove_ec);
    if (remove_ec)
      log::get("quillora_lib::wechat::sessions")
          ->warn("chat import leftover {} not removed: {}", path_text::path_to_text(folder), remove_ec.message());
  }
  // Set even when some folders were kept; this state does not try them again.
  state.leftovers_done.store(true);
}

// Drops only outdated markers. Outdated sessions are left to register_chat_preview, which also has
// to flag them as cancelled.
void purge_markers(WechatImportState& state, std::chrono::steady_clock::time_point now) {
  for (auto it = state.sessions.begin(); it != state.sessions.end();) {
    const auto* marker = std::get_if<CancelledMarker>(&it->second);
    if (marker && older_than_lifetime(marker->made, now))
      it = state.sessions.erase(it);
    else
      ++it;
  }
}

}  // namespace

ChatImportSession::ChatImportSession(fs::path root, fs::path work, std::string source,
                                     std::chrono::steady_clock::time_point made, SteadyClock clock_in)
    : notes_root(std::move(root)),
      work_dir(std::move(work)),
      source_name(std::move(source)),
      created(made),
      clock(std::move(clock_in)) {}

// Runs when the last shared pointer goes. Deleting a large staging can take long, so the functions
// here move entries out of the map and let them die after the lock.
ChatImportSession::~ChatImportSession() {
  std::error_code ignored;
  fs::remove_all(work_dir, ignored);
}

bool ChatImportSession::expired() const { return older_than_lifetime(created, clock()); }

std::string ChatImportSession::digest() {
  std::lock_guard lock(sha_mutex);
  return archive_sha256;
}

// Long work calls this between its steps; a cancel or a timeout therefore takes effect at the next
// call, as an exception.
void check_chat_import_active(const ChatImportSession& session) {
  if (session.cancelled.load() || session.expired()) fail(kCancelledOrTimedOut);
}

void WechatImportState::remove(const std::string& id) {
  // Declared before the lock, so it is destroyed after it: the session's files are not deleted
  // under state.mutex. The session is not flagged as cancelled, and another holder can go on with
  // it.
  ChatImportEntry released;
  std::lock_guard lock(mutex);
  auto it = sessions.find(id);
  if (it == sessions.end()) return;
  released = std::move(it->second);
  sessions.erase(it);
}

fs::path staging_dir(const WechatImportState& state) {
  return state.settings.staging_dir ? *state.settings.staging_dir
                                    : platform::dirs::local_data_dir() / kStagingFolderName;
}

bool is_request_id(std::string_view id) {
  // The URN form is taken with its lowercase prefix only.
  if (id.size() > 9 && text::ascii_iequals(id.substr(0, 9), "urn:uuid:") && !id.starts_with("urn:uuid:"))
    return false;
  return uuid::parse(id).has_value();
}

std::string chat_source_name(const fs::path& path) { return path_text::path_to_text(path.filename()); }

std::size_t count_active_sessions(const std::map<std::string, ChatImportEntry>& sessions) {
  std::size_t n = 0;
  for (const auto& [id, entry] : sessions) n += std::holds_alternative<SharedSession>(entry) ? 1 : 0;
  return n;
}

SharedSession register_chat_preview(WechatImportState& state, const std::string& id, const fs::path& notes_root,
                                    const fs::path& staging, const fs::path& source,
                                    const std::optional<std::string>& display_name, db::DbState* db) {
  if (!is_request_id(id)) fail(kBadRequestId);
  const std::string ext = source.extension().string();
  // The size includes the dot: ".zip" and ".ZIP" pass, ".zipx" and a name without an extension do
  // not.
  if (ext.size() != 4 || !text::ascii_iequals(ext.substr(1), "zip")) fail(kNotZip);
  std::vector<SharedSession> released;  // destroyed after the lock is let go
  std::unique_lock lock(state.mutex);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) throw Error(error_text::io(ec));
  run_leftover_pass(state, staging, db);
  const auto now = state.settings.clock();
  for (auto it = state.sessions.begin(); it != state.sessions.end();) {
    if (auto* active = std::get_if<SharedSession>(&it->second)) {
      // Outdated sessions leave before the duplicate and limit checks, so they neither block their
      // id nor use up a place.
      if (older_than_lifetime((*active)->created, now)) {
        (*active)->cancelled.store(true);
        released.push_back(std::move(*active));
        it = state.sessions.erase(it);
        continue;
      }
    } else if (older_than_lifetime(std::get<CancelledMarker>(it->second).made, now)) {
      it = state.sessions.erase(it);
      continue;
    }
    ++it;
  }
  // A marker counts as well: a cancel that arrives before its preview is registered still stops
  // that preview.
  if (state.sessions.contains(id)) fail(kCancelledOrDuplicate);
  if (count_active_sessions(state.sessions) >= kMaxActiveSessions) fail(kTooManyPreviews);
  // The UUID name is what lets a later leftover pass recognise the folder. mkdir fails on an
  // existing entry, so a session never shares a folder.
  const fs::path work = staging / uuid::new_v4();
  if (::mkdir(work.c_str(), 0700) != 0) throw Error(error_text::io_errno(errno));
  auto session = std::make_shared<ChatImportSession>(
      notes_root, work, display_name ? *display_name : chat_source_name(source), now, state.settings.clock);
  state.sessions.emplace(id, session);
  return session;
}

SharedSession begin_chat_preview(WechatImportState& state, path_policy::PathPolicy& policy, const std::string& id,
                                 const fs::path& notes_root, const fs::path& staging, const fs::path& source,
                                 const std::optional<std::string>& display_name, db::DbState* db) {
  // Held until the session is registered, so that a library switch under the same mutex cannot
  // fall between the comparison and the registration.
  std::lock_guard library(policy.switch_mutex());
  const auto trusted = policy.trusted_root();
  if (!trusted || !path_policy::same_path(*trusted, notes_root)) fail(kLibrarySwitched);
  return register_chat_preview(state, id, notes_root, staging, source, display_name, db);
}

// Despite its name this leaves the entry in the map, so the same id can be taken again until it is
// removed or cancelled.
SharedSession take_chat_session(WechatImportState& state, const std::string& id) {
  SharedSession session;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.sessions.find(id);
    if (it == state.sessions.end() || !std::holds_alternative<SharedSession>(it->second)) fail(kPreviewGone);
    session = std::get<SharedSession>(it->second);
  }
  // Checked on the shared copy after state.mutex is released; the archive lock below is thus never
  // waited for while the map is locked.
  if (session->expired() || session->cancelled.load()) fail(kPreviewExpired);
  std::lock_guard archive_lock(session->archive_mutex);
  if (!session->archive) fail(kNotParsedYet);
  return session;
}

void cancel_chat_session(WechatImportState& state, const std::string& id) {
  if (!is_request_id(id)) fail(kBadRequestId);
  ChatImportEntry released;
  std::lock_guard lock(state.mutex);
  if (auto it = state.sessions.find(id); it != state.sessions.end()) {
    if (auto* active = std::get_if<SharedSession>(&it->second)) (*active)->cancelled.store(true);
    released = std::move(it->second);
    state.sessions.erase(it);
  }
  const auto now = state.settings.clock();
  purge_markers(state, now);
  // The id was erased above, so a repeated cancel stores a marker with a fresh time. The room is
  // measured on the whole map, sessions included; when it is full the cancel still ends the
  // session but leaves no marker.
  if (state.sessions.size() < kMarkerRoom) state.sessions.emplace(id, CancelledMarker{now});
}

void recover_leftovers(WechatImportState& state, const fs::path& staging, db::DbState* db) {
  std::lock_guard lock(state.mutex);
  std::error_code ec;
  if (!fs::is_directory(staging, ec)) {
    state.leftovers_done.store(true);
    return;
  }
  run_leftover_pass(state, staging, db);
}

}  // namespace quillora::wechat
