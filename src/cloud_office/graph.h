// The Graph request layer of the Outlook notes sync: the session of one
// round, diagnosis or sign-in poll, the token check before every attempt,
// one request with its repeats and status mapping, and the next-link check.
//
// graph_request repeats a GET up to the session's attempt limit (other
// methods are sent once): after no answer it waits attempt × half a time
// unit (writes use a fresh connection each, so nothing re-sends them);
// after 429 or 5xx it waits the Retry-After seconds (2 when absent or
// unparsable, at least 1) unless they exceed 10. Redirects are not followed,
// so a 3xx is explained like a refused request. A success body is capped at
// 24 MiB and an error body at 64 KiB while reading; 401, 404, 409, 410, 412,
// 429 and 5xx bodies are not read. Waits and requests end within 100 ms of
// the stop token, with nothing more sent. graph_send adds one forced refresh
// and one more request after a 401 when the session can refresh.
//
// The credentials lock is one mutex held from the expiry check across the
// refresh until the new record is stored, so concurrent callers share one
// refresh; a failed refresh keeps the held credentials. No token reaches a
// log or an error text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/url.h"
#include "cloud_office/endpoints.h"
#include "cloud_office/credentials.h"
#include "cloud_office/graph_errors.h"
#include "cloud_office/graph_records.h"

