// The credential store: one sealed file per secret in the credential folder.
//
// Every secret of the program (AI key, cloud client secrets and tokens, the
// local API's pairing token, the collection server's and the Outlook notes
// sign-in) lives in its own file named after the credential, holding
// "quillora-sealed-v1:" and the Base64 of a blob sealed for the current user
// (platform/seal). Files of another system's format, legacy keystream files
// (read once, then rewritten sealed) and damaged files are told apart by
// their error texts. A write replaces the file (durable_file::replace_file)
// and reads it back before it counts, so a crash leaves the old or the new
// value. A ".<name>.migration-backup" older versions left is settled before
// every read and write and deleted with the credential, so a deleted secret
// cannot come back.
//
// The credential folder is set once per process (the first setting wins);
// until then every operation fails with "Secret dir not initialized". The
// store takes no lock of its own and blocks on file I/O; callers that need
// mutual exclusion take their own (the Baidu store's baidu_auth_lock for its record).
// Failures throw quillora::Error with the user-facing text. Secrets are never
// logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillora::secret {

inline constexpr std::string_view kFileMarker = "quillora-sealed-v1:";
inline constexpr std::string_view kProgramPrefix = "quillora-";
// "QUILLORA-SECRET-V1" and a NUL byte, in front of every sealed secret.
inline constexpr std::string_view kPayloadHeader{"QUILLORA-SECRET-V1\0", 19};

// Legacy files are the Base64 of the secret combined by exclusive or with
// SHA-256(kLegacyLabel + credential name), byte i with key byte i mod 32.
inline constexpr std::string_view kLegacyLabel = "quillora.legacy-keystream.v0";
static_assert(kLegacyLabel.size() == 28);

inline constexpr std::string_view kDirNotInitialized = "Secret dir not initialized";

// Credential names.
inline constexpr std::string_view kApiKey = ".quillora-secret";
inline constexpr std::string_view kWebdavPassword = ".quillora-webdav-password";
inline constexpr std::string_view kOnedriveClientSecret = ".quillora-onedrive-client-secret";
inline constexpr std::string_view kBaiduClientSecret = ".quillora-baidu-client-secret";
inline constexpr std::string_view kBaiduToken = ".quillora-baidu";
inline constexpr std::string_view kOnedriveGlobalToken = ".quillora-onedrive-global";
inline constexpr std::string_view kOnedriveChinaToken = ".quillora-onedrive-china";
inline constexpr std::string_view kOnedriveOlderToken = ".quillora-onedrive";
inline constexpr std::string_view kLocalApiToken = ".quillora-local-api-token";
inline constexpr std::string_view kWechatInbox = ".quillora-wechat-inbox";
inline constexpr std::string_view kOutlookNotes = ".quillora-outlook-notes";

inline constexpr std::size_t kPairingTokenLength = 64;

// ---- the folder ----

// Sets the credential folder unless it is set already; later calls do nothing.
void set_secret_dir(std::filesystem::path dir);
// The folder, or nothing while it is unset (or still being set).
std::optional<std::filesystem::path> secret_dir();

// ---- one credential by name ----

// Nothing when the credential is not stored.
std::optional<std::string> read_secret(std::string_view name);
void write_secret(std::string_view name, std::string_view secret);
void delete_secret(std::string_view name);

// The steps behind them.
std::string encode_secret_file(std::string_view secret);
std::string decode_secret_file(std::string_view text);
std::string decode_legacy_secret(std::string_view name, std::string_view text);
void resolve_pending_backup(std::string_view name, const std::filesystem::path& file);
std::filesystem::path migration_backup_path(const std::filesystem::path& file);

// ---- named credentials ----

// "webdav", "onedrive" or "baidu", exactly; else "unsupported sync provider: {}".
std::string sync_client_secret_name(std::string_view provider);

// The pairing token of the local API, created on first use. Two programs that
// create it at once both end with the one that was published first.
std::string local_api_token();
std::string rotate_local_api_token();
bool is_valid_pairing_token(std::string_view token);

// Access and refresh token of a stored record. As JSON it is the front end's
// token result, with "expires_in" always null.
struct StoredToken {
  std::string access_token;
  std::string refresh_token;
};
void to_json(Json& j, const StoredToken& t);
// Lines split at "\n" (a "\r" before it dropped); nothing for an empty record.
std::optional<StoredToken> parse_token_record(std::string_view record);

// "cn", "21vianet" and "china" name the China cloud; anything else the global one.
bool is_china_cloud(std::string_view cloud);
std::optional<StoredToken> get_onedrive_token(std::string_view cloud);
void save_onedrive_token(std::string_view cloud, std::string_view access_token, std::string_view refresh_token);
void clear_onedrive_token(std::string_view cloud);

}  // namespace quillora::secret
