/*
 * Covers the two commands that read for display: the start of a note as text, and an image named
 * by a note. Calls go through the file commands fixture, and the image helper folds bytes and
 * errors into one string so that tables can compare them. Image sources are either data URLs,
 * decoded on the spot, or references looked up from the note's folder through an ordered list of
 * candidates. Both kinds have a size limit.
 */
#include "commands/reading_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.h"
#include "core/error.h"
#include "support/file_commands_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

// For functions called directly instead of as commands. An empty result means nothing was thrown;
// exceptions not derived from Error pass through and fail the test.
std::string error_text_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

class ReadingCommandsTest : public testing::FileCommandsFixture {
 protected:
  // A string in the reply is the error and gets the prefix "error: "; otherwise the reply is
  // binary JSON whose bytes are returned.
  std::string image(const std::string& note, const std::string& source) {
    const auto reply = call("read_note_image_display", {{"notePath", path_of(note)}, {"source", source}});
    if (const auto* err = std::get_if<std::string>(&reply)) return "error: " + *err;
    const auto& bin = std::get<Json>(reply).get_binary();
    return {bin.begin(), bin.end()};
  }
};

TEST_F(ReadingCommandsTest, PreviewIsTheFirst8KiBDecodedWithReplacement) {
  // The cut at 8,192 keeps the 8,191 letters and one byte of the three-byte character, which
  // becomes a single U+FFFD.
  std::string text(8191, 'a');
  text += "中文";  // the first character straddles byte 8,192
  write("long.md", text);
  const std::string preview = value_of(call("read_note_preview", {{"filePath", path_of("long.md")}}));
  EXPECT_EQ(preview, std::string(8191, 'a') + "\xef\xbf\xbd");
  // The literal is split because \xffb would be read as one longer hex escape.
  write("bad.md", "a\xff" "b");
  EXPECT_EQ(value_of(call("read_note_preview", {{"filePath", path_of("bad.md")}})), "a\xef\xbf\xbd" "b");
  write("empty.md", "");
  EXPECT_EQ(value_of(call("read_note_preview", {{"filePath", path_of("empty.md")}})), "");
  // The extension check is case-sensitive. The image command checks the note too, so even a
  // well-formed data URL is refused for the wrong file type.
  write("upper.MD", "x");
  write("t.txt", "x");
  for (const char* refused : {"upper.MD", "t.txt"}) {
    EXPECT_EQ(error_of(call("read_note_preview", {{"filePath", path_of(refused)}})), "笔记操作只允许 Markdown 文件");
    EXPECT_EQ(image(refused, "data:image/png;base64,AA=="), "error: 笔记操作只允许 Markdown 文件");
  }
}

TEST_F(ReadingCommandsTest, InlineImages) {
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  write("n.md", "x");
  const std::string b64 = base64::encode(png);
  // The declared type is not compared with the bytes, so the svg row returns the PNG. "base64"
  // must be lower case, and a lost "=" or a space in the data is an error. "DATA:" is not taken as
  // inline and is looked up as a file.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"data:image/png;base64," + b64, png},
      {"data:image/svg+xml;charset=utf-8;base64," + b64, png},
      {"data:image/png;BASE64," + b64, "error: 图片编码不受支持"},
      {"data:image/png,text", "error: 图片编码不受支持"},
      {"data:image/png;base64", "error: 图片数据无效"},
      {"data:image/png;base64," + b64.substr(0, b64.size() - 1), "error: 图片数据无效"},
      {"data:image/png;base64,iVBO Rw==", "error: 图片数据无效"},
      {"DATA:image/png;base64," + b64, "error: 图片文件尚未下载或链接已失效；请完成附件同步后重试"},
      {"https://example.invalid/x.png", "error: 图片文件尚未下载或链接已失效；请完成附件同步后重试"},
  };
  for (const auto& [source, want] : cases) EXPECT_EQ(image("n.md", source), want) << source.substr(0, 40);
  // This much base64 would decode to three quarters of kMaxImageBytes and is still refused, so
  // inline images have a tighter limit than files.
  EXPECT_EQ(error_text_of([] { decode_inline_image("data:image/png;base64," + std::string(kMaxImageBytes, 'A')); }),
            "内嵌图片过大，请通过附件打开原图");
}

TEST_F(ReadingCommandsTest, FilesAreFoundFromTheReference) {
  write("a/x.md", "x");
  write("a/assets/a b.png", "spaced");
  write("other/assets/n-1a2b/img.png", "other");
  write("a/assets/n-1a2b/img.png", "own");
  write("a/assets/n-1a2b/only-own.png", "own-only");
  fs::create_directories(at("a/assets/dir.png"));
  std::ofstream(base / "outside.png") << "outside";

  EXPECT_EQ(image("a/x.md", "assets/a%20b.png"), "spaced");
  EXPECT_EQ(image("a/x.md", "assets\\a b.png"), "spaced");
  EXPECT_EQ(image("a/x.md", "./assets/a b.png"), "spaced");
  // The path as written wins when it exists, although the note's own assets hold a file of the
  // same name.
  EXPECT_EQ(image("a/x.md", "../other/assets/n-1a2b/img.png"), "other");
  // That folder does not exist, so the part from "assets/" on is tried beside the note.
  EXPECT_EQ(image("a/x.md", "../gone/assets/n-1a2b/only-own.png"), "own-only");
  EXPECT_EQ(image("a/x.md", "assets/dir.png"), "error: 图片文件尚未下载或链接已失效；请完成附件同步后重试");
  // A path that leaves the notes folder gets the same text as a missing file.
  EXPECT_EQ(image("a/x.md", "../../outside.png"), "error: 图片文件尚未下载或链接已失效；请完成附件同步后重试");

  // The name as written comes before its percent-decoded form (%41 is A), so a file really named
  // "p%41.png" is found first. Within each form the given path precedes the one beside the note.
  const auto c = image_source_candidates(at("a/x.md"), "../o/assets/p%41.png");
  EXPECT_EQ(c, (std::vector<fs::path>{at("a") / "../o/assets/p%41.png", at("a/assets/p%41.png"),
                                      at("a") / "../o/assets/pA.png", at("a/assets/pA.png")}));
  EXPECT_EQ(image_source_candidates(at("a/x.md"), "p.png").size(), 2u);
}

TEST_F(ReadingCommandsTest, FileImagesAreCappedAt32MiB) {
  write("n.md", "x");
  write("assets/exact.png", "");
  // resize_file sets the length without writing 32 MiB of data. Exactly the limit is allowed.
  fs::resize_file(at("assets/exact.png"), kMaxImageBytes);
  EXPECT_EQ(image("n.md", "assets/exact.png").size(), kMaxImageBytes);
  write("assets/over.png", "");
  fs::resize_file(at("assets/over.png"), kMaxImageBytes + 1);
  EXPECT_EQ(image("n.md", "assets/over.png"), "error: 图片过大，请通过附件打开原图");
}

}  // namespace
}  // namespace quillora::commands
