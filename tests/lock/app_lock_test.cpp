/*
 * Checks an app lock that guards a program with a password and a recovery code, kept as hashes in
 * one settings file. Each fixture test starts from an empty data folder, loads a lock from it and
 * sends JSON actions that are decoded and applied to that lock; refusals are compared by message
 * text, which a success turns into "<no error>". Lock state lives in memory and the settings on
 * disk, so a reload shows which of the two a change reached. An enabled lock comes up locked after
 * a load, while enabling leaves the running one unlocked, so tests lock it explicitly before they
 * try to unlock. Time is a fixture value, so lockouts pass without waiting.
 */
#include "lock/app_lock.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "platform/fault_points.h"
#include "support/credential_dir.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
namespace al = quillora::app_lock;
using namespace std::chrono_literals;
using al::Clock;
using quillora::Json;
using quillora::OrderedJson;
using quillora::testing::read_file;
using quillora::testing::TempDir;
using quillora::testing::write_file;

constexpr const char* kPassword = "correct horse";

// The message of what `f` throws, or "<no error>".
const auto error_of = quillora::testing::thrown_text;

// Decoding alone can throw, so a malformed action fails here before any lock is involved.
al::CredentialAction action(std::string_view json) { return al::credential_action_from_json(Json::parse(json)); }

// A data folder, its lock and a clock the test moves by hand.
class AppLockTest : public ::testing::Test {
 protected:
  void SetUp() override { reload(); }

  // Builds a new lock from the folder, as a program start would: what was only in memory, such as
  // being unlocked, is gone. The time source must be set again on each new lock, or it would stop
  // following the test's clock.
  void reload() {
    lock = al::load_app_lock(dir.path());
    lock->now = [this] { return clock; };
  }

  al::CredentialResponse act(std::string_view json) { return al::apply_credential_action(*lock, action(json)); }
  // Decoding runs inside the caught call too, so a typo in a test's JSON shows up as an unexpected
  // message. An accepted action gives "<no error>", which lets the same helper assert success.
  std::string refused(std::string_view json) {
    return error_of([&] { act(json); });
  }
  // Built through Json so that quotes or control characters in a password are escaped rather than
  // breaking the action text.
  std::string unlock_with(std::string_view password) {
    return refused(Json{{"kind", "unlock"}, {"password", password}}.dump());
  }
  // Needs a lock that is off, since enabling twice is refused. Leaves the lock unlocked and
  // returns the plain recovery code, which the settings file does not hold.
  std::string enable() {
    auto r = act(Json{{"kind", "enable"}, {"password", kPassword}}.dump());
    return r.recovery_code->str();
  }
  // Takes the mutex around the snapshot, so it must not be called by code that already holds it.
  al::AppLockStatus status() {
    std::lock_guard g(lock->mutex);
    return al::current_status(*lock);
  }

  // Declared before the lock, so the lock is destroyed first and the folder outlives it.
  TempDir dir;
  Clock::time_point clock = Clock::time_point{} + 1000h;
  std::shared_ptr<al::AppLock> lock;
};

// A valid hash with other parameters spliced in.
std::string phc_with(std::string_view params, std::string_view algorithm = "argon2id",
                     std::string_view version = "v=19$") {
  // Hashed once and kept, because Argon2 is costly by design and the case table calls this several
  // times.
  static const std::string base = al::hash_credential("x");
  // The search starts at "p=1", so the "$" found is the one that ends the parameters. With
  // "m=65536,t=4,p=1" the result is "$argon2id$v=19$m=65536,t=4,p=1$salt$hash". The hash no longer
  // matches its parameters, which does not matter to a test that only loads it.
  const auto tail = base.substr(base.find("$", base.find("p=1")));  // "$salt$hash"
  return "$" + std::string(algorithm) + "$" + std::string(version) + std::string(params) + tail;
}

// The recovery hash is a good one in each result, so a refusal comes from the argument the caller
// varied. The version is text, not a number, so that "1.0" can be written as it stands.
std::string settings(std::string_view password_hash, std::string_view options = R"({"idleMinutes":5,"lockOnLeave":true})",
                     std::string_view version = "1") {
  static const std::string good = al::hash_credential("x");
  return fmt::format(R"({{"version":{},"password_hash":"{}","recovery_hash":"{}","options":{}}})", version,
                     password_hash, good, options);
}

