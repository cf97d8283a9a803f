/*
 * Checks how a path policy confines file paths to one trusted folder, using a real directory tree
 * so that links, letter case and missing entries are settled by the file system. The fixture
 * builds the tree and sets the trusted root before each test; the test for a missing root clears
 * it again. Refusals are compared as whole message texts, so a change of wording fails here too.
 */
#include "access/path_policy.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::path_policy {
namespace {

constexpr auto error_of = testing::thrown_text;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// A notes root with a file and a folder, a sibling with a longer name, a
// sibling that differs only in letter case, and a link that leads out.
struct PathPolicyTest : ::testing::Test {
  testing::TempDir dir;
  // Resolved first, so that expected paths built from it equal resolved results even if the
  // temporary folder is itself reached through a link. Members initialize in declaration order, so
  // dir must stay above base, and base above root and policy.
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "Notes";
  PathPolicy policy{base / "data"};

  void SetUp() override {
    fs::create_directories(root / "sub");
    touch(root / "a.md");
    fs::create_directories(base / "Notes2");
    touch(base / "Notes2" / "a.md");
    // Needs a file system that tells letter case apart; otherwise this names the Notes folder
    // itself.
    fs::create_directories(base / "notes");
    touch(base / "notes" / "a.md");
    fs::create_directories(base / "outside");
    touch(base / "outside" / "x.md");
    fs::create_directory_symlink(base / "outside", root / "link");
    policy.set_trusted_root(root);
  }
};

TEST_F(PathPolicyTest, EnsureInRootAcceptsOnlyWhatLiesInsideAfterResolution) {
  EXPECT_EQ(policy.ensure_in_root(root), root);
  EXPECT_EQ(policy.ensure_in_root(root.string() + "//./a.md"), root / "a.md");
  // A parent step is fine here because the path is resolved before it is judged; resolve_in_root
  // refuses the same form outright.
  EXPECT_EQ(policy.ensure_in_root(root / "sub" / ".." / "a.md"), root / "a.md");
  // Outside the root, existing or not: one text.
  for (const fs::path& outside : {base / "Notes2" / "a.md", base / "notes" / "a.md", root / "link" / "x.md",
                                  root / "link", base, base / "outside" / "no-such.md", base / "gone" / "deeper.md",
                                  root / "link" / "no-such.md", root / "sub" / ".." / ".." / "outside" / "no-such"})
    EXPECT_EQ(error_of([&] { policy.ensure_in_root(outside); }), kOutsideRoot) << outside;
  // Only a missing path that would lie inside gets the system's reason and its own name in the
  // text.
  EXPECT_EQ(error_of([&] { policy.ensure_in_root(root / "missing.md"); }),
            "无法解析路径 " + (root / "missing.md").string() + ": No such file or directory (os error 2)");
}

TEST_F(PathPolicyTest, NoRootFailsFirst) {
  policy.set_trusted_root(std::nullopt);
  EXPECT_EQ(error_of([&] { policy.ensure_in_root(root / "a.md"); }), kNoTrustedRoot);
  // With a root set, this relative path and the parent step below would each fail with their own
  // text, so the root is checked before the form of the path.
  EXPECT_EQ(error_of([&] { policy.resolve_in_root("notes/a.md"); }), kNoTrustedRoot);
  EXPECT_EQ(error_of([&] { policy.resolve_in_root(root / "sub/../x.md"); }), kNoTrustedRoot);
  // Write targets do not consult the root.
  EXPECT_EQ(policy.resolve_write_target(base / "outside" / "new" / "y.txt"), base / "outside" / "new" / "y.txt");
}

TEST_F(PathPolicyTest, ResolveInRoot) {
  EXPECT_EQ(policy.resolve_in_root(root / "new" / "deeper" / "x.md"), root / "new" / "deeper" / "x.md");
  EXPECT_FALSE(fs::exists(root / "new"));
  EXPECT_EQ(policy.resolve_in_root(root.string() + "/./sub//y.md/"), root / "sub" / "y.md");
  EXPECT_EQ(policy.resolve_in_root(root / "a.md"), root / "a.md");

  struct Case {
    fs::path path;
    std::string_view expected;
  };
  // For a missing target the nearest existing ancestor decides: notes/new/x.md is judged by the
  // folder notes, which lies outside.
  const Case cases[] = {
      {"notes/a.md", kNotAbsolute},
      {root / "sub" / ".." / "x.md", kParentComponent},
      {base / "Notes2" / "new.md", kOutsideRoot},
      {base / "notes" / "new" / "x.md", kOutsideRoot},
      {root / "link" / "new.md", kOutsideRoot},  // the ancestor resolves outside
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { policy.resolve_in_root(c.path); }), c.expected) << c.path;
}

TEST_F(PathPolicyTest, ResolveTargetPathAndWriteTargets) {
  // The missing parts are listed outermost first, so appending them in order to the ancestor gives
  // the target.
  auto target = resolve_target_path(root / "a" / "b" / "c.md");
  EXPECT_EQ(target.ancestor, root);
  EXPECT_EQ(target.missing, (std::vector<fs::path>{"a", "b", "c.md"}));
  // Below a file: the file is the nearest existing ancestor.
  EXPECT_EQ(policy.resolve_write_target(root / "a.md" / "x"), root / "a.md" / "x");
  // The link is the existing ancestor and is replaced by its target before z.md is appended.
  EXPECT_EQ(policy.resolve_write_target(root / "link" / "z.md"), base / "outside" / "z.md");
  EXPECT_EQ(error_of([&] { policy.resolve_write_target("rel/x"); }), kNotAbsolute);
  EXPECT_EQ(error_of([&] { policy.resolve_write_target(base / ".." / "x"); }), kParentComponent);
}

TEST_F(PathPolicyTest, SelectedDirectoryAndSamePath) {
  EXPECT_EQ(ensure_selected_directory(root / "link"), base / "outside");
  EXPECT_EQ(error_of([&] { ensure_selected_directory(root / "a.md"); }), kNotADirectory);
  EXPECT_EQ(error_of([&] { ensure_selected_directory(base / "gone"); }),
            "无法解析目录 " + (base / "gone").string() + ": No such file or directory (os error 2)");

  EXPECT_TRUE(same_path("/x/Notes", "/x/Notes"));
  EXPECT_FALSE(same_path("/x/Notes", "/x/notes"));
  EXPECT_FALSE(same_path("/x/Ä", "/x/ä"));
  EXPECT_TRUE(is_inside("/x/Notes/a", "/x/Notes"));
  // Whole components are compared: Notes2 begins with the text Notes but is another folder.
  EXPECT_FALSE(is_inside("/x/Notes2/a", "/x/Notes"));
  EXPECT_TRUE(is_inside("/x", "/"));
}

}  // namespace
}  // namespace quillora::path_policy