namespace quillora::cloud_office {

inline constexpr std::int64_t kTokenRenewalMarginSeconds = 120;
inline constexpr std::uint8_t kReadAttempts = 3;
inline constexpr std::size_t kGraphBodyCap = 24u * 1024 * 1024;
inline constexpr std::size_t kGraphErrorBodyCap = 64u * 1024;
inline constexpr std::uint64_t kMaxRetryAfterSeconds = 10;
inline constexpr std::uint64_t kDefaultRetryAfterSeconds = 2;

inline constexpr std::string_view kNetworkFailed = "Microsoft 网络连接失败；本地笔记和待同步状态已保留，请稍后重试";
inline constexpr std::string_view kEmptyIfMatch = "服务器未返回版本号，拒绝无条件覆盖备忘录";
inline constexpr std::string_view kResponseTooLarge = "Microsoft 备忘录响应过大";
inline constexpr std::string_view kResponseUnreadable = "Microsoft 响应读取失败";
inline constexpr std::string_view kResponseMalformed = "Microsoft 备忘录响应格式错误";
inline constexpr std::string_view kRefreshedAccountDiffers = "刷新账号与本次同步不一致，已停止同步";
inline constexpr std::string_view kInvalidNextLink = "无效的 Microsoft 分页地址";
inline constexpr std::string_view kUntrustedNextLink = "Microsoft 返回了不可信的备忘录分页地址";

// Renews the account's token: the new record, or the message.
using RefreshHook = std::function<std::expected<Credentials, std::string>(Credentials, std::stop_token)>;
// Nothing when the channel may write, else the message.
using PermissionCheck = std::function<std::optional<std::string>(const Credentials&)>;

struct CredentialCell {
  std::mutex mutex;  // one holder, held across the refresh
  Credentials credentials;
};

struct GraphSession {
  std::string access_token{};  // used only without a refresh hook
  url::Url base{};             // ".../v1.0/"
  std::shared_ptr<http::Client> http{};
  RefreshHook refresh{};
  PermissionCheck check_permission{};
  std::shared_ptr<CredentialCell> credentials{};  // present exactly with a refresh hook
  bool prefer_immutable_ids = true;
  std::uint8_t attempts_for_reads = kReadAttempts;
  endpoints::Endpoints settings{};
  std::stop_token stop{};
  // A round's yield rule: left before every request (the local operation
  // lock is released) and entered after it (the lock is taken again and a
  // message ends the round when a local operation started meanwhile).
  std::function<void()> leave_step{};
  std::function<std::optional<std::string>()> enter_step{};
};

// A session from a token alone (no refresh), or the message.
std::expected<GraphSession, std::string> outlook_graph_client(std::string access_token);
// A session that renews the token through `refresh` and checks each renewed
// record with `check_permission`.
std::expected<GraphSession, std::string> open_graph_session(Credentials credentials, RefreshHook refresh,
                                                            PermissionCheck check_permission);

// The base with each text appended as one encoded path segment.
url::Url graph_url(const GraphSession& session, const std::vector<std::string>& segments);

std::expected<std::string, OutlookSyncError> ensure_fresh_token(GraphSession& session, bool force);

struct GraphRequest {
  url::Url url{};
  std::string method = "GET";
  std::optional<Json> body{};
  std::optional<std::string> if_match{};
};

// Null for 204.
std::expected<Json, OutlookSyncError> graph_request(GraphSession& session, const GraphRequest& request);
std::expected<Json, OutlookSyncError> graph_send(GraphSession& session, const GraphRequest& request);

// A link the session may follow: same origin as the base, path at or below
// base path + "me/notes", no user information or fragment.
std::expected<url::Url, OutlookSyncError> check_next_link(const GraphSession& session, std::string_view link);

inline constexpr std::string_view kInvalidNote = "Microsoft 未返回有效的备忘录";
inline constexpr std::string_view kAttachmentLoop = "Microsoft 附件分页循环，已停止同步";
inline constexpr std::string_view kAttachmentOtherNote = "Microsoft 附件分页指向了另一条备忘录";
inline constexpr std::string_view kAttachmentListInvalid = "Microsoft 附件列表无效";
inline constexpr std::string_view kAttachmentWithoutId = "备忘录附件缺少 ID";
inline constexpr std::size_t kMaxAttachmentLinks = 1000;

// One request whose reply must read as an OutlookNote.
std::expected<OutlookNote, OutlookSyncError> fetch_note(GraphSession& session, const GraphRequest& request);
// The note with its attachments expanded, every attachment page followed
// (checked, never twice, at most kMaxAttachmentLinks) and every attachment
// without "contentBytes" read on its own.
std::expected<OutlookNote, OutlookSyncError> list_note_attachments(GraphSession& session, const std::string& note_id);

inline constexpr std::string_view kFullSnapshotCursor = "quillora:outlook-notes:full-snapshot:v1";
inline constexpr std::size_t kMaxListingPages = 1000;
inline constexpr std::size_t kMaxListedNotes = 100'000;

struct NotesListing {
  std::vector<OutlookNote> notes;
  std::string cursor;  // kFullSnapshotCursor
};
// Every note of the account (ids only), page by page: each page visited
// once, at most kMaxListingPages, at most kMaxListedNotes notes; every stop
// discards what was gathered.
std::expected<NotesListing, OutlookSyncError> list_notes_full(GraphSession& session);
// The notes channel's change listing. The full-snapshot cursor reads the full
// listing with no delta request; a stored cursor must pass check_next_link
// (no fall-back when it does not); no cursor starts at me/notes/delta. Pages
// are each visited once, at most kMaxListingPages, at most kMaxListedNotes
// notes; the new cursor is the last page's delta link byte for byte. Of a
// live note only the id is kept (a deletion stays whole). A page
// failing as Unsupported or NotFound gives the full listing instead; every
// other error, CursorExpired included, is returned.
std::expected<NotesListing, OutlookSyncError> list_notes_delta(GraphSession& session,
                                                               const std::optional<std::string>& cursor);
// One GET of the diagnostics with graph_send's status handling.
std::expected<Json, OutlookSyncError> diagnose_request(GraphSession& session, const GraphRequest& request);
// The "@odata.deltaLink" text of a last delta page.
std::expected<std::string, OutlookSyncError> require_delta_link(const Json* delta_link);

// The If-Match header value: weak tags unchanged, others re-quoted once.
std::string if_match_header(std::string_view value);
// Retry-After in whole seconds; none when absent or not an unsigned decimal.
std::optional<std::uint64_t> parse_retry_after(const std::optional<std::string>& value);

}  // namespace quillora::cloud_office