// A settings file that is present but unacceptable must not count as a lock that is off: it
// reports enabled, locked and a storage error together. Only a missing file means disabled, so
// damaging the file does not open the program.
TEST_F(AppLockTest, LoadTellsDisabledEnabledAndStorageErrorApart) {
  const std::string good_hash = al::hash_credential("x");
  const std::string valid = settings(good_hash);
  enum Expect { Disabled, Enabled, StorageError };
  struct Case {
    const char* label;
    std::optional<std::string> file;
    Expect expect;
  };
  // Each bad file differs from a valid one in a single respect. The 4097-byte case is padded with
  // spaces, which are accepted around the JSON, so only its size can be the reason. The duplicate
  // key case drops the opening brace of the valid text and puts a second "version" in front. The
  // parameter cases sit one step outside a limit, such as m 19455 beside the 19456 that is
  // written.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, Disabled},
      {"valid", valid, Enabled},
      {"valid, surrounded by JSON white space", " \r\n\t" + valid + "\n", Enabled},
      {"unknown key skipped", valid.substr(0, valid.size() - 1) + R"(,"extra":[1,2]})", Enabled},
      {"array form", fmt::format(R"([1,"{0}","{0}",[30,false]])", good_hash), Enabled},
      {"m 65536 and t 4", settings(phc_with("m=65536,t=4,p=1")), Enabled},
      {"empty", "", StorageError},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, StorageError},
      {"4097 bytes", valid + std::string(4097 - valid.size(), ' '), StorageError},
      {"version 2", settings(good_hash, R"({"idleMinutes":5,"lockOnLeave":true})", "2"), StorageError},
      {"version 1.0", settings(good_hash, R"({"idleMinutes":5,"lockOnLeave":true})", "1.0"), StorageError},
      {"idleMinutes 10", settings(good_hash, R"({"idleMinutes":10,"lockOnLeave":true})"), StorageError},
      {"option missing", settings(good_hash, R"({"idleMinutes":5})"), StorageError},
      {"options missing", fmt::format(R"({{"version":1,"password_hash":"{0}","recovery_hash":"{0}"}})", good_hash),
       StorageError},
      {"duplicate key", R"({"version":1,)" + valid.substr(1), StorageError},
      {"m 19455", settings(phc_with("m=19455,t=2,p=1")), StorageError},
      {"t 5", settings(phc_with("m=19456,t=5,p=1")), StorageError},
      {"p 2", settings(phc_with("m=19456,t=2,p=2")), StorageError},
      {"version field 16", settings(phc_with("m=19456,t=2,p=1", "argon2id", "v=16$")), StorageError},
      {"no version field", settings(phc_with("m=19456,t=2,p=1", "argon2id", "")), StorageError},
      {"argon2i", settings(phc_with("m=19456,t=2,p=1", "argon2i")), StorageError},
      {"not a PHC string", settings("plain-password"), StorageError},
  };
  for (const Case& c : cases) {
    // Removed each time, or the "no file" case and those after it could see the previous case's
    // text.
    fs::remove(dir / "app-lock-v1.json");
    if (c.file) write_file(dir / "app-lock-v1.json", *c.file);
    reload();
    const al::AppLockStatus s = status();
    EXPECT_EQ(s.enabled, c.expect != Disabled) << c.label;
    EXPECT_EQ(s.locked, c.expect != Disabled) << c.label;
    EXPECT_EQ(s.storage_error, c.expect == StorageError) << c.label;
    // The array form is enabled but stores false for this option, so being enabled is not enough;
    // the flag must follow the stored value, and stay off when the options could not be read.
    EXPECT_EQ(lock->lock_on_leave.load(), c.expect == Enabled && s.options.lock_on_leave) << c.label;
    // Options from a refused file are not used even when they parsed; the defaults are reported.
    if (c.expect != Enabled) {
      EXPECT_EQ(s.options, al::LockOptions{}) << c.label;
    }
    EXPECT_EQ(s.retry_after, 0u) << c.label;
  }

  // A settings file that exists but cannot be read is no disabled lock.
  fs::remove(dir / "app-lock-v1.json");
  // A directory under the file's name exists but cannot be read as a file, on any account, unlike
  // a permission bit that root would ignore.
  fs::create_directory(dir / "app-lock-v1.json");
  reload();
  EXPECT_TRUE(status().storage_error);
}

