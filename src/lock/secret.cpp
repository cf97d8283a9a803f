/*
 * Stores, reads and deletes one sealed file per credential, and derives from that the pairing
 * token of the local API and the OneDrive token records. A name becomes a path in the folder set
 * by set_secret_dir, and the file's text picks the decoder: sealed when it starts with the program
 * prefix, legacy keystream otherwise. Writes go through a temporary file and a backup of the old
 * value, and reads and writes first settle a backup left by an interrupted run. The folder must be
 * set before anything else, since path building throws until then; it is the one piece of shared
 * state, published through an atomic.
 */
#include "lock/secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/dirs.h"
#include "platform/durable_file.h"
#include "platform/fd.h"
#include "platform/seal.h"
#include "platform/file_read.h"

namespace quillora::secret {
namespace {

namespace fs = std::filesystem;
using platform::durable_file::sync_folder;
using platform::durable_file::write_new_file;

constexpr std::uint64_t kSizeLimit = std::uint64_t{1} << 32;
constexpr std::string_view kBackupSuffix = ".migration-backup";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// ---- the folder: set once, read without waiting ----

enum : int { kUnset, kSetting, kSet };
// kSetting marks the time in which one thread has won the right to write g_dir but has not
// finished. Readers treat it like kUnset, so they never touch a half-written path.
std::atomic<int> g_dir_state{kUnset};
fs::path g_dir;  // written once, before g_dir_state becomes kSet

// The acquire load pairs with the release store in set_secret_dir, so a reader that sees kSet also
// sees the finished path. The path does not change after that, which is why copying it needs no
// mutex.
fs::path require_dir() {
  if (g_dir_state.load(std::memory_order_acquire) != kSet) throw Error(std::string(kDirNotInitialized));
  return g_dir;
}

fs::path credential_path(std::string_view name) { return require_dir() / fs::path(std::string(name)); }

// ---- small file helpers; errors carry the system's text ----

[[noreturn]] void throw_errno() { throw Error(error_text::io_errno(errno)); }

// Looks at the entry itself without following a symbolic link, so a dangling link still counts as
// present.
bool present(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}

// Reads a file that must hold UTF-8 text; nothing when it does not exist.
std::optional<std::string> read_text(const fs::path& p) {
  const platform::Fd fd = platform::open_path(p, O_RDONLY);
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno();
  }
  auto out = platform::read_to_end(fd.get());
  if (!out) throw Error(error_text::io_errno(out.error()));
  if (!text::is_valid_utf8(*out)) throw Error(std::string(kNotUtf8));
  return std::move(*out);
}

// The rename changes the folder and not the file's contents, so the folder is synced as a step of
// its own.
void rename_over(const fs::path& from, const fs::path& to) {
  if (const auto ec = platform::durable_file::rename_entry(from, to)) throw Error(error_text::io(ec));
  sync_folder(to.parent_path());
}

void remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) throw_errno();
}

// "." + file name + suffix, with "secret" for a name that is not UTF-8.
fs::path derived_path(const fs::path& file, std::string_view suffix) {
  // For ".quillora-secret" and the backup suffix this gives "..quillora-secret.migration-backup".
  // The result stays in the credential's own folder, so the renames between the two do not cross a
  // file system.
  std::string base = file.filename().string();
  if (!text::is_valid_utf8(base)) base = "secret";
  return file.parent_path() / ("." + base + std::string(suffix));
}

// The random part keeps two writers of the same credential from sharing a temporary file.
fs::path temporary_path(const fs::path& file) {
  return derived_path(file, "." + uuid::random_hex(16) + ".tmp");
}

// Each UUID text gives 32 hex digits once its hyphens are dropped, so two of them make the 64 that
// kPairingTokenLength demands.
std::string pairing_token_candidate() {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    for (char c : uuid::new_v4()) {
      if (c != '-') out += c;
    }
  }
  return out;
}

