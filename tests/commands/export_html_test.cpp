#include "commands/export_html.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "access/grants.h"
#include "support/file_commands_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

class ExportHtmlTest : public testing::FileCommandsFixture {
 protected:
  ExportHtmlTest() { fs::create_directories(out); }
  Json args(std::vector<std::string> paths) {
    return {{"filePaths", paths}, {"exportDir", out.string()},
            {"targetGrant", path_policy::grant_export_directory(*policy, out).grant}};
  }
  static std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path out = base / "export";
};

TEST_F(ExportHtmlTest, WritesEscapedPagesUnderFreeNamesAndListsFailures) {
  write("plan.md", "# Plan\n<script>alert(1)</script> & more");
  write("sub/plan.md", "second");
  write("notes.txt", "not a note");
  std::ofstream(out / "plan.html") << "kept";

  const Json reply = value_of(call("bulk_export_html", args({path_of("plan.md"), path_of("sub/plan.md"),
                                                              path_of("notes.txt"), path_of("gone.md")})));
  EXPECT_EQ(reply["succeeded"], Json({path_of("plan.md"), path_of("sub/plan.md")}));
  ASSERT_EQ(reply["failed"].size(), 2u);
  EXPECT_EQ(reply["failed"][0], path_of("notes.txt") + ": 笔记操作只允许 Markdown 文件");
  EXPECT_TRUE(reply["failed"][1].get<std::string>().starts_with(path_of("gone.md") + ": "));

  EXPECT_EQ(slurp(out / "plan.html"), "kept");
  const std::string page = slurp(out / "plan (2).html");
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page.find("<title>plan</title>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; more"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(slurp(out / "plan (3).html").find("<pre>second</pre>"), std::string::npos);
}

TEST_F(ExportHtmlTest, TheFolderNeedsItsOneUseGrant) {
  write("plan.md", "x");
  Json request = args({path_of("plan.md")});
  EXPECT_EQ(value_of(call("bulk_export_html", request))["succeeded"].size(), 1u);
  EXPECT_EQ(error_of(call("bulk_export_html", request)), "文件授权无效或已经使用");
  request.erase("targetGrant");
  EXPECT_FALSE(error_of(call("bulk_export_html", request)).empty());
  EXPECT_FALSE(fs::exists(out / "plan (2).html"));
}

}  // namespace
}  // namespace quillora::commands
