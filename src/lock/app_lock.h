// The application lock: password and recovery code, lockout, locking.
//
// One AppLock per process, built once from "app-lock-v1.json" in the data
// folder by load_app_lock, which never fails: a missing file is a disabled
// lock, an unreadable or unacceptable one the storage-error state, which stays
// locked and refuses every credential action until the program restarts. An
// enabled lock always starts locked. Passwords and recovery codes are stored
// only as Argon2id PHC strings; a stored string's parameters are checked
// against fixed ranges before it is used, and hashes are compared in constant
// time. Five failed verifications in a row lock verification out for 15, then
// 30, then 60 seconds; the count and the deadline live in memory only.
//
// `mutex` (the state lock) guards `data`; `locked` and `lock_on_leave` are
// atomics written only while it is held and read by anyone without it. Every
// operation here takes the state lock for its whole check-and-change section,
// including the Argon2 work and the settings file write, and releases it
// before lock_now's hooks run. Failures throw quillora::Error with the
// user-facing text. No secret, hash or recovery code is ever logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "platform/session_lock.h"

namespace quillora::lock {

using Clock = std::chrono::steady_clock;

struct LockOptions {
  std::uint32_t idle_minutes = 5;
  bool lock_on_leave = true;
  bool operator==(const LockOptions&) const = default;
};
void to_json(OrderedJson& j, const LockOptions& o);

struct Credentials {
  std::uint8_t version = 1;
  std::string password_hash;
  std::string recovery_hash;
  LockOptions options;
  bool operator==(const Credentials&) const = default;
};

// What locking does beyond the flag, supplied by the desktop side. Each may
// be empty; each is called without the state lock, possibly from a command
// thread, and whatever it throws is ignored.
struct LockHooks {
  std::function<void(std::string_view script)> run_in_main_page;
  std::function<void()> stop_local_api;
  std::function<void()> close_other_windows;
  std::function<void(std::string_view event)> emit_to_main;
};

// The part of the state behind the state lock.
struct LockData {
  std::optional<Credentials> credentials;
  std::optional<Clock::time_point> locked_until;
  std::uint32_t failed_attempts = 0;
  bool storage_error = false;
};

struct AppLock {
  explicit AppLock(std::filesystem::path settings_path) : path(std::move(settings_path)) {}
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;

  const std::filesystem::path path;
  std::mutex mutex;
  LockData data;
  std::atomic<bool> locked{false};
  std::atomic<bool> lock_on_leave{false};
  // The monotonic clock; tests replace it before the lock is shared.
  std::function<Clock::time_point()> now = Clock::now;

  void set_hooks(LockHooks hooks);
  LockHooks hooks() const;

 private:
  mutable std::mutex hooks_mutex_;
  LockHooks hooks_;

 public:
  // Declared last: stopped first, so its callback never sees a dying lock.
  platform::session_lock::WatcherPtr session_watch;
};

}  // namespace quillora::lock

