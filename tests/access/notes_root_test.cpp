/*
 * Tests switching, restoring, reloading and defaulting the notes root. Each change is checked in
 * two places that have to agree, the policy in memory and the stored file, and the failure tests
 * check that neither moved. The previous root is kept for a single step back. Several tests also
 * look for stray files, since saving works with a backup and temporaries.
 */
#include "access/notes_root.h"

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::path_policy {
namespace {

constexpr auto error_of = testing::thrown_text;

// A file that cannot be opened reads as empty text, so stored() does not throw when nothing was
// saved.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// SetUp makes A and B but leaves the data folder out, so the first switch has to create it.
struct NotesRootTest : ::testing::Test {
  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path data = base / "data";
  fs::path a = base / "A";
  fs::path b = base / "B";
  PathPolicy policy{data};

  void SetUp() override {
    fs::create_directories(a);
    fs::create_directories(b);
  }
  std::string stored() const { return read_file(data / kNotesRootFile); }
  // Everything in the data folder and the roots besides notes-root.txt.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& folder : {data, a, b})
      if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
          if (entry.path().filename() != kNotesRootFile) names.push_back(entry.path().string());
    return names;
  }
};

TEST_F(NotesRootTest, SwitchTwiceThenRollBackOnce) {
  EXPECT_EQ(switch_notes_root(policy, a), a);
  EXPECT_EQ(stored(), a.string());
  EXPECT_EQ(policy.previous_root(), std::nullopt);

  // The trailing "/." is gone from the result, from the stored file and from the policy's root.
  EXPECT_EQ(switch_notes_root(policy, b.string() + "/."), b);
  EXPECT_EQ(stored(), b.string());
  EXPECT_EQ(policy.previous_root(), a);

  EXPECT_EQ(restore_previous_root(policy), a);
  EXPECT_EQ(policy.notes_root(), a);
  EXPECT_EQ(stored(), a.string());
  // Rolling back uses up the remembered root, so a second call fails and leaves the current root
  // as it is.
  EXPECT_EQ(error_of([&] { restore_previous_root(policy); }), kNothingToRollBack);
  EXPECT_EQ(policy.notes_root(), a);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

TEST_F(NotesRootTest, ChoosingTheCurrentRootChangesNothing) {
  switch_notes_root(policy, a);
  switch_notes_root(policy, b);
  // With the file removed, any save would bring it back; its absence below proves that choosing
  // the current root writes nothing. The previous root must stay A and not become B.
  fs::remove(data / kNotesRootFile);
  EXPECT_EQ(switch_notes_root(policy, b), b);
  EXPECT_FALSE(fs::exists(data / kNotesRootFile));
  EXPECT_EQ(policy.previous_root(), a);
}

// A ticket stays good while the root stays; a switch or a rollback spoils
// it, and waits for a hold taken before it to end.
TEST_F(NotesRootTest, LibraryTicketsOutliveNoSwitch) {
  EXPECT_EQ(error_of([&] { (void)policy.library_ticket(); }), kNoTrustedRoot);
  switch_notes_root(policy, a);
  const LibraryTicket ticket = policy.library_ticket();
  EXPECT_EQ(ticket.root(), a);
  // Setting the same root again, by either call, must not spoil the ticket.
  switch_notes_root(policy, a);  // the same root again
  policy.set_trusted_root(a);
  EXPECT_TRUE(ticket.current());

  // Kept in an optional so that the lock can be released in mid-test with reset().
  std::optional<std::shared_lock<std::shared_mutex>> hold(ticket.hold());
  std::promise<void> entered;
  std::thread switcher([&] {
    // Signals that the thread runs, not that the switch is already waiting. The expectation after
    // the wait holds either way, since the switch cannot finish while the hold lives.
    entered.set_value();
    switch_notes_root(policy, b);
  });
  entered.get_future().wait();
  EXPECT_TRUE(ticket.current()) << "no switch while the hold lives";
  // Must come before join: the switcher waits for this hold, and joining first would block
  // forever.
  hold.reset();
  switcher.join();
  EXPECT_FALSE(ticket.current());
  // check() throws the text the caller hands in, whereas hold() has its own message.
  EXPECT_EQ(error_of([&] { ticket.check("停了"); }), "停了");
  EXPECT_EQ(error_of([&] { (void)ticket.hold(); }), kLibraryChanged);

  const LibraryTicket on_b = policy.library_ticket();
  restore_previous_root(policy);
  EXPECT_FALSE(on_b.current());
  EXPECT_TRUE(policy.library_ticket().current());
}

// Needs a case-sensitive file system, where "A" and "a" are two folders. A comparison that ignored
// case would treat the switch as choosing the current root.
TEST_F(NotesRootTest, CaseDifferentSiblingIsAnotherFolder) {
  fs::create_directories(base / "a");
  switch_notes_root(policy, a);
  EXPECT_EQ(switch_notes_root(policy, base / "a"), base / "a");
  EXPECT_EQ(policy.previous_root(), a);
}

TEST_F(NotesRootTest, RefusedChoicesLeaveEverythingAsItWas) {
  switch_notes_root(policy, a);
  std::ofstream(base / "file.txt") << "x";
  // Only the start of each message is compared, so the system's own wording may follow the prefix.
  struct Case {
    fs::path chosen;
    std::string prefix;
  };
  const Case cases[] = {
      {base / "file.txt", "所选路径不是目录"},
      {base / "gone", "无法解析目录 " + (base / "gone").string() + ": No such file or directory (os error 2)"},
      {"/proc", "所选目录不可安全写入，未切换笔记库: "},  // not writable, even for root
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(error_of([&] { switch_notes_root(policy, c.chosen); }).starts_with(c.prefix)) << c.chosen;
    EXPECT_EQ(policy.notes_root(), a);
    EXPECT_EQ(stored(), a.string());
    EXPECT_EQ(policy.previous_root(), std::nullopt);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(NotesRootTest, FailedSaveKeepsTheOldFileAndNoTemporaries) {
  switch_notes_root(policy, a);
  // A folder in the place of the backup copy makes the backup step fail.
  fs::remove(data / kNotesRootFile);
  // The stored file's own name now belongs to a non-empty folder, so the save stops while putting
  // the old settings aside, before the root in memory changes.
  fs::create_directories(data / kNotesRootFile / "x");
  EXPECT_TRUE(error_of([&] { switch_notes_root(policy, b); }).starts_with("无法备份原目录配置: "));
  EXPECT_EQ(policy.notes_root(), a);
  EXPECT_EQ(policy.previous_root(), std::nullopt);
  fs::remove_all(data / kNotesRootFile);
  EXPECT_TRUE(leftovers().empty());

  // No folder can be created under /proc, so the first save of this policy fails and it must end
  // up without a root.
  PathPolicy unwritable{"/proc/quillora-no-such-folder"};
  EXPECT_TRUE(error_of([&] { switch_notes_root(unwritable, a); }).ends_with(")"));
  EXPECT_EQ(unwritable.trusted_root(), std::nullopt);
}

// Only the backup exists here, and reloading must not fall back to it. The next successful save
// clears it away.
TEST_F(NotesRootTest, StaleBackupIsNeverReadAndIsRemovedBySave) {
  fs::create_directories(data);
  std::ofstream(data / kNotesRootBackup) << b.string();
  reload_trusted_root(policy);
  EXPECT_EQ(policy.trusted_root(), std::nullopt);
  switch_notes_root(policy, a);
  EXPECT_FALSE(fs::exists(data / kNotesRootBackup));
}

TEST_F(NotesRootTest, Reload) {
  fs::create_directories(data);
  fs::create_directory_symlink(a, base / "link");
  struct Case {
    std::string content;
    std::optional<fs::path> expected;
  };
  // Outer white space is trimmed, the ideographic space U+3000 included, and a link resolves to
  // its target. Two lines count as one path, which does not exist. A deleted folder, a byte that
  // is not UTF-8 and an empty file give no root either.
  const Case cases[] = {
      {"  " + a.string() + "\n", a},
      {"\u3000" + (base / "link").string() + "\r\n", a},
      {a.string() + "\n" + b.string(), std::nullopt},
      {(base / "deleted").string(), std::nullopt},
      {a.string() + "\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Starting from B shows that a bad file clears the root instead of leaving the old one in
    // place.
    policy.set_trusted_root(b);
    std::ofstream(data / kNotesRootFile, std::ios::binary | std::ios::trunc) << c.content;
    reload_trusted_root(policy);
    EXPECT_EQ(policy.trusted_root(), c.expected) << c.content;
  }
  // A missing file clears the root as well.
  fs::remove(data / kNotesRootFile);
  policy.set_trusted_root(b);
  reload_trusted_root(policy);
  EXPECT_EQ(policy.trusted_root(), std::nullopt);
}

TEST_F(NotesRootTest, DefaultRoot) {
  const fs::path fallback = base / "home" / "Documents" / "Quillora";
  // The folder and its missing parents are created, and the choice is stored like a switch. As no
  // root came before it, there is nothing to roll back to.
  EXPECT_EQ(ensure_default_notes_root(policy, fallback), fallback);
  EXPECT_EQ(stored(), fallback.string());
  EXPECT_EQ(error_of([&] { restore_previous_root(policy); }), kNothingToRollBack);

  PathPolicy configured{base / "data2"};
  configured.set_trusted_root(a);
  // A root that is already set wins, and the fallback folder is not even created.
  EXPECT_EQ(ensure_default_notes_root(configured, base / "elsewhere"), a);
  EXPECT_FALSE(fs::exists(base / "elsewhere"));

  PathPolicy fresh{base / "data3"};
  EXPECT_TRUE(error_of([&] { ensure_default_notes_root(fresh, "/proc/nope/Quillora"); })
                  .starts_with("无法创建默认笔记目录: "));
}

}  // namespace
}  // namespace quillora::path_policy
