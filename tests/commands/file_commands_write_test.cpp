/*
 * Exercises the commands that store bytes: attachments, pasted images, sidecars, shared files and
 * saves to a picked target. Results for a note must land in its own folder under assets, and files
 * outside the library are reached through grants that fit one path and one use. The last two tests
 * run commands under a system call trace to check the order of flush and rename, and they skip
 * themselves where strace cannot attach. The fixture starts with plan.md and no resource folder,
 * which the folder test depends on.
 */
#include "commands/file_commands_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "access/grants.h"
#include "commands/file_commands_resources.h"
#include "core/base64.h"
#include "library/resource_dirs.h"
#include "support/durable_trace.h"
#include "support/file_commands_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

struct WriteCommandsTest : testing::FileCommandsFixture {
  std::string own;
  void SetUp() override {
    write("plan.md", "# plan");
    // Asks for the folder's name without creating it; the first command that stores something has
    // to make it.
    own = resource_dirs::resource_dir_of(at("plan.md")).rel;
  }
  // Takes the arguments by value, so adding the note's path does not alter the caller's object.
  Json on_note(Json extra) {
    extra["notePath"] = path_of("plan.md");
    return extra;
  }
  // Makes a file beyond the library root, as a system picker would hand over. `name` may contain
  // folders, which the staging tests use.
  fs::path outside(const std::string& name, const std::string& bytes) {
    fs::path p = base / "picked" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Reads by full path, for files outside the library.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(WriteCommandsTest, BinaryResourcesStayInTheNotesFolder) {
  // Separators and characters that are not portable become underscores and leading dots go, so
  // "../x.png" is stored as _x.png in the note's folder. If nothing is left, as with the spaced
  // dots, the name is "attachment".
  struct Case {
    std::string name, stored;
  } cases[] = {{"../x.png", "_x.png"}, {"..\\x.png", "_x.png"}, {"a:b?.png", "a_b_.png"}, {"  ..  ", "attachment"}};
  for (const auto& c : cases) {
    // The data URL prefix is cut off before decoding and its type does not affect the name; YWJj
    // decodes to "abc".
    const Json reply = value_of(call("save_note_binary_resource",
                                     on_note({{"fileName", c.name}, {"base64Data", "data:text/plain;base64,YWJj"}})));
    EXPECT_EQ(reply, own + "/" + c.stored) << c.name;
    EXPECT_EQ(read(own + "/" + c.stored), "abc");
    // The first two cases end in the same name, so a leftover file would make the second result
    // depend on the first.
    fs::remove(at(own + "/" + c.stored));
  }
  // The decoder is strict: a line break inside the data, a length of three without padding and a
  // character outside the alphabet each fail, and no file is left behind.
  for (const char* bad : {"YWJ\nj", "YWI", "YW*j"})
    EXPECT_PRED2(starts_with,
                 error_of(call("save_note_binary_resource", on_note({{"fileName", "f.bin"}, {"base64Data", bad}}))),
                 "资源解码失败: Invalid ")
        << bad;
  EXPECT_FALSE(exists(own + "/f.bin"));
}

TEST_F(WriteCommandsTest, PastedImagesAreNamedByTheirBytes) {
  // The name is derived from the decoded bytes, so pasting the same image again returns the same
  // file. The extension comes from the data URL's type, or is .png without one, so the same bytes
  // sent as JPEG make a second file. Empty data is accepted and gets a name too.
  const Json first = value_of(call("save_note_asset", on_note({{"base64Data", "YWJj"}})));
  EXPECT_EQ(first, own + "/img-e71fa2190541574b.png");
  EXPECT_EQ(value_of(call("save_note_asset", on_note({{"base64Data", "YWJj"}}))), first);
  EXPECT_EQ(value_of(call("save_note_asset", on_note({{"base64Data", "data:image/jpeg;base64,YWJj"}}))),
            own + "/img-e71fa2190541574b.jpg");
  EXPECT_EQ(value_of(call("save_note_asset", on_note({{"base64Data", ""}}))), own + "/img-cbf29ce484222325.png");
}

TEST_F(WriteCommandsTest, SidecarsAndAttachments) {
  EXPECT_EQ(value_of(call("write_note_sidecar", on_note({{"fileName", "Ink.JSON"}, {"content", "1"}}))), own + "/Ink.JSON");
  // A sidecar is overwritten under its own name, without a numbered copy, since the fixed name is
  // how it is found again. The extension is matched in any case of letters and the spelling is
  // kept.
  EXPECT_EQ(value_of(call("write_note_sidecar", on_note({{"fileName", "Ink.JSON"}, {"content", "2"}}))), own + "/Ink.JSON");
  EXPECT_EQ(read(own + "/Ink.JSON"), "2");
  // The last name is the bare word json, which has no extension and is therefore refused.
  for (const char* bad : {"x.txt", "..", "json"})
    EXPECT_EQ(error_of(call("write_note_sidecar", on_note({{"fileName", bad}, {"content", ""}}))),
              "标注资源仅支持 JSON 或 SVG 格式")
        << bad;

  const fs::path picked = outside("report.pdf", "PDF");
  auto grant = path_policy::grant_picked_file(*policy, picked);
  const Json args = on_note({{"sourcePath", picked.string()}, {"sourceGrant", grant.grant}});
  EXPECT_EQ(value_of(call("save_note_attachment", args)), own + "/report.pdf");
  EXPECT_EQ(read(own + "/report.pdf"), "PDF");
  // The arguments are unchanged; the grant was spent by the first call.
  EXPECT_EQ(error_of(call("save_note_attachment", args)), "文件授权无效或已经使用");
}

TEST_F(WriteCommandsTest, SharedFilesNeedTheStagingFolderAndAGrant) {
  const fs::path staged = outside("cache/quillora-shares/in.jpg", "JPG");
  // The forged grant must fail before the file is consumed, because the same staged file is used
  // for the success at the end.
  Json args = on_note({{"sourcePath", staged.string()}, {"fileName", "photo.jpg"}, {"sourceGrant", "forged"}});
  EXPECT_EQ(error_of(call("consume_android_share_file", args)), "文件授权无效或已经使用");
  EXPECT_TRUE(fs::exists(staged));

  // The folder is spelled with a capital C. The match is exact, so this file is refused even with
  // a valid grant.
  const fs::path wrong = outside("Cache/quillora-shares/in.jpg", "JPG");
  args["sourcePath"] = wrong.string();
  args["sourceGrant"] = path_policy::grant_picked_file(*policy, wrong).grant;
  EXPECT_EQ(error_of(call("consume_android_share_file", args)), "分享文件不在 Quillora 安全暂存目录中");

  const fs::path big = outside("cache/quillora-shares/big.bin", "");
  // Growing the empty file sets its size to one byte over the limit without writing that many
  // bytes.
  fs::resize_file(big, kMaxShareFileBytes + 1);
  args["sourcePath"] = big.string();
  args["sourceGrant"] = path_policy::grant_picked_file(*policy, big).grant;
  EXPECT_EQ(error_of(call("consume_android_share_file", args)), "单个分享文件不能超过 20 MB");
  EXPECT_TRUE(fs::exists(big));

  // On success the file is stored under the given fileName, not its staged name in.jpg, and the
  // staged copy is removed. The refusals above leave theirs in place.
  args["sourcePath"] = staged.string();
  args["sourceGrant"] = path_policy::grant_picked_file(*policy, staged).grant;
  EXPECT_EQ(value_of(call("consume_android_share_file", args)), own + "/photo.jpg");
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(WriteCommandsTest, PickedFilesAndSaveTargets) {
  const fs::path text = outside("t.txt", "hello");
  EXPECT_EQ(error_of(call("read_text_file", {{"filePath", text.string()}, {"sourceGrant", "nope"}})),
            "文件授权无效或已经使用");
  auto grant = path_policy::grant_picked_file(*policy, text);
  EXPECT_EQ(value_of(call("read_text_file", {{"filePath", text.string()}, {"sourceGrant", grant.grant}})), "hello");

  // The type is chosen by extension in any case of letters. This command takes no grant and
  // therefore reads inside the library alone.
  write("pic.SVG", "<svg/>");
  EXPECT_EQ(value_of(call("read_image_data_url", {{"filePath", path_of("pic.SVG")}})),
            "data:image/svg+xml;base64," + base64::encode("<svg/>"));
  EXPECT_EQ(error_of(call("read_image_data_url", {{"filePath", text.string()}})), "文件路径超出当前笔记目录");

  const fs::path target = outside("out.txt", "precious");
  // The data cannot be decoded, and that must come to light before the target is touched, or its
  // old content would be lost.
  auto save = path_policy::grant_save_target(*policy, target);
  EXPECT_PRED2(starts_with,
               error_of(call("save_base64_file",
                             {{"filePath", target.string()}, {"base64Data", "!!"}, {"targetGrant", save.grant}})),
               "base64 解码失败: ");
  EXPECT_EQ(slurp(target), "precious") << "a failed save leaves the file as it was";
  // Each attempt takes a new grant, so that its outcome depends on its own arguments and not on a
  // grant used earlier.
  save = path_policy::grant_save_target(*policy, target);
  EXPECT_EQ(value_of(call("save_text_file", {{"filePath", target.string()}, {"content", "new"}, {"targetGrant", save.grant}})),
            nullptr);
  EXPECT_EQ(slurp(target), "new");
  // The grant is unused but was issued for another path, and that gives a different error from a
  // spent one.
  save = path_policy::grant_save_target(*policy, target);
  EXPECT_EQ(error_of(call("save_text_file",
                          {{"filePath", (base / "other.txt").string()}, {"content", "x"}, {"targetGrant", save.grant}})),
            "文件授权与请求不匹配");
  EXPECT_EQ(slurp(target), "new");
}

// Every file these commands keep is flushed before it is renamed into place
// and its folder flushed after: a power cut leaves the old file or the whole
// new one.
TEST_F(WriteCommandsTest, EveryWriterPublishesDurably) {
  const fs::path picked = outside("report.pdf", "PDF");
  const fs::path target = outside("out.txt", "old");
  struct Case {
    std::string command;
    // A function and not a ready value, so that a grant is issued shortly before the case that
    // uses it.
    std::function<Json()> args;
    fs::path written;
  } cases[] = {
      {"write_note_sidecar", [&] { return on_note({{"fileName", "ink.json"}, {"content", "{}"}}); },
       at(own + "/ink.json")},
      {"save_note_binary_resource", [&] { return on_note({{"fileName", "f.bin"}, {"base64Data", "YWJj"}}); },
       at(own + "/f.bin")},
      {"save_note_asset", [&] { return on_note({{"base64Data", "YWJj"}}); }, at(own + "/img-e71fa2190541574b.png")},
      {"save_note_attachment",
       [&] {
         return on_note({{"sourcePath", picked.string()},
                         {"sourceGrant", path_policy::grant_picked_file(*policy, picked).grant}});
       },
       at(own + "/report.pdf")},
      {"save_text_file",
       [&] {
         return Json{{"filePath", target.string()},
                     {"content", "new"},
                     {"targetGrant", path_policy::grant_save_target(*policy, target).grant}};
       },
       target},
      {"save_base64_file",
       [&] {
         return Json{{"filePath", target.string()},
                     {"base64Data", "YWJj"},
                     {"targetGrant", path_policy::grant_save_target(*policy, target).grant}};
       },
       target},
  };
  for (const auto& c : cases) {
    // Built before the trace starts, so that issuing the grant adds no file calls to it.
    const Json args = c.args();
    const auto trace = testing::trace_file_calls([&] {
      // A reply that holds a plain string is an error; throwing makes the trace report the body as
      // failed. A successful string result is wrapped in Json and does not match.
      if (std::holds_alternative<std::string>(call(c.command, args))) throw std::runtime_error(c.command);
    });
    // Comes before the expectations, as there are no recorded calls to judge without an attached
    // tracer.
    if (!trace.attached) GTEST_SKIP() << "strace cannot attach to this process here";
    EXPECT_TRUE(trace.body_succeeded) << c.command;
    EXPECT_TRUE(testing::published_durably(trace, c.written)) << c.command;
  }
}

// A folder made on the way to a note or a resource is flushed in its parent:
// after a power cut the flushed file inside it is still reachable.
TEST_F(WriteCommandsTest, NewFoldersOnTheWayAreFlushedInTheirParents) {
  // The folder must still be missing, or the command would have no new folder to flush and the
  // test would prove nothing.
  ASSERT_FALSE(fs::exists(at(own)));
  const fs::path assets = at(own).parent_path();
  // Looked up before the command runs, because the command makes the assets folder when it is
  // missing. The library root has to be flushed only in that case.
  const bool assets_new = !fs::exists(assets);
  auto trace = testing::trace_file_calls([&] {
    if (std::holds_alternative<std::string>(call("save_note_asset", on_note({{"base64Data", "YWJj"}}))))
      throw std::runtime_error("save_note_asset");
  });
  if (!trace.attached) GTEST_SKIP() << "strace cannot attach to this process here";
  ASSERT_TRUE(trace.body_succeeded);
  EXPECT_TRUE(testing::folder_flushed(trace, assets)) << "the note's own folder in assets";
  if (assets_new) {
    EXPECT_TRUE(testing::folder_flushed(trace, notes)) << "assets in the notes folder";
  }

  // Two missing levels are made here. Each new name is an entry in its parent, so the library root
  // and "new sub" must both be flushed.
  trace = testing::trace_file_calls([&] {
    if (std::holds_alternative<std::string>(
            call("write_note", {{"filePath", path_of("new sub/deeper/计划.md")}, {"content", "# 计划\n[[plan]]"}})))
      throw std::runtime_error("write_note");
  });
  ASSERT_TRUE(trace.body_succeeded);
  EXPECT_TRUE(testing::folder_flushed(trace, notes)) << "new sub in the notes folder";
  EXPECT_TRUE(testing::folder_flushed(trace, at("new sub"))) << "deeper in new sub";
}

}  // namespace
}  // namespace quillora::commands
