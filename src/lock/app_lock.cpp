/*
 * Keeps the password lock of the program: it loads and saves a small JSON settings file, checks
 * passwords and recovery codes against Argon2id hashes, and switches the locked flag.
 * load_app_lock builds the shared state at the start; apply_credential_action, change_options and
 * lock_now then change it under lock.mutex, and the first two write the file before they touch
 * memory. The locked and lock_on_leave flags can also be read without that mutex, which the
 * session watch relies on. Hooks have a mutex of their own and are called after lock.mutex is
 * released. Failures reach the caller as Error with a text for the user.
 */
#include "lock/app_lock.h"

#include <argon2.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/dirs.h"
#include "platform/durable_file.h"
#include "platform/fd.h"

namespace quillora::lock {

void AppLock::set_hooks(LockHooks hooks) {
  std::lock_guard guard(hooks_mutex_);
  hooks_ = std::move(hooks);
}

// Gives a copy, so the caller runs the hooks without holding hooks_mutex_ and a later set_hooks
// cannot change them halfway through.
LockHooks AppLock::hooks() const {
  std::lock_guard guard(hooks_mutex_);
  return hooks_;
}

void to_json(OrderedJson& j, const LockOptions& o) {
  j = OrderedJson{{"idleMinutes", o.idle_minutes}, {"lockOnLeave", o.lock_on_leave}};
}

}  // namespace quillora::lock