namespace quillora::app_lock {

using lock::AppLock;
using lock::Clock;
using lock::Credentials;
using lock::LockData;
using lock::LockHooks;
using lock::LockOptions;

inline constexpr std::string_view kSettingsFileName = "app-lock-v1.json";
inline constexpr std::size_t kMaxSettingsBytes = 4096;
inline constexpr std::string_view kStorageError = "无法读取或保存本机应用锁设置";
inline constexpr std::string_view kLockedMessage = "Quillora 已锁定，请先解锁";
inline constexpr std::string_view kNotEnabled = "应用锁尚未开启";
inline constexpr std::string_view kLockedEvent = "quillora-app-locked";
inline constexpr std::string_view kLockRequestedEvent = "quillora-app-lock-requested";
inline constexpr std::string_view kPageMarkerScript =
    "document.documentElement.setAttribute('data-ql-app-lock', '')";

inline constexpr std::uint32_t kAllowedIdleMinutes[] = {0, 1, 5, 15, 30};

// Argon2id parameters of new hashes, and the ranges a stored hash may use.
inline constexpr std::uint32_t kArgonMemoryKib = 19456;
inline constexpr std::uint32_t kArgonPasses = 2;
inline constexpr std::uint32_t kArgonLanes = 1;
inline constexpr std::size_t kArgonOutputBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::uint32_t kArgonVersion = 19;
inline constexpr std::uint32_t kStoredMemoryMinKib = 19456;
inline constexpr std::uint32_t kStoredMemoryMaxKib = 65536;
inline constexpr std::uint32_t kStoredPassesMin = 2;
inline constexpr std::uint32_t kStoredPassesMax = 4;

inline constexpr std::size_t kMinPasswordChars = 8;
inline constexpr std::size_t kMaxSecretBytes = 256;
inline constexpr std::uint32_t kFreeFailures = 4;
inline constexpr std::chrono::seconds kFirstLockout{15};
inline constexpr std::uint32_t kMaxLockoutDoublings = 2;

bool is_allowed_idle_minutes(std::uint32_t minutes);

// ---- records ----

// An object with "idleMinutes" and "lockOnLeave" (others skipped) or a
// two-element array; throws json::ParseError with the reason otherwise.
LockOptions lock_options_from_json(const Json& j);

// The settings file's compact text, members in their fixed order.
std::string credentials_file_text(const Credentials& c);
// Reads the settings file's bytes; throws on anything unacceptable (no
// message is kept: the caller only learns that it failed).
Credentials parse_credentials_file(std::string_view bytes);

struct AppLockStatus {
  bool enabled = false;
  bool locked = false;
  bool storage_error = false;
  LockOptions options;
  std::uint64_t retry_after = 0;
  bool operator==(const AppLockStatus&) const = default;
};
void to_json(OrderedJson& j, const AppLockStatus& s);

// A text that is overwritten with zeros, over its whole allocation, when it
// goes away.
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string s) : value_(std::move(s)) {}
  WipedText(WipedText&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  WipedText& operator=(WipedText&& other) noexcept;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { wipe(); }
  const std::string& str() const { return value_; }

 private:
  void wipe() noexcept;
  std::string value_;
};

struct Enable {
  WipedText password;
};
struct Unlock {
  WipedText password;
};
struct Recover {
  WipedText recovery_code;
  WipedText new_password;
};
struct ChangePassword {
  WipedText password;
  WipedText new_password;
};
struct ReplaceRecoveryCode {
  WipedText password;
};
struct Disable {
  WipedText password;
};
using CredentialAction = std::variant<Enable, Unlock, Recover, ChangePassword, ReplaceRecoveryCode, Disable>;

// Tagged by "kind"; every other key is a required text. Takes the texts out
// of `j`. Throws json::ParseError with the reason for a malformed action.
CredentialAction credential_action_from_json(Json&& j);

struct CredentialResponse {
  AppLockStatus status;
  std::optional<WipedText> recovery_code;
};
void to_json(OrderedJson& j, const CredentialResponse& r);

// ---- the state ----

std::shared_ptr<AppLock> load_app_lock(const std::filesystem::path& data_dir);
// Replaces the settings file; the caller holds the state lock and changes
// memory only after this returned.
void save_app_lock(const AppLock& lock, const Credentials& credentials);
// The caller holds the state lock.
AppLockStatus current_status(const AppLock& lock);

// ---- credentials ----

CredentialResponse apply_credential_action(AppLock& lock, CredentialAction action);
// The caller holds the state lock. `use_recovery` checks the recovery hash.
void verify_credential(LockData& data, Clock::time_point now, std::string_view typed, bool use_recovery);
std::string hash_credential(std::string_view secret);
struct RecoveryCode {
  WipedText display;  // four groups of eight upper-case hex digits
  std::string hash;
};
RecoveryCode new_recovery_code();
void check_password_policy(std::string_view password);
// Spaces and hyphens removed, ASCII letters upper-cased.
WipedText normalize_recovery_code(std::string_view typed);

// The parts of a PHC string this lock accepts; nothing when it is not one.
struct PhcHash {
  std::uint32_t version = 0;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::string salt;
  std::string hash;
};
// Requires "argon2id", v=19, m/t/p within the stored ranges, a salt and a hash.
std::optional<PhcHash> parse_phc(std::string_view text);

// ---- locking ----

AppLockStatus lock_now(AppLock& lock);
// Changes the options of an enabled, unlocked lock.
AppLockStatus change_options(AppLock& lock, const LockOptions& options);
// What the desktop session's lock does: asks the page to lock when
// lock-on-leave is on and the program is not locked yet. Reads only the flags.
void on_session_locked(AppLock& lock);
// Starts watching the desktop session for locks; without any session bus it
// logs "Session lock notifications unavailable" and carries on.
void register_session_lock_hook(AppLock& lock);

}  // namespace quillora::app_lock
