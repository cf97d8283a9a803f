/*
 * Tests the one-time grants that tie a token to a path and a purpose. Most tests issue a grant,
 * present it in a right or wrong way, and then present it again to see whether the first attempt
 * used it up. The second presentation is the real check in many of them: kGrantInvalid there means
 * the token is no longer known. Time comes from the fixture's own clock, so expiry is tested
 * without waiting.
 */
#include "access/grants.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::path_policy {
namespace {

using namespace std::chrono_literals;

constexpr auto error_of = testing::thrown_text;

// The member order matters: `base` needs `dir`, and `policy` and `file` need `base`. `base` is
// canonical so that it equals the resolved paths the grants return, even when the temporary folder
// lies behind a symbolic link.
struct GrantsTest : ::testing::Test {
  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // The policy reads `now` through this lambda, so a test moves time by assigning to the field.
  PathPolicy policy{base / "data", [this] { return now; }};
  fs::path file = base / "doc.md";

  void SetUp() override {
    std::ofstream(file) << "# doc";
    fs::create_directories(base / "folder");
  }
};

// The token has the shape of two version-4 UUIDs in hex without hyphens, set end to end: 2 × 32 =
// 64 digits, with the version digit at index 12 and again at 32 + 12 = 44.
TEST_F(GrantsTest, TokenShape) {
  const std::string token = new_grant_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(token[12], '4');
  EXPECT_EQ(token[44], '4');
  EXPECT_NE(token, new_grant_token());
}

TEST_F(GrantsTest, PickedFileGrantIsUsedOnce) {
  GrantedPath granted = grant_picked_file(policy, base / "." / "doc.md");
  EXPECT_EQ(granted.path, file.string());
  std::string upper = granted.grant;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Tokens are case-sensitive, and a wrong token leaves the real grant unspent: the next line
  // still succeeds with it.
  EXPECT_EQ(error_of([&] { check_granted_path(policy, file, upper); }), kGrantInvalid);
  // The doubled slash shows that the presented path is resolved before it is compared with the
  // granted one.
  EXPECT_EQ(check_granted_path(policy, base.string() + "//doc.md", granted.grant), file);
  EXPECT_EQ(error_of([&] { check_granted_path(policy, file, granted.grant); }), kGrantInvalid);
}

// A known token is spent even when it is refused, whether the purpose is wrong (first half) or the
// path is (second half). A caller therefore cannot try one token against several paths.
TEST_F(GrantsTest, MismatchUsesTheGrantUp) {
  GrantedPath save = grant_save_target(policy, base / "out.txt");
  EXPECT_EQ(error_of([&] { consume_grant(policy, base / "out.txt", save.grant, GrantPurpose::PickedFile); }),
            kGrantMismatch);
  EXPECT_EQ(error_of([&] { consume_grant(policy, base / "out.txt", save.grant, GrantPurpose::SaveTarget); }),
            kGrantInvalid);

  GrantedPath picked = grant_picked_file(policy, file);
  std::ofstream(base / "other.md") << "x";
  EXPECT_EQ(error_of([&] { check_granted_path(policy, base / "other.md", picked.grant); }), kGrantMismatch);
  EXPECT_EQ(error_of([&] { check_granted_path(policy, file, picked.grant); }), kGrantInvalid);
}

// The token is checked before the path: an unknown token, or a path other
// than the granted one, says nothing about whether that path exists.
TEST_F(GrantsTest, UnresolvablePresentedPathTellsNothingWithoutTheGrant) {
  std::ofstream(base / "there.md") << "x";
  for (const fs::path& probe : {base / "there.md", base / "gone.md"}) {
    // One probe exists and the other does not, yet both must give the same error.
    EXPECT_EQ(error_of([&] { check_granted_path(policy, probe, std::string(64, 'a')); }), kGrantInvalid) << probe;
  }
  GrantedPath picked = grant_picked_file(policy, file);
  // A missing path gives a mismatch, not "No such file", and still uses up the grant.
  EXPECT_EQ(error_of([&] { check_granted_path(policy, base / "gone.md", picked.grant); }), kGrantMismatch);
  EXPECT_EQ(error_of([&] { check_granted_path(policy, file, picked.grant); }), kGrantInvalid) << "spent";

  // The granted file itself gone since it was picked: the grant stays for a retry.
  picked = grant_picked_file(policy, file);
  fs::rename(file, base / "away.md");
  // Here the presented path is the granted one, so the real file error may be shown.
  EXPECT_EQ(error_of([&] { check_granted_path(policy, file, picked.grant); }),
            "No such file or directory (os error 2)");
  fs::rename(base / "away.md", file);
  EXPECT_EQ(check_granted_path(policy, file, picked.grant), file);
}

// The lifetime of 600 seconds includes its last instant: exactly 600s is valid and one nanosecond
// more is not.
TEST_F(GrantsTest, Expiry) {
  struct Case {
    std::chrono::steady_clock::duration after;
    bool valid;
  };
  for (const Case c : {Case{599s, true}, Case{600s, true}, Case{600s + 1ns, false}, Case{601s, false}}) {
    // Each round resets the clock and issues its own grant, so no case inherits the time or the
    // spent token of the one before.
    now = std::chrono::steady_clock::now();
    GrantedPath picked = grant_picked_file(policy, file);
    now += c.after;
    if (c.valid)
      EXPECT_EQ(check_granted_path(policy, file, picked.grant), file);
    else
      EXPECT_EQ(error_of([&] { check_granted_path(policy, file, picked.grant); }), kGrantExpired);
    // Holds for both kinds of case: an expired grant is dropped on its first presentation, just as
    // a valid one is used up.
    EXPECT_EQ(error_of([&] { check_granted_path(policy, file, picked.grant); }), kGrantInvalid);
  }
}

// Faults found when a grant is issued: the wrong kind of entry, a missing one, or a relative path.
// The last part shows that a trailing "/." is dropped from the granted path.
TEST_F(GrantsTest, IssueChecks) {
  EXPECT_EQ(error_of([&] { grant_picked_file(policy, base / "folder"); }), kNotAFile);
  EXPECT_EQ(error_of([&] { grant_picked_file(policy, base / "gone.md"); }),
            "无法读取所选文件: No such file or directory (os error 2)");
  EXPECT_EQ(error_of([&] { grant_save_target(policy, "relative.txt"); }), kNotAbsolute);
  EXPECT_EQ(error_of([&] { grant_import_directory(policy, file); }), kNotADirectory);
  EXPECT_EQ(error_of([&] { grant_export_directory(policy, base / "gone"); }),
            "无法解析目录 " + (base / "gone").string() + ": No such file or directory (os error 2)");
  GrantedPath folder = grant_export_directory(policy, base / "folder" / ".");
  EXPECT_EQ(folder.path, (base / "folder").string());
  EXPECT_EQ(consume_grant(policy, ensure_selected_directory(base / "folder"), folder.grant,
                          GrantPurpose::ExportDirectory),
            base / "folder");
}

// A save target may name a file whose folder does not exist yet, and issuing the grant must not
// create it. The grant still matches once folder and file have appeared in between.
TEST_F(GrantsTest, SaveTargetMatchesAfterTheFileAppears) {
  GrantedPath save = grant_save_target(policy, base / "new" / "out.txt");
  EXPECT_EQ(save.path, (base / "new" / "out.txt").string());
  EXPECT_FALSE(fs::exists(base / "new"));
  fs::create_directories(base / "new");
  std::ofstream(base / "new" / "out.txt") << "x";
  EXPECT_EQ(consume_grant(policy, policy.resolve_write_target(base / "new" / "out.txt"), save.grant,
                          GrantPurpose::SaveTarget),
            base / "new" / "out.txt");
}

// Eight threads present the same token; looking it up and removing it must be one step, or more
// than one could succeed. The losers throw Error, which is expected and ignored here.
TEST_F(GrantsTest, ConcurrentPresentationsSucceedOnce) {
  GrantedPath picked = grant_picked_file(policy, file);
  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      try {
        check_granted_path(policy, file, picked.grant);
        ++successes;
      } catch (const Error&) {
      }
    });
  // All threads must end before the count is read and before `picked`, which they use by
  // reference, goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(successes.load(), 1);
}

// A null grant is refused just like a missing one, and both surface as Error.
TEST(GrantedPathJson, BothFieldsRequired) {
  EXPECT_EQ((Json{{"path", "/a"}, {"grant", "t"}}).get<GrantedPath>(), (GrantedPath{"/a", "t"}));
  EXPECT_THROW((Json{{"path", "/a"}}).get<GrantedPath>(), Error);
  EXPECT_THROW((Json{{"path", "/a"}, {"grant", nullptr}}).get<GrantedPath>(), Error);
}

}  // namespace
}  // namespace quillora::path_policy