// The ordered JSON type keeps insertion order, so comparing the dumped text fixes the order of the
// keys as well as their names and values.
TEST_F(AppLockTest, StatusJsonHasTheFixedShape) {
  const OrderedJson j = status();
  EXPECT_EQ(j.dump(),
            R"({"enabled":false,"locked":false,"storageError":false,"options":{"idleMinutes":5,"lockOnLeave":true},"retryAfter":0})");
}

TEST_F(AppLockTest, EnableWritesTheFileAndAnEnabledLockStartsLocked) {
  const std::string code = enable();
  // The code is a version 4 UUID in upper case, regrouped as four blocks of eight: the 13th digit
  // is 4 and the 17th is one of 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-F]{8}-[0-9A-F]{4}4[0-9A-F]{3}-[89AB][0-9A-F]{7}-[0-9A-F]{8}")))
      << code;
  auto s = status();
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.locked);
  EXPECT_TRUE(lock->lock_on_leave.load());

  const std::string text = read_file(dir / "app-lock-v1.json");
  // Unpadded base64 packs six bits per character, so the 22 characters are a 16-byte salt and the
  // 43 are a 32-byte hash.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"version":1,"password_hash":"\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}","recovery_hash":"\$argon2id\$[^"]+","options":\{"idleMinutes":5,"lockOnLeave":true\}\})")))
      << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  EXPECT_EQ(text.find(code.substr(0, 8)), std::string::npos);
  // The settings file must be the only entry, so a save leaves no temporary file beside it.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "app-lock-v1.json");

  EXPECT_EQ(refused(Json{{"kind", "enable"}, {"password", kPassword}}.dump()), "应用锁已经开启");

  reload();
  s = status();
  EXPECT_TRUE(s.enabled && s.locked && !s.storage_error);
  EXPECT_EQ(unlock_with(kPassword), "<no error>");
  EXPECT_FALSE(lock->locked.load());
}

// The state is checked before the password. Unlocking and recovering need a locked lock, while
// changing the password, replacing the code and disabling need an enabled and unlocked one.
TEST_F(AppLockTest, RefusalsOfTheLockOffAndTheLockedStates) {
  const std::string off_unlock = unlock_with(kPassword);
  EXPECT_EQ(off_unlock, "当前无需解锁");
  EXPECT_EQ(refused(R"({"kind":"recover","recoveryCode":"x","newPassword":"new password"})"), "请从锁定界面恢复密码");
  EXPECT_EQ(refused(R"({"kind":"disable","password":"whatever1"})"), "应用锁尚未开启");
  EXPECT_EQ(refused(R"({"kind":"replaceRecoveryCode","password":"whatever1"})"), "应用锁尚未开启");

  enable();
  EXPECT_EQ(unlock_with("wrong password"), "当前无需解锁");
  EXPECT_EQ(lock->data.failed_attempts, 0u) << "nothing is verified while unlocked";
  al::lock_now(*lock);
  // These carry the right password, so the refusal can only come from the locked state.
  for (const char* json : {R"({"kind":"changePassword","password":"correct horse","newPassword":"another one"})",
                           R"({"kind":"replaceRecoveryCode","password":"correct horse"})",
                           R"({"kind":"disable","password":"correct horse"})"}) {
    EXPECT_EQ(refused(json), "Quillora 已锁定，请先解锁") << json;
  }
}

