// Chat-import sessions: the registry that keeps a previewed chat archive
// between the prepare and the commit command.
//
// WechatImportState maps request ids (exactly as sent) to an active session
// or a cancellation marker, behind one mutex held only for map work (and
// for the one pass over leftover work folders). Ids must parse as UUIDs in
// one of the four accepted forms. Sessions expire 1200 s after they were
// registered, markers 1200 s after they were set; at most 4 sessions are
// active; a cancellation adds no marker while 1024 or more entries remain.
// A session is shared: when its last holder lets go its work folder is
// deleted. Failures throw quillora::Error with the page's text.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wechat/chat_preview.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::db {
struct DbState;
}

namespace quillora::wechat {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kSessionLifetime{1200};
inline constexpr std::size_t kMaxActiveSessions = 4;
inline constexpr std::size_t kMarkerRoom = 1024;
inline constexpr std::string_view kStagingFolderName = "wechat-chat-import";

inline constexpr std::string_view kBadRequestId = "导入请求无效";
inline constexpr std::string_view kNotZip = "请选择微信导出的 ZIP 文件";
inline constexpr std::string_view kCancelledOrDuplicate = "导入已取消或请求重复";
inline constexpr std::string_view kTooManyPreviews = "请先完成或取消已有聊天预览";
inline constexpr std::string_view kLibrarySwitched = "笔记库已切换，请重新转换文档";
inline constexpr std::string_view kPreviewGone = "聊天预览已取消或失效，请重新选择文件";
inline constexpr std::string_view kPreviewExpired = "聊天预览已失效，请重新选择文件";
inline constexpr std::string_view kNotParsedYet = "聊天尚未解析完成";
inline constexpr std::string_view kCancelledOrTimedOut = "导入已取消或超时";

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct ShareItemRef {
  std::string batch_id;
  std::string item_id;
};

struct ChatImportSession {
  ChatImportSession(fs::path root, fs::path work, std::string source, std::chrono::steady_clock::time_point made,
                    SteadyClock clock_in);
  ~ChatImportSession();  // removes work_dir; a failure is ignored
  ChatImportSession(const ChatImportSession&) = delete;
  ChatImportSession& operator=(const ChatImportSession&) = delete;

  const fs::path notes_root;
  const fs::path work_dir;
  const std::string source_name;
  const std::chrono::steady_clock::time_point created;
  const SteadyClock clock;

  std::mutex sha_mutex;
  std::string archive_sha256;  // guarded by sha_mutex
  std::mutex archive_mutex;
  // Guarded by archive_mutex; never changed once set, so a commit shares it.
  // It holds no text: the preview has shown it, and a commit that needs it
  // (no message was parsed) reads the staged `transcript` file again.
  std::shared_ptr<const ParsedChatArchive> archive;
  std::optional<WechatChatAttachment> transcript;  // guarded by archive_mutex
  std::mutex share_mutex;
  std::optional<ShareItemRef> share_item;  // guarded by share_mutex
  std::atomic<bool> cancelled{false};

  bool expired() const;
  std::string digest();
};
using SharedSession = std::shared_ptr<ChatImportSession>;

// Throws "导入已取消或超时" when the session is cancelled or 1200 s old.
void check_chat_import_active(const ChatImportSession& session);

struct CancelledMarker {
  std::chrono::steady_clock::time_point made;
};
using ChatImportEntry = std::variant<SharedSession, CancelledMarker>;

struct WechatImportSettings {
  std::optional<fs::path> staging_dir;  // default: <local data folder>/wechat-chat-import
  std::optional<fs::path> inbox_root;   // default: <user local data>/Quillora/ShareInbox/v1
  std::optional<fs::path> resource_dir;  // default: the running program's folder
  SteadyClock clock = std::chrono::steady_clock::now;
};

struct WechatImportState {
  WechatImportSettings settings;
  std::mutex mutex;
  std::map<std::string, ChatImportEntry> sessions;  // guarded by mutex
  std::atomic<bool> leftovers_done{false};

  void remove(const std::string& id);
};

fs::path staging_dir(const WechatImportState& state);
bool is_request_id(std::string_view id);
std::string chat_source_name(const fs::path& path);
std::size_t count_active_sessions(const std::map<std::string, ChatImportEntry>& sessions);

// `db`, when given, lets the leftover pass index a note whose rows a stop cut
// off (recover_chat_import); its writer lock is taken under state.mutex.
SharedSession register_chat_preview(WechatImportState& state, const std::string& id, const fs::path& notes_root,
                                    const fs::path& staging, const fs::path& source,
                                    const std::optional<std::string>& display_name, db::DbState* db = nullptr);
// Checks that the policy still trusts `notes_root`, then registers.
SharedSession begin_chat_preview(WechatImportState& state, path_policy::PathPolicy& policy, const std::string& id,
                                 const fs::path& notes_root, const fs::path& staging, const fs::path& source,
                                 const std::optional<std::string>& display_name, db::DbState* db = nullptr);
SharedSession take_chat_session(WechatImportState& state, const std::string& id);
void cancel_chat_session(WechatImportState& state, const std::string& id);

// Runs the leftover pass unless it is done (the registration's step, also
// run once after start-up). A folder whose recovery fails is kept, its text
// logged, and tried again next run; the pass itself always completes. `db`
// as for register_chat_preview.
void recover_leftovers(WechatImportState& state, const fs::path& staging, db::DbState* db = nullptr);

}  // namespace quillora::wechat