namespace quillora::app_lock {
namespace {

namespace fs = std::filesystem;
using platform::durable_file::sync_folder;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "quillora_lib::app_lock";
constexpr std::string_view kPolicyMessage = "请使用至少 8 个字符的密码，最多 256 字节";
constexpr std::string_view kWrongCredential = "密码或恢复码不正确";
constexpr std::size_t kRecoveryDigits = 32;
// The 32 digits are shown as four groups of 8, joined by hyphens.
constexpr std::size_t kRecoveryGroup = 8;

[[noreturn]] void fail(std::string_view message) { throw Error(std::string(message)); }

// Whole seconds left until `until`, rounded up from whole milliseconds.
std::uint64_t seconds_left(Clock::time_point until, Clock::time_point now) {
  if (until <= now) return 0;
  const auto ms = std::chrono::duration_cast<milliseconds>(until - now).count();
  // Rounds up so a running lockout does not show 0 too early: 1200 ms gives (1200 + 999) / 1000 =
  // 2, and 1000 ms gives 1. Less than one whole millisecond counts as 0, which verify_credential
  // takes as expired.
  return static_cast<std::uint64_t>((ms + 999) / 1000);
}

bool parse_decimal(std::string_view s, std::uint32_t& out) {
  // One spelling per number: "0" passes, "07" and "" do not. Ten digits at most also keep the sum
  // below far inside 64 bits, so it cannot wrap before the range check; "4294967296" gets that far
  // and is refused there.
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

std::optional<std::string> decode_b64_unpadded(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Decoding only shrinks the text (4 characters become 3 bytes), so a buffer of the input's size
  // is always enough; it is cut to the real length at the end.
  std::string out(s.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium stops at a foreign character and still reports
  // success. Comparing end with the end of the input is what refuses text with trailing rubbish.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr, &len,
                        &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != s.data() + s.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Keeps empty parts, so a text that starts with the separator gives an empty first part; parse_phc
// counts on that. An empty text gives one empty part. The views point into s and must not outlive
// it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Hashes the typed secret again with the stored salt and costs, then compares in constant time. A
// failure inside Argon2, such as too little memory, counts as no match. The computed hash is wiped
// before returning.
bool matches(const PhcHash& phc, std::string_view typed) {
  std::string out(phc.hash.size(), '\0');
  const int rc = argon2_hash(phc.passes, phc.memory_kib, phc.lanes, typed.data(), typed.size(), phc.salt.data(),
                             phc.salt.size(), out.data(), out.size(), nullptr, 0, Argon2_id,
                             static_cast<argon2_version>(phc.version));
  const bool same = rc == ARGON2_OK && sodium_memcmp(out.data(), phc.hash.data(), out.size()) == 0;
  sodium_memzero(out.data(), out.size());
  return same;
}

void call_quietly(const auto& f, auto&&... args) {
  if (!f) return;
  try {
    f(args...);
  } catch (...) {
    // Locking goes on whatever a hook does.
  }
}

// Reads the status at the moment of the call, so callers change the state first and still hold
// lock.mutex here.
CredentialResponse respond(const AppLock& lock, std::optional<WipedText> code) {
  return CredentialResponse{current_status(lock), std::move(code)};
}

}  // namespace

bool is_allowed_idle_minutes(std::uint32_t minutes) {
  return std::find(std::begin(kAllowedIdleMinutes), std::end(kAllowedIdleMinutes), minutes) !=
         std::end(kAllowedIdleMinutes);
}

// ---- records ----

LockOptions lock_options_from_json(const Json& j) {
  json::require_record(j, "LockOptions", 2, 2);
  const Json* idle = json::record_field(j, 0, "idleMinutes");
  if (idle == nullptr) throw json::ParseError("missing field `idleMinutes`");
  const Json* leave = json::record_field(j, 1, "lockOnLeave");
  if (leave == nullptr) throw json::ParseError("missing field `lockOnLeave`");
  return LockOptions{json::as_u32(*idle), json::as_bool(*leave)};
}

std::string credentials_file_text(const Credentials& c) {
  OrderedJson options = c.options;
  // parse_credentials_file demands these same four names, and the options go through to_json
  // above, whose keys lock_options_from_json reads. Renaming a key on one side makes existing
  // files unreadable, which load_app_lock turns into a storage error.
  const OrderedJson j{{"version", c.version},
                      {"password_hash", c.password_hash},
                      {"recovery_hash", c.recovery_hash},
                      {"options", options}};
  return j.dump();
}

Credentials parse_credentials_file(std::string_view bytes) {
  const Json j = json::parse_strict(bytes);
  json::require_record(j, "Credentials", 4, 4);
  auto field = [&](std::size_t index, std::string_view name) -> const Json& {
    const Json* v = json::record_field(j, index, name);
    if (v == nullptr) throw json::ParseError(fmt::format("missing field `{}`", name));
    return *v;
  };
  Credentials c;
  const std::uint32_t version = json::as_u32(field(0, "version"));
  // Checked before narrowing to 8 bits: 257 would otherwise wrap to 1 and pass as the supported
  // version in load_app_lock.
  if (version > UINT8_MAX) throw json::ParseError("version out of range");
  c.version = static_cast<std::uint8_t>(version);
  c.password_hash = json::as_string(field(1, "password_hash"));
  c.recovery_hash = json::as_string(field(2, "recovery_hash"));
  c.options = lock_options_from_json(field(3, "options"));
  return c;
}

void to_json(OrderedJson& j, const AppLockStatus& s) {
  OrderedJson options = s.options;
  j = OrderedJson{{"enabled", s.enabled},
                  {"locked", s.locked},
                  {"storageError", s.storage_error},
                  {"options", options},
                  {"retryAfter", s.retry_after}};
}

// Wipes the old secret before taking the new one. The source is wiped too, since moving a short
// string copies its characters and may leave them behind. Without the self-check, moving an object
// onto itself would erase its value.
WipedText& WipedText::operator=(WipedText&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

void WipedText::wipe() noexcept {
  // Covers the whole capacity, not just the current length, so the tail of a longer earlier value
  // goes as well. sodium_memzero is not optimized away as a plain memset could be.
  if (value_.capacity() > 0) sodium_memzero(value_.data(), value_.capacity());
  value_.clear();
}

// Takes the JSON as an rvalue because the secrets are moved out of it into WipedText; afterwards
// the caller must not read those fields from j.
CredentialAction credential_action_from_json(Json&& j) {
  if (!j.is_object()) throw json::invalid_type(j, "internally tagged enum CredentialAction");
  auto take = [&](std::string_view key) {
    auto it = j.find(key);
    if (it == j.end()) throw json::ParseError(fmt::format("missing field `{}`", key));
    if (!it->is_string()) throw json::invalid_type(*it, "a string");
    return WipedText(std::move(it->get_ref<std::string&>()));
  };
  auto kind_it = j.find("kind");
  if (kind_it == j.end()) throw json::ParseError("missing field `kind`");
  if (!kind_it->is_string()) throw json::invalid_type(*kind_it, "a string");
  const std::string kind = kind_it->get<std::string>();
  // The last return below relies on this list: a kind that matches no branch becomes Disable. A
  // new kind needs both an entry here and a branch of its own.
  json::require_variant(kind, {"enable", "unlock", "recover", "changePassword", "replaceRecoveryCode", "disable"});
  if (kind == "enable") return Enable{take("password")};
  if (kind == "unlock") return Unlock{take("password")};
  if (kind == "recover") {
    WipedText code = take("recoveryCode");
    return Recover{std::move(code), take("newPassword")};
  }
  if (kind == "changePassword") {
    WipedText password = take("password");
    return ChangePassword{std::move(password), take("newPassword")};
  }
  if (kind == "replaceRecoveryCode") return ReplaceRecoveryCode{take("password")};
  return Disable{take("password")};
}

void to_json(OrderedJson& j, const CredentialResponse& r) {
  OrderedJson status = r.status;
  // The member is present in every response, as null unless the action made a new code.
  j = OrderedJson{{"status", status}, {"recoveryCode", nullptr}};
  if (r.recovery_code) j["recoveryCode"] = r.recovery_code->str();
}

// ---- the state ----

std::shared_ptr<AppLock> load_app_lock(const fs::path& data_dir) {
  auto lock = std::make_shared<AppLock>(data_dir / kSettingsFileName);
  // Fails closed: an unreadable or invalid file leaves the program locked, with no credentials and
  // storage_error set. current_status then reports it as enabled, and apply_credential_action
  // refuses every action.
  auto storage_failure = [&] {
    lock->data = LockData{};
    lock->data.storage_error = true;
    lock->locked.store(true);
    lock->lock_on_leave.store(false);
    return lock;
  };

  const platform::Fd fd = platform::open_path(lock->path, O_RDONLY);
  if (!fd) {
    // Only a file that does not exist means the lock was never enabled; any other failure to open
    // it, such as missing permission, must not unlock the program.
    if (errno == ENOENT || errno == ENOTDIR) return lock;  // disabled
    return storage_failure();
  }
  // One byte more than allowed, so an oversized file shows itself by got exceeding
  // kMaxSettingsBytes without being read whole.
  std::string bytes(kMaxSettingsBytes + 1, '\0');
  std::size_t got = 0;
  bool read_failed = false;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (read_failed) return storage_failure();
  bytes.resize(got);

  Credentials c;
  try {
    c = parse_credentials_file(bytes);
  } catch (const Error&) {
    return storage_failure();
  } catch (const std::exception&) {
    return storage_failure();
  }
  // Both hashes are parsed here just to check them, so a damaged one is found at the start and not
  // at the first attempt to unlock.
  if (got > kMaxSettingsBytes || c.version != 1 || !is_allowed_idle_minutes(c.options.idle_minutes) ||
      !parse_phc(c.password_hash) || !parse_phc(c.recovery_hash)) {
    return storage_failure();
  }
  const bool leave = c.options.lock_on_leave;
  lock->data.credentials = std::move(c);
  // A program with credentials starts locked, whatever its state was when it last ended.
  lock->locked.store(true);
  lock->lock_on_leave.store(leave);
  return lock;
}

// Writes the file only and leaves lock.data alone; callers put the new credentials in memory once
// this has returned. Each failure handled here becomes kStorageError.
void save_app_lock(const AppLock& lock, const Credentials& credentials) {
  const fs::path folder = lock.path.parent_path();
  if (folder.empty()) fail(kStorageError);
  try {
    platform::dirs::ensure_private_dir(folder);
  } catch (const Error&) {
    fail(kStorageError);
  }

  try {
    platform::durable_file::publish_file(lock.path, credentials_file_text(credentials));
  } catch (const platform::durable_file::FileError&) {
    fail(kStorageError);
  }
}

// Reads lock.data without locking, so the caller holds lock.mutex. A storage error counts as
// enabled, and without credentials the default options are reported.
AppLockStatus current_status(const AppLock& lock) {
  AppLockStatus s;
  s.enabled = lock.data.credentials.has_value() || lock.data.storage_error;
  s.locked = lock.locked.load();
  s.storage_error = lock.data.storage_error;
  s.options = lock.data.credentials ? lock.data.credentials->options : LockOptions{};
  s.retry_after = lock.data.locked_until ? seconds_left(*lock.data.locked_until, lock.now()) : 0;
  return s;
}

// ---- hashes ----

std::optional<PhcHash> parse_phc(std::string_view text) {
  const auto parts = split(text, '$');
  // The text starts with '$', so its split has an empty first part, then the algorithm, version,
  // costs, salt and hash: six parts.
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return std::nullopt;
  PhcHash phc;
  if (!parts[2].starts_with("v=") || !parse_decimal(parts[2].substr(2), phc.version) ||
      phc.version != kArgonVersion) {
    return std::nullopt;
  }
  // Each entry points at the field of phc it fills. The costs may come in any order, but each
  // exactly once: a second "m=" is refused by seen, and a missing one by the loop after it.
  struct Param {
    std::string_view key;
    std::uint32_t* value;
    bool seen = false;
  } params[] = {{"m", &phc.memory_kib}, {"t", &phc.passes}, {"p", &phc.lanes}};
  for (std::string_view item : split(parts[3], ',')) {
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    Param* param = nullptr;
    for (Param& candidate : params) {
      if (candidate.key == item.substr(0, eq)) param = &candidate;
    }
    if (param == nullptr || param->seen || !parse_decimal(item.substr(eq + 1), *param->value)) return std::nullopt;
    param->seen = true;
  }
  for (const Param& param : params) {
    if (!param.seen) return std::nullopt;
  }
  // Bounds what a stored hash can make matches spend, since memory and passes are handed to Argon2
  // as they stand in the file.
  if (phc.memory_kib < kStoredMemoryMinKib || phc.memory_kib > kStoredMemoryMaxKib) return std::nullopt;
  if (phc.passes < kStoredPassesMin || phc.passes > kStoredPassesMax || phc.lanes != kArgonLanes) return std::nullopt;
  auto salt = decode_b64_unpadded(parts[4]);
  auto hash = decode_b64_unpadded(parts[5]);
  if (!salt || !hash) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  return phc;
}

// Gives the encoded text with a fresh random salt, so the same secret hashes differently each time
// and can only be checked through parse_phc and matches.
std::string hash_credential(std::string_view secret) {
  unsigned char salt[kSaltBytes];
  try {
    uuid::random_bytes(salt, sizeof salt);
  } catch (const Error&) {
    fail(kStorageError);
  }
  const std::size_t size =
      argon2_encodedlen(kArgonPasses, kArgonMemoryKib, kArgonLanes, kSaltBytes, kArgonOutputBytes, Argon2_id);
  std::string encoded(size, '\0');
  const int rc = argon2id_hash_encoded(kArgonPasses, kArgonMemoryKib, kArgonLanes, secret.data(), secret.size(), salt,
                                       sizeof salt, kArgonOutputBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) fail(kStorageError);
  // argon2_encodedlen counts the terminating null, so the string is cut to the text before it; a
  // null kept at the end would stop parse_phc from decoding the hash.
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return encoded;
}

// Drops the 4 hyphens of a 36-character UUID, which leaves 32 hex digits, and makes them upper
// case. The hash covers the bare digits while the display text has hyphens;
// normalize_recovery_code brings typed input back to the hashed form, so the two must change
// together.
RecoveryCode new_recovery_code() {
  WipedText uuid_text(uuid::new_v4());
  std::string digits_raw;
  digits_raw.reserve(kRecoveryDigits);
  for (char c : uuid_text.str()) {
    if (c != '-') digits_raw += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const WipedText digits(std::move(digits_raw));
  std::string hash = hash_credential(digits.str());
  std::string display;
  display.reserve(kRecoveryDigits + 3);
  for (std::size_t i = 0; i < kRecoveryDigits; i += kRecoveryGroup) {
    if (i > 0) display += '-';
    display.append(digits.str(), i, kRecoveryGroup);
  }
  return RecoveryCode{WipedText(std::move(display)), std::move(hash)};
}

void check_password_policy(std::string_view password) {
  // The upper limit counts bytes, the lower one code points without the white space around them.
  // Trimming serves the count only: the password is hashed as typed, outer spaces included.
  if (password.size() > kMaxSecretBytes || text::code_point_count(text::trim_white_space(password)) < kMinPasswordChars)
    fail(kPolicyMessage);
}

WipedText normalize_recovery_code(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (char c : typed) {
    if (c == ' ' || c == '-') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return WipedText(std::move(out));
}

// Throws unless the secret is right, and keeps the failure count and lockout in data, so the
// caller must hold the lock's mutex. Password and recovery code share one count.
void verify_credential(LockData& data, Clock::time_point now, std::string_view typed, bool use_recovery) {
  if (data.locked_until) {
    // Comes before any hashing, so an attempt during a lockout costs no Argon2 work and does not
    // lengthen the wait, even if the secret is right.
    if (const auto left = seconds_left(*data.locked_until, now); left > 0)
      throw Error(fmt::format("请在 {} 秒后重试", left));
  }
  if (!data.credentials) fail(kNotEnabled);
  const auto phc = parse_phc(use_recovery ? data.credentials->recovery_hash : data.credentials->password_hash);
  if (!phc) fail(kStorageError);
  // A secret over the limit is not hashed but still counts as a failed attempt.
  if (typed.size() <= kMaxSecretBytes && matches(*phc, typed)) {
    data.failed_attempts = 0;
    data.locked_until.reset();
    return;
  }
  if (data.failed_attempts < UINT32_MAX) ++data.failed_attempts;
  if (data.failed_attempts <= kFreeFailures) fail(kWrongCredential);
  // The first failure past the free ones gives 0 doublings and a wait of kFirstLockout, the next
  // twice that, then four times. The cap stops the growth and keeps the shift in range.
  const std::uint32_t doublings = std::min(data.failed_attempts - (kFreeFailures + 1), kMaxLockoutDoublings);
  const auto delay = kFirstLockout * (1 << doublings);
  data.locked_until = now + delay;
  throw Error(fmt::format("验证未通过。请在 {} 秒后重试", delay.count()));
}

// ---- credential actions ----

CredentialResponse apply_credential_action(AppLock& lock, CredentialAction action) {
  // Held through the hashing and the file write, so actions run one at a time and lock_now waits
  // for one in progress.
  std::lock_guard guard(lock.mutex);
  LockData& data = lock.data;
  if (data.storage_error) fail(kStorageError);

  // File first, memory second: if saving throws, the old credentials stay valid in both places.
  auto store = [&](Credentials c) {
    save_app_lock(lock, c);
    data.credentials = std::move(c);
  };

  return std::visit(
      [&](auto& a) -> CredentialResponse {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Enable>) {
          if (data.credentials) fail("应用锁已经开启");
          check_password_policy(a.password.str());
          // The plain code exists only in this response; the file gets its hash. The locked flag
          // is not touched, so enabling leaves the program open.
          RecoveryCode code = new_recovery_code();
          Credentials c{1, hash_credential(a.password.str()), std::move(code.hash), LockOptions{}};
          const bool leave = c.options.lock_on_leave;
          store(std::move(c));
          lock.lock_on_leave.store(leave);
          return respond(lock, std::move(code.display));
        } else if constexpr (std::is_same_v<A, Unlock>) {
          if (!lock.locked.load() || !data.credentials) fail("当前无需解锁");
          verify_credential(data, lock.now(), a.password.str(), false);
          lock.locked.store(false);
          return respond(lock, std::nullopt);
        } else if constexpr (std::is_same_v<A, Recover>) {
          const WipedText typed = normalize_recovery_code(a.recovery_code.str());
          if (!lock.locked.load() || !data.credentials) fail("请从锁定界面恢复密码");
          // Checked before the recovery code, so an unsuitable new password uses up no attempt.
          check_password_policy(a.new_password.str());
          verify_credential(data, lock.now(), typed.str(), true);
          // Recovery replaces the code as well: once the save succeeds, the one just typed no
          // longer works.
          RecoveryCode code = new_recovery_code();
          Credentials c = *data.credentials;
          c.password_hash = hash_credential(a.new_password.str());
          c.recovery_hash = std::move(code.hash);
          store(std::move(c));
          // Unlocks only after the save; if that throws, the program stays locked and the old
          // recovery code still holds.
          lock.locked.store(false);
          return respond(lock, std::move(code.display));
        } else if constexpr (std::is_same_v<A, ChangePassword>) {
          if (lock.locked.load()) fail(kLockedMessage);
          check_password_policy(a.new_password.str());
          // Also throws when no credentials exist, which is why they can be dereferenced below
          // without a check of their own; the two branches that follow rely on the same.
          verify_credential(data, lock.now(), a.password.str(), false);
          Credentials c = *data.credentials;
          c.password_hash = hash_credential(a.new_password.str());
          store(std::move(c));
          return respond(lock, std::nullopt);
        } else if constexpr (std::is_same_v<A, ReplaceRecoveryCode>) {
          if (lock.locked.load()) fail(kLockedMessage);
          verify_credential(data, lock.now(), a.password.str(), false);
          RecoveryCode code = new_recovery_code();
          Credentials c = *data.credentials;
          c.recovery_hash = std::move(code.hash);
          store(std::move(c));
          return respond(lock, std::move(code.display));
        } else {
          static_assert(std::is_same_v<A, Disable>);
          if (lock.locked.load()) fail(kLockedMessage);
          verify_credential(data, lock.now(), a.password.str(), false);
          // The file goes first: if it cannot be removed, the credentials stay in memory and the
          // lock stays enabled.
          if (::unlink(lock.path.c_str()) != 0) fail(kStorageError);
          // Syncs the folder so the removal itself reaches the disk and the old file does not come
          // back after a power cut.
          sync_folder(lock.path.parent_path());
          lock.lock_on_leave.store(false);
          data.credentials.reset();
          return respond(lock, std::nullopt);
        }
      },
      action);
}

// ---- locking ----

AppLockStatus lock_now(AppLock& lock) {
  AppLockStatus snapshot;
  {
    // The scope ends before the hooks run, so a hook may call back into functions that take
    // lock.mutex without a deadlock. By then locked is already set.
    std::lock_guard guard(lock.mutex);
    lock.locked.store(lock.data.credentials.has_value() || lock.data.storage_error);
    snapshot = current_status(lock);
  }
  // With neither credentials nor a storage error there is nothing to lock, and no hook is called.
  if (!snapshot.locked) return snapshot;
  const LockHooks hooks = lock.hooks();
  call_quietly(hooks.run_in_main_page, kPageMarkerScript);
  call_quietly(hooks.stop_local_api);
  call_quietly(hooks.close_other_windows);
  call_quietly(hooks.emit_to_main, kLockedEvent);
  return snapshot;
}

// Needs the program unlocked but asks for no password. As with the credentials, a failed save
// leaves the options in memory unchanged.
AppLockStatus change_options(AppLock& lock, const LockOptions& options) {
  if (!is_allowed_idle_minutes(options.idle_minutes)) fail("不支持的自动锁定时间");
  std::lock_guard guard(lock.mutex);
  if (lock.locked.load()) fail(kLockedMessage);
  if (!lock.data.credentials) fail(kNotEnabled);
  Credentials c = *lock.data.credentials;
  c.options = options;
  save_app_lock(lock, c);
  lock.data.credentials = std::move(c);
  // Copies the option into the flag that on_session_locked reads without the mutex; a change to
  // the option must update both.
  lock.lock_on_leave.store(options.lock_on_leave);
  return current_status(lock);
}

// Does not lock by itself: it sends the main page a request and leaves the state as it is. It does
// nothing when the option is off or the program is already locked.
void on_session_locked(AppLock& lock) {
  if (!lock.lock_on_leave.load() || lock.locked.load()) return;
  call_quietly(lock.hooks().emit_to_main, kLockRequestedEvent);
}

void register_session_lock_hook(AppLock& lock) {
  // The callback holds a reference to lock, so it must not run once lock is gone; the watch is
  // kept in lock itself. If no watch can be set up, a warning is logged and the rest of the lock
  // works as before.
  lock.session_watch = platform::session_lock::watch([&lock] { on_session_locked(lock); });
  if (!lock.session_watch) log::get(kLogTarget)->warn("Session lock notifications unavailable");
}

}  // namespace quillora::app_lock