TEST_F(AppLockTest, LockoutDoublesAndOnlyASuccessResetsIt) {
  enable();
  al::lock_now(*lock);
  // Failures one to three; the recovery attempt below is the fourth, and the fifth starts the
  // first lockout.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(unlock_with("wrong " + std::to_string(i)), "密码或恢复码不正确") << i;
  EXPECT_EQ(refused(R"({"kind":"recover","recoveryCode":"00000000-0000-4000-8000-000000000000","newPassword":"new password"})"),
            "密码或恢复码不正确")
      << "recovery codes and passwords count together";
  EXPECT_EQ(unlock_with("wrong 5"), "验证未通过。请在 15 秒后重试");

  // 14.2 seconds remain of the 15, shown rounded up as 15. After 14 more, 0.2 seconds remain and
  // show as 1.
  clock += 800ms;
  EXPECT_EQ(unlock_with(kPassword), "请在 15 秒后重试") << "even the right password waits";
  EXPECT_EQ(status().retry_after, 15u);
  clock += 14s;
  EXPECT_EQ(unlock_with("wrong"), "请在 1 秒后重试");
  EXPECT_EQ(lock->data.failed_attempts, 5u) << "attempts during a lockout are not counted";

  // Brings the clock to exactly 15 seconds after the fifth failure. The lockout is over at that
  // instant, so the next attempt is verified and counted as the sixth.
  clock += 200ms;
  EXPECT_EQ(unlock_with("wrong 6"), "验证未通过。请在 30 秒后重试");
  clock += 30s;
  EXPECT_EQ(unlock_with("wrong 7"), "验证未通过。请在 60 秒后重试");
  clock += 60s;
  // The wait goes 15, 30, 60 and then stays at 60. Serving out a lockout does not clear the count,
  // which is why a single further failure locks again at once.
  EXPECT_EQ(unlock_with("wrong 8"), "验证未通过。请在 60 秒后重试");
  clock += 60s;
  EXPECT_EQ(status().retry_after, 0u);
  EXPECT_EQ(unlock_with(kPassword), "<no error>");
  EXPECT_EQ(lock->data.failed_attempts, 0u);
  al::lock_now(*lock);
  // The message without a wait shows that the count started again from one.
  EXPECT_EQ(unlock_with("wrong again"), "密码或恢复码不正确");

  // Text beyond 256 bytes is a counted failure, never hashed.
  EXPECT_EQ(unlock_with(std::string(300, 'a')), "密码或恢复码不正确");
  EXPECT_EQ(lock->data.failed_attempts, 2u);
}

TEST_F(AppLockTest, RetryAfterRoundsUpWholeMilliseconds) {
  // The remainder is first cut to whole milliseconds and then rounded up to seconds: 400
  // microseconds become 0 ms and so 0, while 1001 ms become 2. A lockout already past gives 0
  // instead of wrapping round in the unsigned result.
  const std::pair<Clock::duration, std::uint64_t> cases[] = {
      {14200ms, 15}, {15000ms, 15}, {std::chrono::microseconds(400), 0}, {1001ms, 2}, {-5s, 0}};
  for (const auto& [left, expect] : cases) {
    lock->data.locked_until = clock + left;
    EXPECT_EQ(status().retry_after, expect) << std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  }
}