// The prefix ends in a hyphen, which the standard Base64 alphabet lacks, so ordinary legacy text
// cannot be mistaken for a marked file.
bool starts_with_program_prefix(std::string_view s) {
  return s.size() >= kProgramPrefix.size() && s.starts_with(kProgramPrefix);
}

// Decodes a credential file's text as every reader of the store does.
std::string decode_any(std::string_view name, std::string_view text_in) {
  const std::string trimmed = text::trim_white_space(text_in);
  if (starts_with_program_prefix(trimmed)) return decode_secret_file(trimmed);
  return decode_legacy_secret(name, trimmed);
}

// Tells whether a file would yield a secret, for choosing between a credential and its backup. A
// missing file and a failed read or unseal all count as no.
bool decodes(std::string_view name, const fs::path& p) {
  try {
    const auto content = read_text(p);
    if (!content) return false;
    std::string secret = decode_any(name, *content);
    sodium_memzero(secret.data(), secret.size());
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Lengths are compared first because sodium_memcmp takes a single length for both sides. Empty
// inputs skip the call, as their data pointers may be null.
bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

// The credential's name is part of the key, so a legacy file has to be decoded under the name it
// was written for.
std::array<unsigned char, 32> legacy_key(std::string_view name) {
  hash::Sha256 h;
  h.update(kLegacyLabel);
  h.update(name);
  return h.finish_raw();
}

}  // namespace

// ---- the folder ----

void set_secret_dir(fs::path dir) {
  int expected = kUnset;
  // One caller can move the state out of kUnset. A later caller returns at once, possibly before
  // the winner has stored kSet, so its return does not promise that the folder is readable yet.
  if (!g_dir_state.compare_exchange_strong(expected, kSetting, std::memory_order_acq_rel)) return;
  g_dir = std::move(dir);
  g_dir_state.store(kSet, std::memory_order_release);
}

std::optional<fs::path> secret_dir() {
  if (g_dir_state.load(std::memory_order_acquire) != kSet) return std::nullopt;
  return g_dir;
}

// ---- format ----

std::string encode_secret_file(std::string_view secret) {
  const fs::path dir = require_dir();
  // The header's 19 bytes count towards the limit, so the longest accepted secret is 2^32 - 20
  // bytes.
  if (secret.size() + kPayloadHeader.size() >= kSizeLimit) throw Error("凭据内容过大");
  std::string payload;
  // Reserving the full size keeps append from reallocating, which would leave an unwiped copy of
  // the secret in freed memory.
  payload.reserve(kPayloadHeader.size() + secret.size());
  payload.append(kPayloadHeader).append(secret);
  std::string blob;
  try {
    blob = platform::seal::seal(dir, payload);
  } catch (const Error& e) {
    sodium_memzero(payload.data(), payload.size());
    throw Error(fmt::format("Windows 无法保护凭据: {}", e.what()));
  }
  sodium_memzero(payload.data(), payload.size());
  return std::string(kFileMarker) + base64::encode(blob);
}

std::string decode_secret_file(std::string_view file_text) {
  // The full marker is tested before the shorter program prefix, which it also starts with. Text
  // such as "quillora-other:" therefore reaches the unsupported-format error further down, and
  // text with neither gets the missing-marker error.
  if (file_text.size() >= kFileMarker.size() && file_text.starts_with(kFileMarker)) {
    const std::string body = text::trim_white_space(file_text.substr(kFileMarker.size()));
    const auto blob = base64::decode(body);
    if (!blob) throw Error("凭据文件编码无效");
    if (blob->size() >= kSizeLimit) throw Error("凭据内容过大");
    std::string payload;
    try {
      payload = platform::seal::unseal(require_dir(), *blob);
    } catch (const Error& e) {
      // require_dir is called inside the try block, so its error lands here too. It is passed on
      // unwrapped to keep its fixed text apart from unsealing failures.
      if (e.what() == kDirNotInitialized) throw;
      throw Error(fmt::format("Windows 无法解密凭据: {}", e.what()));
    }
    // A blob may unseal correctly and still hold something else; the header shows that the payload
    // was written as a credential.
    if (payload.size() >= kPayloadHeader.size() && payload.starts_with(kPayloadHeader)) {
      std::string secret = payload.substr(kPayloadHeader.size());
      sodium_memzero(payload.data(), payload.size());
      if (!text::is_valid_utf8(secret)) {
        sodium_memzero(secret.data(), secret.size());
        throw Error("凭据文件内容不是有效 UTF-8");
      }
      return secret;
    }
    sodium_memzero(payload.data(), payload.size());
    throw Error("凭据文件不属于 Quillora");
  }
  if (starts_with_program_prefix(file_text)) throw Error("凭据文件来自其他系统或不支持的格式版本，请重新授权");
  throw Error("凭据文件缺少安全格式标记");
}

std::string decode_legacy_secret(std::string_view name, std::string_view file_text) {
  auto data = base64::decode(text::trim_white_space(file_text));
  if (!data) throw Error("旧版凭据文件已损坏");
  auto key = legacy_key(name);
  // Exclusive or undoes itself, so applying the key again restores the text. The key repeats every
  // 32 bytes: byte 33 is combined with key byte 1.
  for (std::size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<char>((*data)[i] ^ key[i % key.size()]);
  sodium_memzero(key.data(), key.size());
  if (!text::is_valid_utf8(*data)) {
    sodium_memzero(data->data(), data->size());
    throw Error("旧版凭据文件已损坏");
  }
  return std::move(*data);
}

fs::path migration_backup_path(const fs::path& file) {
  if (!file.has_parent_path()) throw Error("凭据目录无效");
  return derived_path(file, kBackupSuffix);
}

// ---- settling a replacement that was cut short ----

void resolve_pending_backup(std::string_view name, const fs::path& file) {
  // Settles what an interrupted write_secret can leave. With the backup alone, the crash fell
  // between its two renames and the old value returns. With both present, a credential that
  // decodes wins and the backup goes; otherwise a backup that decodes takes its place.
  const fs::path backup = migration_backup_path(file);
  if (!present(backup)) return;
  if (!present(file)) {
    rename_over(backup, file);
    return;
  }
  if (decodes(name, file)) {
    remove_file(backup);
    return;
  }
  // The backup is tested before anything is removed, so when neither decodes both files stay on
  // disk.
  if (!decodes(name, backup)) throw Error("凭据文件及其恢复备份均已损坏");
  // A crash after this removal leaves the backup alone, which the next call handles by renaming it
  // into place.
  remove_file(file);
  rename_over(backup, file);
}

// ---- read, write, delete ----

std::optional<std::string> read_secret(std::string_view name) {
  const fs::path file = credential_path(name);
  resolve_pending_backup(name, file);
  const auto content = read_text(file);
  if (!content) return std::nullopt;
  const std::string trimmed = text::trim_white_space(*content);
  if (starts_with_program_prefix(trimmed)) return decode_secret_file(trimmed);

  // A legacy value is migrated while it is read. Failing to rewrite it does not fail the read,
  // because the secret is already decoded.
  std::string secret = decode_legacy_secret(name, trimmed);
  try {
    write_secret(name, secret);
  } catch (const Error&) {
    return secret;  // still legacy on disk; migrated on a later read
  }
  std::optional<std::string> again;
  try {
    // The nested call normally finds the sealed file just written and returns through the branch
    // above, so it does not migrate again. An empty result, as after a deletion in between, is not
    // treated as a mismatch.
    again = read_secret(name);
  } catch (const Error&) {
    return secret;
  }
  if (again && !same_bytes(*again, secret)) throw Error("凭据迁移验证失败");
  return secret;
}

void write_secret(std::string_view name, std::string_view secret) {
  const fs::path file = credential_path(name);
  resolve_pending_backup(name, file);
  // Sealing comes before the credential is moved, so a sealing failure leaves the stored value in
  // place.
  const std::string encoded = encode_secret_file(secret);
  if (!file.has_parent_path()) throw Error("凭据目录无效");
  platform::dirs::ensure_private_dir(file.parent_path());

  const fs::path tmp = temporary_path(file);
  std::optional<std::string> failure;
  bool backed_up = false;
  fs::path backup;
  try {
    write_new_file(tmp, encoded);
    // With no old value, one rename publishes the file. Otherwise the old file moves to the backup
    // name first, so at each point either the credential or its backup exists under a name that
    // resolve_pending_backup knows.
    if (!present(file)) {
      rename_over(tmp, file);
    } else {
      backup = migration_backup_path(file);
      // Any earlier backup was settled above, so one found here appeared since. Renaming over it
      // could destroy the last good copy of another write.
      if (present(backup)) throw Error("检测到尚未恢复的凭据备份");
      rename_over(file, backup);
      try {
        rename_over(tmp, file);
      } catch (const Error&) {
        platform::durable_file::rename_back(backup, file);
        throw;
      }
      // Set once both renames are done; the steps below restore or delete the backup on the
      // strength of this flag.
      backed_up = true;
    }
  } catch (const Error& e) {
    // The message is kept and thrown later, so the temporary file is cleaned up on the failing
    // path too.
    failure = e.what();
  }
  if (present(tmp)) ::unlink(tmp.c_str());
  if (failure) throw Error(*failure);

  // Read back what was written before the old value is let go.
  std::optional<std::string> verify_failure;
  try {
    const auto content = read_text(file);
    if (!content) throw Error(error_text::io_errno(ENOENT));
    // Accepts the sealed format alone, unlike decode_any: a legacy file found here would mean the
    // new text did not land.
    std::string stored = decode_secret_file(text::trim_white_space(*content));
    const bool same = same_bytes(stored, secret);
    sodium_memzero(stored.data(), stored.size());
    if (!same) throw Error("凭据写入验证失败");
  } catch (const Error& e) {
    verify_failure = e.what();
  }
  if (verify_failure) {
    if (backed_up) {
      ::unlink(file.c_str());
      platform::durable_file::rename_back(backup, file);
    }
    throw Error(*verify_failure);
  }
  // The backup goes last. A crash just before this line leaves both files, and the next read or
  // write keeps the new one because it decodes.
  if (backed_up) remove_file(backup);
}

void delete_secret(std::string_view name) {
  const fs::path file = credential_path(name);
  // The backup goes first: were the credential deleted first and the backup
  // left, the next read would bring the deleted value back.
  const fs::path backup = migration_backup_path(file);
  // A missing file is not an error, so deleting a credential twice succeeds.
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) throw_errno();
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw_errno();
}

// ---- named credentials ----

std::string sync_client_secret_name(std::string_view provider) {
  if (provider == "webdav") return std::string(kWebdavPassword);
  if (provider == "onedrive") return std::string(kOnedriveClientSecret);
  if (provider == "baidu") return std::string(kBaiduClientSecret);
  throw Error(fmt::format("unsupported sync provider: {}", provider));
}

// Explicit ranges keep the test independent of the locale. Upper and lower case both pass.
bool is_valid_pairing_token(std::string_view token) {
  if (token.size() != kPairingTokenLength) return false;
  for (char c : token) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string local_api_token() {
  if (auto stored = read_secret(kLocalApiToken)) {
    // A malformed stored token is reported and not replaced, since a new one would silently break
    // existing pairings.
    if (!is_valid_pairing_token(*stored)) throw Error("本地剪藏配对密钥已损坏");
    return *stored;
  }
  const fs::path file = credential_path(kLocalApiToken);
  resolve_pending_backup(kLocalApiToken, file);
  if (!file.has_parent_path()) throw Error("凭据目录无效");
  platform::dirs::ensure_private_dir(file.parent_path());
  const std::string token = pairing_token_candidate();
  const std::string encoded = encode_secret_file(token);
  if (!present(file)) {
    try {
      // keep_existing makes publishing fail when the file already exists, so a token another
      // program has handed out is not overwritten.
      platform::durable_file::publish_file(file, encoded, {.publish = platform::durable_file::Publish::keep_existing});
      return token;
    } catch (const platform::durable_file::FileError& e) {
      // An existing file means the race was lost, whatever the error code, and control falls
      // through to read the winner's token.
      if (e.code() != EEXIST && !present(file)) throw;
    }
  }
  // Another program created it first: its token is the one.
  const auto winner = read_secret(kLocalApiToken);
  if (winner && winner->size() == kPairingTokenLength) return *winner;
  throw Error("无法读取本地剪藏配对密钥");
}

// With no backup pending, write_secret does not decode the old file, so this also replaces a token
// that local_api_token rejects.
std::string rotate_local_api_token() {
  std::string token = pairing_token_candidate();
  write_secret(kLocalApiToken, token);
  return token;
}

void to_json(Json& j, const StoredToken& t) {
  j = Json{{"access_token", t.access_token}, {"refresh_token", t.refresh_token}, {"expires_in", nullptr}};
}

// "abc\r\ndef\nx" gives access token "abc" and refresh token "def", and the third line is ignored.
// A record without a line feed leaves the refresh token empty.
std::optional<StoredToken> parse_token_record(std::string_view record) {
  if (record.empty()) return std::nullopt;
  auto line = [](std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return std::string(s);
  };
  StoredToken out;
  const std::size_t first = record.find('\n');
  out.access_token = line(record.substr(0, first));
  if (first != std::string_view::npos) {
    const std::string_view rest = record.substr(first + 1);
    out.refresh_token = line(rest.substr(0, rest.find('\n')));
  }
  return out;
}

bool is_china_cloud(std::string_view cloud) { return cloud == "cn" || cloud == "21vianet" || cloud == "china"; }

std::optional<StoredToken> get_onedrive_token(std::string_view cloud) {
  const bool china = is_china_cloud(cloud);
  auto read_quietly = [](std::string_view name) -> std::optional<std::string> {
    try {
      return read_secret(name);
    } catch (const Error&) {
      return std::nullopt;
    }
  };
  // A record that was read but is empty ends the search here with nothing; the fallback below is
  // for a record that is missing or unreadable.
  if (const auto value = read_quietly(china ? kOnedriveChinaToken : kOnedriveGlobalToken)) {
    return parse_token_record(*value);
  }
  if (!china) return std::nullopt;
  const auto older = read_quietly(kOnedriveOlderToken);
  return older ? parse_token_record(*older) : std::nullopt;
}

// The line feed is the separator parse_token_record splits at, so neither token may contain one.
void save_onedrive_token(std::string_view cloud, std::string_view access_token, std::string_view refresh_token) {
  write_secret(is_china_cloud(cloud) ? kOnedriveChinaToken : kOnedriveGlobalToken,
               fmt::format("{}\n{}", access_token, refresh_token));
}

void clear_onedrive_token(std::string_view cloud) {
  if (!is_china_cloud(cloud)) {
    delete_secret(kOnedriveGlobalToken);
    return;
  }
  std::optional<std::string> first_error;
  try {
    delete_secret(kOnedriveChinaToken);
  } catch (const Error& e) {
    first_error = e.what();
  }
  // Tried even when the first deletion failed, because get_onedrive_token falls back to the older
  // record for the China cloud.
  try {
    delete_secret(kOnedriveOlderToken);
  } catch (const Error&) {
  }
  if (first_error) throw Error(*first_error);
}

}  // namespace quillora::secret
