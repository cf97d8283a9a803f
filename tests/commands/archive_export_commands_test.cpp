/*
 * Tests the export from the command down to its helpers. A call picks notes, finds the references
 * in their text, decodes them to local paths, and packs notes and attachments into notes.zip
 * inside a token folder under XDG_DATA_HOME. The fixture points that variable into its temporary
 * folder, so exports can be counted and inspected. Reference decoding and the size limits are
 * tested by direct calls, where failures show up as Error texts.
 */
#include "commands/archive_export_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "export/export_selection.h"
#include "core/error.h"
#include "support/command_output.h"
#include "support/file_commands_fixture.h"
#include "support/scoped_env.h"

namespace quillora::commands {
namespace {

using quillora::testing::command_output;

namespace fs = std::filesystem;
using namespace exports::export_selection;
using testing::error_of;
using testing::value_of;

// An empty result means that nothing was thrown; exceptions other than Error pass through and fail
// the test.
std::string error_text_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

class ArchiveExportTest : public testing::FileCommandsFixture {
 protected:
  ArchiveExportTest() : env("XDG_DATA_HOME", (base / "xdg").string()) {}
  fs::path exports() const { return base / "xdg" / "com.quillora.desktop" / "quillora-exports"; }
  // Counts with error codes instead of exceptions, so an exports folder that doesn't exist yet
  // gives 0.
  std::size_t token_folders() const {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(exports(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  Json chosen(std::vector<std::string> rels) const {
    std::vector<std::string> paths;
    for (const auto& rel : rels) paths.push_back(path_of(rel));
    return {{"root", notes.string()}, {"paths", paths}};
  }
  testing::ScopedEnv env;
};

TEST_F(ArchiveExportTest, WholeLibraryGoesIntoOneArchiveInAPrivateTokenFolder) {
  write("a.md", "# a");
  // Mixes one image referenced twice, two online images, one missing file and a link to another
  // note. The online images share a single warning, the missing file gets its own, and the note
  // link gets none.
  write("Work/plan.md",
        "![](assets/plan-1/shot.png) ![x](<assets/plan-1/shot.png>) <img src=\"http://h/x.png\">"
        " ![](https://h/y.png) [gone](assets/gone.png \"title\") [n](other.md)");
  write("Work/assets/plan-1/shot.png", "png");
  write("Work/assets/plan-1/old.png", "unreferenced");
  write("Assets/z.md", "capital folder is ordinary");
  write("readme.txt", "not a note");
  write(".trash/x.md", "deleted");
  write("_quillora_library/y.md", "program file");

  const Json r = value_of(call("prepare_notes_archive", {{"root", notes.string()}}));
  // The three notes are a.md, Work/plan.md and Assets/z.md; the text file, the trash and the
  // program folder don't count.
  EXPECT_EQ(r["noteCount"], 3);
  // shot.png counts once despite two references, and old.png comes along although no note mentions
  // it.
  EXPECT_EQ(r["attachmentCount"], 2);
  EXPECT_EQ(r["warnings"], Json({"在线链接保持原样；未保存到本地的在线图片不包含在导出包中",
                                 "附件缺失：Work/plan.md → assets/gone.png"}));
  const std::string token = r["token"];
  EXPECT_EQ(token.size(), 36u);
  EXPECT_TRUE(r["fileName"].get<std::string>().starts_with("Quillora-笔记导出-"));
  EXPECT_TRUE(r["fileName"].get<std::string>().ends_with(".zip"));

  const fs::path folder = exports() / token;
  // The archive must be the only entry, so no working copy stays beside it.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}), std::vector<fs::path>{folder / "notes.zip"});
  EXPECT_EQ(r["bytes"], fs::file_size(folder / "notes.zip"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask leaves the permission bits, and 0700 lets the owner alone enter; the parent folder is
  // held to the same mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(exports().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Sorting makes the check independent of the entry order in the archive. The test needs bsdtar
  // on the path.
  std::string listing = command_output("bsdtar -tf '" + (folder / "notes.zip").string() + "' | sort");
  EXPECT_EQ(listing,
            "Assets/z.md\nWork/assets/plan-1/old.png\nWork/assets/plan-1/shot.png\nWork/plan.md\n"
            "_quillora-export-manifest.json\na.md\n");
  EXPECT_FALSE(exists("snapshot"));
}

TEST_F(ArchiveExportTest, RefusalsLeaveNoTokenFolder) {
  write("ok.md", "x");
  write("Plan.MD", "upper-case extension is a note");
  write(".trash/x.md", "x");
  write("_quillora_library/y.md", "x");
  write("readme.txt", "x");
  write("Work/assets/n-1/in-assets.md", "x");
  write("out/escape.md", "![](../../elsewhere/assets/x.png)");
  // The escaping target really exists, so the refusal is about its place outside the library; a
  // file that is merely missing gives a warning, not an error.
  fs::create_directories(base / "elsewhere" / "assets");
  std::ofstream(base / "elsewhere" / "assets" / "x.png") << "x";
  // %FF decodes to a byte that can't occur in UTF-8.
  write("bad/enc.md", "![](assets/%FF.png)");
  write("hid/link.md", "![](.hidden/assets/x.png)");
  write("hid/.hidden/assets/x.png", "x");

  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{}, "没有可导出的笔记"},
      {{".trash/x.md"}, "只能导出当前笔记库中的普通笔记"},
      {{"_quillora_library/y.md"}, "只能导出当前笔记库中的普通笔记"},
      {{"readme.txt"}, "只能导出当前笔记库中的普通笔记"},
      {{"Work/assets/n-1/in-assets.md"}, "只能导出当前笔记库中的普通笔记"},
      {{"ok.md", "gone.md"}, "所选笔记已移动或删除，请重新选择"},
      {{"out/escape.md"}, "导出文件不属于当前笔记库"},
      {{"bad/enc.md"}, "附件路径编码无效"},
      {{"hid/link.md"}, "附件引用不在允许导出的资源目录中"},
  };
  for (const auto& [rels, text] : cases) {
    EXPECT_EQ(error_of(call("prepare_notes_archive", chosen(rels))), text) << (rels.empty() ? "[]" : rels[0]);
    // Zero is right for each case because the first successful export comes after the loop.
    EXPECT_EQ(token_folders(), 0u);
  }
  // ok.md is listed twice but exported once, and Plan.MD is the second note. This success leaves
  // the one folder counted at the end of the test.
  EXPECT_EQ(value_of(call("prepare_notes_archive", chosen({"Plan.MD", "ok.md", "ok.md"})))["noteCount"], 2);

  const fs::path other = base / "other";
  fs::create_directories(other);
  // An existing folder that isn't the current library counts as switched, while a folder that
  // doesn't exist fails earlier with a not-found error.
  EXPECT_EQ(error_of(call("prepare_notes_archive", {{"root", other.string()}})), "笔记库已切换，请重新导出");
  EXPECT_EQ(error_of(call("prepare_notes_archive", {{"root", (base / "none").string()}})),
            "文件或目录不存在");
  // The same folder under another spelling passes the first check only.
  EXPECT_EQ(error_of(call("prepare_notes_archive", {{"root", notes.string() + "/"}})), "笔记库已切换，请重新导出");
  EXPECT_EQ(token_folders(), 1u);
}

TEST(ExportReferenceTest, LocalReferencesDecode) {
  // Query and fragment are cut, hex digits work in either case, and backslashes become slashes.
  // The % in "100%.png" stays, since no two hex digits follow it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"assets/pic.png?w=200#top", "assets/pic.png"},
      {"assets/a%20b.png", "assets/a b.png"},
      {"assets/100%.png", "assets/100%.png"},
      {"assets/%e5%9b%be.png", "assets/图.png"},
      {"assets/a&amp;b.png", "assets/a&b.png"},
      {"assets\\win\\p.png", "assets/win/p.png"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_local_reference(in), out) << in;
  EXPECT_EQ(error_text_of([] { decode_local_reference("assets/%FF.png"); }), "附件路径编码无效");

  // Checks just the last four candidates, which follow the order of the text; anything found
  // before them is left open.
  const auto c = reference_candidates(
      "[t]( assets/a.png \"A title\" ) ![](<assets/b c.png>) <IMG SRC='assets/d.png'> data-sidecar=\"x.json\"");
  EXPECT_EQ(std::vector<std::string>(c.end() - 4, c.end()),
            (std::vector<std::string>{"assets/a.png", "assets/b c.png", "assets/d.png", "x.json"}));
}

TEST(ExportSelectionTest, LimitsOnNotesAndBytes) {
  testing::TempDir dir;
  // Resolves symbolic links in the temporary path, so root and the note paths share one spelling.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "n");
  std::vector<std::string> paths;
  // The <= is deliberate: it makes 10,001 notes, one above the limit. Removing one path below
  // gives exactly 10,000, which must pass.
  for (int i = 0; i <= 10'000; ++i) {
    const fs::path p = root / "n" / (std::to_string(i) + ".md");
    std::ofstream(p) << "x";
    paths.push_back(p.string());
  }
  EXPECT_EQ(error_text_of([&] { collect_export_notes(root.string(), paths, root / ".snap1"); }),
            "一次最多导出 10000 篇笔记，请分批选择");
  // The count is refused before a snapshot folder is made.
  EXPECT_FALSE(fs::exists(root / ".snap1"));
  paths.pop_back();
  EXPECT_EQ(collect_export_notes(root.string(), paths, root / ".snap2").note_count, 10'000u);

  testing::TempDir big;
  const fs::path broot = fs::canonical(big.path());
  std::ofstream(broot / "a.md") << "![](assets/big.bin)";
  fs::create_directories(broot / "assets");
  std::ofstream(broot / "assets" / "big.bin").close();
  // Makes the note and its attachment together one byte larger than the limit. The note's stream
  // is already closed, so its size is final, and growing the file avoids writing a gigabyte of
  // data.
  fs::resize_file(broot / "assets" / "big.bin", kMaxExportBytes - fs::file_size(broot / "a.md") + 1);
  EXPECT_EQ(error_text_of([&] { collect_export_notes(broot.string(), std::nullopt, broot / ".snap"); }),
            "导出内容超过 1 GB，请分批选择笔记");
}

}  // namespace
}  // namespace quillora::commands