TEST_F(AppLockTest, RecoveryCodeIsNormalisedAndReplacedOnUse) {
  const std::string code = enable();
  al::lock_now(*lock);

  std::string loose;
  // Lower case without hyphens, then a space and two hyphens in odd places: case, spaces and
  // hyphens must not matter when the code is typed.
  for (char c : code) {
    if (c != '-') loose += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  loose.insert(4, " ");
  loose.insert(12, "--");

  // The new password is checked first, so a bad one costs no attempt.
  EXPECT_EQ(refused(Json{{"kind", "recover"}, {"recoveryCode", loose}, {"newPassword", "short"}}.dump()),
            "请使用至少 8 个字符的密码，最多 256 字节");
  EXPECT_EQ(lock->data.failed_attempts, 0u);

  // Each replaces the first hyphen, at index 8, with a tab, an ideographic space or a fullwidth
  // hyphen. Only the plain ASCII separators are dropped, so these stay in the text and it no
  // longer matches. The three failures stay below the five that would start a lockout and spoil
  // the recovery that follows.
  for (const std::string& bad : {code.substr(0, 8) + "\t" + code.substr(9), code.substr(0, 8) + "\u3000" + code.substr(9),
                                 code.substr(0, 8) + "\uFF0D" + code.substr(9)}) {
    EXPECT_EQ(refused(Json{{"kind", "recover"}, {"recoveryCode", bad}, {"newPassword", "new password"}}.dump()),
              "密码或恢复码不正确");
  }
  // Recovery does three things at once: it sets the new password, unlocks, and issues a new code
  // in place of the one just used. It also clears the three failures from above.
  const auto r = act(Json{{"kind", "recover"}, {"recoveryCode", loose}, {"newPassword", "new password"}}.dump());
  ASSERT_TRUE(r.recovery_code);
  EXPECT_NE(r.recovery_code->str(), code);
  EXPECT_FALSE(r.status.locked);
  EXPECT_EQ(lock->data.failed_attempts, 0u);

  al::lock_now(*lock);
  EXPECT_EQ(refused(Json{{"kind", "recover"}, {"recoveryCode", code}, {"newPassword", "new password"}}.dump()),
            "密码或恢复码不正确")
      << "the old code no longer works";
  EXPECT_EQ(unlock_with(kPassword), "密码或恢复码不正确");
  EXPECT_EQ(unlock_with("new password"), "<no error>");
}

TEST_F(AppLockTest, PasswordPolicyCountsCharactersAndHashesTheTextAsTyped) {
  const std::pair<std::string, bool> cases[] = {
      {"八个汉字的密码串", true},  // 8 characters, 24 bytes
      {"  1234567  ", false},
      {"\u30001234567\u3000", false},
      {"12345678", true},
      {std::string(257, 'a'), false},
      {std::string(256, 'a'), true},
  };
  for (const auto& [password, ok] : cases) {
    EXPECT_EQ(error_of([&] { al::check_password_policy(password); })== "<no error>", ok) << password;
  }

  // Trimming applies to the length check only. The spaces are part of what is hashed, so the
  // trimmed form must not unlock.
  act(Json{{"kind", "enable"}, {"password", "  padded pw  "}}.dump());
  al::lock_now(*lock);
  EXPECT_EQ(unlock_with("padded pw"), "密码或恢复码不正确");
  EXPECT_EQ(unlock_with("  padded pw  "), "<no error>");
}

TEST_F(AppLockTest, ChangeReplaceAndDisable) {
  const std::string code = enable();
  // Both the old and the new password are bad here; the message and the zero count show that the
  // new one is judged first and nothing is verified.
  EXPECT_EQ(refused(R"({"kind":"changePassword","password":"wrong","newPassword":"short"})"),
            "请使用至少 8 个字符的密码，最多 256 字节");
  EXPECT_EQ(lock->data.failed_attempts, 0u);

  auto r = act(R"({"kind":"changePassword","password":"correct horse","newPassword":"battery staple"})");
  EXPECT_FALSE(r.recovery_code);
  // The key is present as null rather than left out when an action issues no code.
  EXPECT_EQ(OrderedJson(r).dump().find(R"("recoveryCode":null)") != std::string::npos, true);

  // A save that fails leaves the old password in force.
  fs::remove(dir / "app-lock-v1.json");
  // A directory that is not empty cannot be replaced by renaming a file over it, so the save fails
  // at its last step.
  fs::create_directories(dir / "app-lock-v1.json" / "blocker");
  EXPECT_EQ(refused(R"({"kind":"changePassword","password":"battery staple","newPassword":"third password"})"),
            "无法读取或保存本机应用锁设置");
  fs::remove_all(dir / "app-lock-v1.json");
  // No reload here: the settings file is gone, and the test is about the password held in memory,
  // which may change only after the save has succeeded.
  al::lock_now(*lock);
  EXPECT_EQ(unlock_with("third password"), "密码或恢复码不正确");
  EXPECT_EQ(unlock_with("battery staple"), "<no error>");

  // This also writes the settings file again, which the failed save test above had removed.
  r = act(R"({"kind":"replaceRecoveryCode","password":"battery staple"})");
  ASSERT_TRUE(r.recovery_code);
  EXPECT_NE(r.recovery_code->str(), code);

  // A settings file removed from outside cannot be deleted: the lock stays on.
  fs::remove(dir / "app-lock-v1.json");
  EXPECT_EQ(refused(R"({"kind":"disable","password":"battery staple"})"), "无法读取或保存本机应用锁设置");
  EXPECT_TRUE(status().enabled);
  EXPECT_TRUE(lock->lock_on_leave.load());

  // Changing the password to itself is allowed and puts the file back, so that disabling has
  // something to delete.
  act(R"({"kind":"changePassword","password":"battery staple","newPassword":"battery staple"})");
  r = act(R"({"kind":"disable","password":"battery staple"})");
  EXPECT_FALSE(r.recovery_code);
  EXPECT_EQ(r.status, (al::AppLockStatus{false, false, false, al::LockOptions{5, true}, 0}));
  EXPECT_FALSE(fs::exists(dir / "app-lock-v1.json"));
  EXPECT_FALSE(lock->lock_on_leave.load());
}

// With no readable hashes nothing can be verified, so credential actions all fail with the storage
// message, enabling included: it must not write over the damaged file. Locking still works and
// still tells the window, since the lock counts as on.
TEST_F(AppLockTest, StorageErrorRefusesEverythingAndStaysLocked) {
  write_file(dir / "app-lock-v1.json", "{broken");
  reload();
  for (const char* json : {R"({"kind":"enable","password":"correct horse"})", R"({"kind":"unlock","password":"x"})",
                           R"({"kind":"disable","password":"x"})"}) {
    EXPECT_EQ(refused(json), "无法读取或保存本机应用锁设置") << json;
  }
  int emitted = 0;
  al::LockHooks hooks;
  hooks.emit_to_main = [&](std::string_view) { ++emitted; };
  lock->set_hooks(hooks);
  EXPECT_TRUE(al::lock_now(*lock).locked);
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(error_of([&] { al::change_options(*lock, {0, false}); }), "Quillora 已锁定，请先解锁");
  EXPECT_EQ(read_file(dir / "app-lock-v1.json"), "{broken");
}

TEST_F(AppLockTest, LockNowRunsTheTeardownOnlyWhenTheLockIsOn) {
  std::vector<std::string> calls;
  // The second hook throws after recording its call, so the expected list also proves that one
  // failing step does not stop the later ones.
  lock->set_hooks({
      .run_in_main_page = [&](std::string_view script) { calls.push_back(std::string(script)); },
      .stop_local_api = [&] { calls.push_back("stop"); throw quillora::Error("not running"); },
      .close_other_windows = [&] { calls.push_back("close"); },
      .emit_to_main = [&](std::string_view event) { calls.push_back(std::string(event)); },
  });
  auto s = al::lock_now(*lock);
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.locked);
  EXPECT_TRUE(calls.empty());

  enable();
  s = al::lock_now(*lock);
  EXPECT_TRUE(s.locked);
  // Locking again while already locked repeats the whole teardown instead of returning early.
  al::lock_now(*lock);
  const std::vector<std::string> once = {"document.documentElement.setAttribute('data-ql-app-lock', '')", "stop",
                                         "close", "quillora-app-locked"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(calls, twice);
}

// Each write, flush and rename of a password change failed in turn (ENOSPC,
// EIO): the change is refused, the settings file keeps its bytes and the old
// password, and the next change goes through.
TEST(AppLockFaultLoop, APasswordChangeFailedAtAnyStepKeepsTheOldPassword) {
  namespace fp = quillora::platform::fault_points;
  // The lock is left enabled and unlocked, the state a password change needs.
  const auto fresh = [](TempDir& dir) {
    auto lock = al::load_app_lock(dir.path());
    al::apply_credential_action(*lock, action(Json{{"kind", "enable"}, {"password", kPassword}}.dump()));
    return lock;
  };
  const std::string change = R"({"kind":"changePassword","password":"correct horse","newPassword":"battery staple"})";
  long steps[3];
  {
    TempDir dir;
    auto lock = fresh(dir);
    // Reset after enabling, so the counts cover the password change alone and not the first save.
    fp::reset();
    al::apply_credential_action(*lock, action(change));
    for (int i = 0; i < 3; ++i) steps[i] = fp::count(static_cast<fp::Step>(i));
    fp::reset();
  }
  // Counts of zero would leave the loops below with nothing to run and the test would pass without
  // testing anything.
  ASSERT_GT(steps[0] + steps[1] + steps[2], 2);
  for (const int error : {ENOSPC, EIO}) {
    for (int i = 0; i < 3; ++i) {
      for (long k = 1; k <= steps[i]; ++k) {
        SCOPED_TRACE("step kind " + std::to_string(i) + " #" + std::to_string(k) + " errno " + std::to_string(error));
        TempDir dir;
        auto lock = fresh(dir);
        const std::string before = read_file(dir / "app-lock-v1.json");
        // Makes the k-th step of this kind fail with the given errno; the new folder and lock of
        // each round keep one failure from affecting the next.
        fp::arm(static_cast<fp::Step>(i), k, error);
        EXPECT_EQ(error_of([&] { al::apply_credential_action(*lock, action(change)); }), "无法读取或保存本机应用锁设置");
        // Disarmed before the checks, which load, unlock and save again and must not meet the
        // fault.
        fp::reset();
        EXPECT_EQ(read_file(dir / "app-lock-v1.json"), before);
        // One entry means that the failed save removed its temporary file.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
        // A second lock loaded from the folder tests what is on disk; the retry below uses the
        // first lock and tests what is in memory.
        auto reloaded = al::load_app_lock(dir.path());
        EXPECT_EQ(error_of([&] {
                    al::apply_credential_action(*reloaded, action(Json{{"kind", "unlock"}, {"password", kPassword}}.dump()));
                  }),
                  "<no error>");
        EXPECT_EQ(error_of([&] { al::apply_credential_action(*lock, action(change)); }), "<no error>");
        reloaded = al::load_app_lock(dir.path());
        EXPECT_EQ(error_of([&] {
                    al::apply_credential_action(*reloaded,
                                                action(R"({"kind":"unlock","password":"battery staple"})"));
                  }),
                  "<no error>");
        // One broken step tends to fail many rounds, and each round hashes several times, so the
        // first failure ends the test.
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST_F(AppLockTest, OptionsChangeOnlyOnAnEnabledUnlockedLock) {
  EXPECT_EQ(error_of([&] { al::change_options(*lock, {5, true}); }), "应用锁尚未开启");
  enable();
  const std::string before = read_file(dir / "app-lock-v1.json");
  // The lock is enabled and unlocked at this point, so 10 minutes is refused for its value, and
  // the file must not be touched.
  EXPECT_EQ(error_of([&] { al::change_options(*lock, {10, true}); }), "不支持的自动锁定时间");
  EXPECT_EQ(read_file(dir / "app-lock-v1.json"), before);

  // A running lockout is left as it is.
  lock->data.failed_attempts = 5;
  lock->data.locked_until = clock + 10s;
  const auto s = al::change_options(*lock, {0, false});
  EXPECT_EQ(s.options, (al::LockOptions{0, false}));
  EXPECT_EQ(s.retry_after, 10u);
  EXPECT_EQ(lock->data.failed_attempts, 5u);
  EXPECT_FALSE(lock->lock_on_leave.load());
  reload();
  EXPECT_EQ(status().options, (al::LockOptions{0, false}));

  lock->data.locked_until.reset();
  EXPECT_EQ(unlock_with(kPassword), "<no error>");
  al::lock_now(*lock);
  EXPECT_EQ(error_of([&] { al::change_options(*lock, {1, true}); }), "Quillora 已锁定，请先解锁");
}

TEST_F(AppLockTest, SessionLockAsksThePageOnlyWhenLockOnLeaveIsOnAndUnlocked) {
  int requests = 0;
  al::LockHooks hooks;
  hooks.emit_to_main = [&](std::string_view event) {
    EXPECT_EQ(event, "quillora-app-lock-requested");
    ++requests;
  };
  lock->set_hooks(hooks);
  // Three of the four calls must stay silent, one for each condition that is not met: enabled,
  // lock-on-leave on, and not yet locked.
  al::on_session_locked(*lock);  // lock disabled
  enable();
  al::on_session_locked(*lock);  // asks
  // This succeeds only on an unlocked lock, so it also shows that the call before it asked the
  // page and did not lock by itself.
  al::change_options(*lock, {5, false});
  al::on_session_locked(*lock);  // lock-on-leave off
  al::change_options(*lock, {5, true});
  {
    std::lock_guard g(lock->mutex);
    // The flag is set directly because lock_now would send "quillora-app-locked" through the same
    // hook and trip the check on the event name.
    lock->locked.store(true);
  }
  al::on_session_locked(*lock);  // already locked
  EXPECT_EQ(requests, 1);
}

TEST_F(AppLockTest, WithoutASessionBusTheHookOnlyWarns) {
  // Both bus addresses point to sockets that do not exist, so connecting fails even on a machine
  // with a running desktop session.
  quillora::testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillora-system-bus");
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillora-session-bus");
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  quillora::log::add_sink(sink);
  quillora::log::set_level(spdlog::level::warn);
  al::register_session_lock_hook(*lock);
  // The sink writes to a local stream, so it must be taken off the logger before the stream goes
  // out of scope.
  quillora::log::remove_sink(sink);
  quillora::log::set_level(spdlog::level::off);
  EXPECT_EQ(lock->session_watch, nullptr);
  EXPECT_NE(out.str().find("Session lock notifications unavailable"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("quillora_lib::app_lock"), std::string::npos) << out.str();
}

TEST(CredentialActionJson, DecodesEachKindAndRefusesMalformedActions) {
  // One-letter passwords decode, since the password policy is not part of decoding, and unknown
  // keys are skipped.
  EXPECT_TRUE(std::holds_alternative<al::Enable>(action(R"({"kind":"enable","password":"p","extra":1})")));
  EXPECT_TRUE(std::holds_alternative<al::Unlock>(action(R"({"kind":"unlock","password":"p"})")));
  const auto r = action(R"({"kind":"recover","recoveryCode":"c","newPassword":"n"})");
  ASSERT_TRUE(std::holds_alternative<al::Recover>(r));
  EXPECT_EQ(std::get<al::Recover>(r).recovery_code.str(), "c");
  EXPECT_EQ(std::get<al::Recover>(r).new_password.str(), "n");
  EXPECT_TRUE(std::holds_alternative<al::ChangePassword>(
      action(R"({"kind":"changePassword","password":"p","newPassword":"n"})")));
  EXPECT_TRUE(std::holds_alternative<al::ReplaceRecoveryCode>(action(R"({"kind":"replaceRecoveryCode","password":"p"})")));
  EXPECT_TRUE(std::holds_alternative<al::Disable>(action(R"({"kind":"disable","password":"p"})")));

  // The kind is matched with case, every field of that kind must be present as a string, and the
  // array form is refused here although options accept one.
  for (const char* bad : {R"({"kind":"Enable","password":"p"})", R"({"kind":"enable"})",
                          R"({"kind":"enable","password":5})", R"({"kind":"recover","recoveryCode":"c"})",
                          R"({"password":"p"})", R"({"kind":"lock","password":"p"})", R"(["enable","p"])",
                          R"({"kind":null,"password":"p"})"}) {
    EXPECT_THROW(action(bad), quillora::Error) << bad;
  }
}

TEST(LockOptionsJson, ReadsTheObjectOrTheTwoElementArray) {
  EXPECT_EQ(al::lock_options_from_json(Json::parse(R"({"lockOnLeave":false,"idleMinutes":15,"x":0})")),
            (al::LockOptions{15, false}));
  EXPECT_EQ(al::lock_options_from_json(Json::parse("[30,true]")), (al::LockOptions{30, true}));
  // The array form needs exactly two elements in the order idle minutes, lock on leave; nothing is
  // filled in or dropped.
  for (const char* bad : {R"({"idleMinutes":5})", R"({"idleMinutes":-1,"lockOnLeave":true})",
                          R"({"idleMinutes":5,"lockOnLeave":"yes"})", "[5]", "[5,true,1]", "5"}) {
    EXPECT_THROW(al::lock_options_from_json(Json::parse(bad)), quillora::Error) << bad;
  }
}

TEST(PhcString, AcceptsOnlyArgon2idWithinTheStoredRanges) {
  const std::string good = al::hash_credential("pw");
  ASSERT_TRUE(good.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << good;
  const auto parsed = al::parse_phc(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->salt.size(), 16u);
  EXPECT_EQ(parsed->hash.size(), 32u);
  // The prefix checked above has its last "$" at index 30, so this keeps that "$" with the salt
  // and hash. Joined to altered parameters, only the parameters can be the reason for a refusal.
  const std::string tail = good.substr(good.find("$", 30));
  // The text must have one exact form: no missing, repeated or extra parameter, no leading zero,
  // no empty salt or hash, no "=" padding, and no "$" added at the end or lacking at the start. A
  // refusal is an empty result, not an exception.
  const std::vector<std::string> bad_strings = {"$argon2id$v=19$m=19456,t=2$" + tail.substr(1), "$argon2id$v=19$m=019456,t=2,p=1" + tail,
                                "$argon2id$v=19$m=19456,t=2,p=1,m=19456" + tail,
                                "$argon2id$v=19$m=19456,t=2,p=1,keyid=a" + tail, "$argon2id$v=19$m=19456,t=2,p=1$$",
                                "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA==$aGFzaA", good + "$", good.substr(1)};
  for (const std::string& bad : bad_strings) {
    EXPECT_FALSE(al::parse_phc(bad)) << bad;
  }
}

}  // namespace
