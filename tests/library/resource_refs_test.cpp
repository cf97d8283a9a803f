/*
 * Follows the `assets/...` references of a note from text to disk. References are collected from
 * the content, matched against files in a temporary notes folder to plan an adoption, copied into
 * the target note's own resource folder, and rewritten in the text to the new names. The plan
 * links the steps: it is made before anything is copied, and both the copying and the rewriting
 * take it as input. Copies are undone through the list of created paths that the copy step
 * returns.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "commands/file_commands_resources.h"
#include "library/note_repository_atomic.h"
#include "library/note_repository_resources.h"
#include "library/resource_dirs.h"
#include "support/temp_dir.h"

namespace nr = quillora::note_repository;
namespace fs = std::filesystem;
using Refs = std::vector<std::string>;

namespace {

TEST(ResourceRefs, Collected) {
  struct Case {
    std::string content;
    Refs expected;
  };
  // A reference must begin with lower-case `assets/` at the start of a path, so `./assets/`,
  // `x/assets/` and `myassets/` give nothing, and neither do empty, `.` or `..` segments. Inside
  // quotes a space belongs to the name, as in `my pic.png`, whereas an unquoted link ends at the
  // space before its title. A fragment such as `#page=2` stays in the reference, a backslash turns
  // into a slash, and repeats are reported once.
  const Case cases[] = {
      {"![](assets/n-1a2b3c4d/p.png)", {"assets/n-1a2b3c4d/p.png"}},
      {"<img src=\"assets/my pic.png\">", {"assets/my pic.png"}},
      {"![](assets/p.png \"title\")", {"assets/p.png"}},
      {"[a](assets/a.pdf#page=2)", {"assets/a.pdf#page=2"}},
      {"assets/x.png", {"assets/x.png"}},
      {"<a href=assets/x.png>", {"assets/x.png"}},
      {"<assets/x.png>", {"assets/x.png"}},
      {"a\tassets/t.png\nassets/l.png", {"assets/t.png", "assets/l.png"}},
      {"Assets/a.png ./assets/a.png x/assets/a.png http://h/assets/a.png myassets/x.png", {}},
      {"assets/ assets//a.png assets/./a.png assets/../a.png", {}},
      {"assets/sub\\a.png", {"assets/sub/a.png"}},
      {"assets/a.png\n(assets/a.png)\nassets/a.png", {"assets/a.png"}},
  };
  for (const auto& c : cases) {
    auto got = nr::collect_resource_refs(c.content);
    auto want = c.expected;
    // Both sides are sorted, so this table says nothing about the order of the result.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.content;
  }
  // Order does matter here: a longer reference comes before the one it starts with. Replacing text
  // in that order keeps `assets/a.png` from changing the front of `assets/a.png.bak`.
  EXPECT_EQ(nr::collect_resource_refs("assets/a.png\nassets/a.png.bak"), (Refs{"assets/a.png.bak", "assets/a.png"}));
}

TEST(ResourceRefs, ResourceFolderName) {
  auto r = quillora::resource_dirs::note_resource_dir("C:/Notes/plan.md", "C:/Notes/plan.md");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rel, "assets/plan-41f2c76b");
  EXPECT_EQ(r->dir, fs::path("C:/Notes/assets/plan-41f2c76b"));
  // The readable part comes from the first argument and the suffix from the second: `Plan.md` as
  // second argument changes the suffix, while the folder still starts with `plan`. The suffix is
  // thus sensitive to case.
  EXPECT_EQ(quillora::resource_dirs::note_resource_dir("C:/Notes/plan.md", "C:/Notes/Plan.md")->rel,
            "assets/plan-a4c0d00b");
  // Outer dots and spaces are stripped and the colon is replaced. The next path has a stem of dots
  // alone, which leaves nothing, so `note` steps in.
  EXPECT_EQ(quillora::resource_dirs::note_resource_dir("/n/ .a:b. .md", "")->rel, "assets/a_b-84222325");
  EXPECT_EQ(quillora::resource_dirs::note_resource_dir("/n/....md", "")->rel, "assets/note-84222325");
  EXPECT_EQ(quillora::resource_dirs::note_resource_dir("plan.md", "plan.md").error(), "无法获取笔记父目录");
}

TEST(ResourceRefs, RewriteReplacesFolderTextThenAdoptedRefs) {
  nr::AdoptionPlan plan{{"", "", "assets/img.png", "assets/b-22222222/img.png"}};
  // The folder text is replaced both in front of a file name and where it stands alone.
  // `assets/img.png` lies outside that folder and is changed through the plan.
  EXPECT_EQ(nr::rewrite_resource_refs("see assets/a-11111111/x.png and assets/a-11111111 and ![](assets/img.png)",
                                      std::pair<std::string, std::string>{"assets/a-11111111", "assets/b-22222222"},
                                      plan),
            "see assets/b-22222222/x.png and assets/b-22222222 and ![](assets/b-22222222/img.png)");
  EXPECT_EQ(nr::rewrite_resource_refs("nothing", std::nullopt, {}), "nothing");
}

// Gives each test a temporary notes folder; tests fill it with put and address files relative to
// it.
class Adoption : public ::testing::Test {
 protected:
  // Parent folders are made first, because an ofstream does not create them and would fail without
  // a word.
  void put(const std::string& rel, const std::string& bytes = "x") {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << bytes;
  }
  quillora::testing::TempDir dir;
};

TEST_F(Adoption, PlansFreeNamesAndCopiesWithoutTouchingSources) {
  put("a.md");
  put("assets/one/img.png", "1");
  put("assets/two/img.png", "2");
  put("assets/README", "r");
  put("assets/.gitignore", "g");
  put("assets/own-00000000/img.png", "own");
  nr::ResourcePair own{dir / "assets/own-00000000", "assets/own-00000000"};
  nr::ResourcePair target{dir / "assets/t-11111111", "assets/t-11111111"};
  // Of the seven references four are planned. The one in the note's own folder, the missing file
  // and `assets/one`, which is a folder, are left out.
  std::string content =
      "![](assets/one/img.png) ![](assets/two/img.png)\nassets/README\nassets/.gitignore\n"
      "![](assets/own-00000000/img.png) ![](assets/missing.png) ![](assets/one)";
  auto plan = nr::plan_resource_adoption(dir / "a.md", content, own, target);
  std::map<std::string, std::string> by_ref;
  for (const auto& r : plan) by_ref[r.old_ref] = r.new_ref;
  EXPECT_EQ(by_ref.size(), 4u);
  EXPECT_EQ(by_ref["assets/README"], "assets/t-11111111/README");
  EXPECT_EQ(by_ref["assets/.gitignore"], "assets/t-11111111/.gitignore");
  // img.png is taken in the own folder, so the adopted ones become (2) and (3).
  std::set<std::string> imgs{by_ref["assets/one/img.png"], by_ref["assets/two/img.png"]};
  EXPECT_EQ(imgs, (std::set<std::string>{"assets/t-11111111/img (2).png", "assets/t-11111111/img (3).png"}));

  auto created = nr::copy_adopted_resources(plan);
  EXPECT_EQ(created.size(), 4u);
  EXPECT_TRUE(fs::exists(dir / "assets/one/img.png"));
  // The clean-up takes the list returned by the copy step, so it touches what that call made and
  // nothing else.
  nr::remove_copied_resources(created);
  for (const auto& c : created) EXPECT_FALSE(fs::exists(c));
}

TEST_F(Adoption, ExistingTargetFailsAndLeavesNoCopies) {
  put("a.md");
  put("assets/x/a.png");
  put("assets/x/b.png");
  put("assets/t-1/b.png", "already");
  nr::ResourcePair target{dir / "assets/t-1", "assets/t-1"};
  // Planning does not avoid names already in the target folder: b.png is planned under its plain
  // name and the clash shows up at copying.
  auto plan = nr::plan_resource_adoption(dir / "a.md", "assets/x/a.png\nassets/x/b.png", std::nullopt, target);
  ASSERT_EQ(plan.size(), 2u);
  try {
    nr::copy_adopted_resources(plan);
    FAIL();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.kind(), nr::ErrorKind::conflict);
    EXPECT_EQ(e.message(), "Target note resource already exists");
  }
  // After the failure no new a.png is left behind, while the b.png that was there before the call
  // stays.
  EXPECT_FALSE(fs::exists(dir / "assets/t-1/a.png"));
  EXPECT_TRUE(fs::exists(dir / "assets/t-1/b.png"));
}

TEST_F(Adoption, ResourceDirCopyRefusesLinks) {
  put("assets/src/sub/a.png", "a");
  nr::copy_resource_dir(dir / "assets/src", dir / "assets/dst");
  EXPECT_TRUE(fs::exists(dir / "assets/dst/sub/a.png"));
  // The link sits one level down, so the check has to reach below the top folder. The second copy
  // goes to a fresh `dst2`, so that the existing `dst` cannot be what makes it fail.
  fs::create_symlink("/etc", dir / "assets/src/sub/link");
  try {
    nr::copy_resource_dir(dir / "assets/src", dir / "assets/dst2");
    FAIL();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.message(), "Symbolic links are not supported in note resource directories");
  }
}

}  // namespace
