/*
 * Builds ZIP archives of notes and checks what the import code accepts, what it refuses and with
 * which text. One group calls validate_notes_zip directly on archives made by a Python script, by
 * the project's own writer, or by patching the writer's bytes. An empty error text there stands
 * for acceptance. The other group runs whole commands: an archive is copied into a token-named
 * folder below a temporary data directory, the command gets that token, and the resulting files,
 * counts and rows are compared.
 */
#include "export/archive_import.h"

#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "access/grants.h"
#include "core/error.h"
#include "core/uuid.h"
#include "core/zip_writer.h"
#include "platform/file_sink.h"
#include "export/local_import.h"
#include "support/file_commands_fixture.h"
#include "support/raw_zip.h"
#include "support/scoped_env.h"

namespace quillora::exports {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

// Reads in binary mode so that CR, LF and NUL bytes come back unchanged. A file that cannot be
// opened gives an empty string, not an error.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `body` with `z` open as a new archive at `out`, and returns the status of the shell
// command, 0 on success. Both paths are put in single quotes for the shell, so they must not
// contain one.
int python(const std::string& body, const fs::path& out) {
  const fs::path script = out.string() + ".py";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the interpreter reads the script.
  std::ofstream(script) << "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                        << body << "\nz.close()\n";
  return std::system(("python3 '" + script.string() + "' '" + out.string() + "'").c_str());
}

// Returns an empty string when nothing is thrown, so an expected "" means the call must succeed.
// An exception of another type passes through and fails the test.
std::string error_text_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Our own writer, so the central directory can be patched afterwards.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
               zip_writer::Method method = zip_writer::Method::Deflate) {
  zip_writer::ZipWriter w(platform::zip_file_sink(path), std::chrono::system_clock::now(), method);
  for (const auto& [name, bytes] : entries) {
    w.begin_entry(name);
    w.write(bytes);
  }
  w.finish();
}

// Sets a 32-bit field of the central record of `name` (offset 16: CRC, 24: size).
void patch_central(const fs::path& path, const std::string& name, std::size_t field, std::uint32_t value) {
  std::string bytes = slurp(path);
  // The central directory follows all entry data, so the last occurrence of the name lies in its
  // central record, and the nearest signature before it starts that record. This needs a name that
  // does not turn up again later in the file, for instance as part of another name.
  const std::size_t at = bytes.rfind(std::string("PK\1\2"), bytes.rfind(name));
  // ZIP fields are little-endian: 600 << 20 is 0x25800000 and is stored as 00 00 80 25. The length
  // of the file does not change, so the offsets kept in the archive still hold.
  for (int i = 0; i < 4; ++i) bytes[at + field + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ValidateNotesZipTest, HostileArchivesAreRefusedWhole) {
  testing::TempDir dir;
  // Each pair holds Python statements and the expected error. Backslashes are escaped twice: four
  // here become two in the script and one in the entry name. The name a\..\..\b.md goes down one
  // level and up two, so it ends outside, while a/../b.md goes down one and up one. In the link
  // case the upper 16 bits of external_attr carry the Unix mode, whose 0o120000 part marks a
  // symbolic link. The big note is 16,777,217 bytes, one over the limit.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"z.writestr('../b.md','x')", "ZIP 含越界路径，已停止导入"},
      {"z.writestr('/abs.md','x')", "ZIP 含越界路径，已停止导入"},
      {"z.writestr('C:/x.md','x')", "ZIP 含越界路径，已停止导入"},
      {"z.writestr('//server/share/x.md','x')", "ZIP 含越界路径，已停止导入"},
      {"z.writestr('a\\\\..\\\\..\\\\b.md','x')", "ZIP 含越界路径，已停止导入"},
      {"z.writestr('Notes/A.md','x')\nz.writestr('notes/a.md','y')", "ZIP 含重复文件路径，已停止导入"},
      {"z.writestr('a\\\\b.md','x')\nz.writestr('a/b.md','y')", "ZIP 含重复文件路径，已停止导入"},
      {"z.writestr('\u00c4.md','x')\nz.writestr('\u00e4.md','y')", "ZIP 含重复文件路径，已停止导入"},
      {"z.writestr('a.md','x')\ni=zipfile.ZipInfo('link')\ni.create_system=3\ni.external_attr=0o120777<<16\n"
       "z.writestr(i,'/etc/passwd')",
       "ZIP 含符号链接，已停止导入"},
      {"z.writestr('a.png','x')\nz.writestr('b.txt.bak','y')", "ZIP 中没有可导入的笔记"},
      {"z.writestr('.hidden/a.md','x')\nz.writestr('_quillora_library/t.md','y')", "ZIP 中没有可导入的笔记"},
      {"z.writestr('big.md','x'*(16*1024*1024+1))", "单篇笔记超过 16 MB"},
      {"z.writestr('a.md','x',compress_type=zipfile.ZIP_BZIP2)", "不支持的 ZIP 压缩方式"},
      // An attribute of zero is never a link, whatever the system; a/../b.md stays inside.
      {"i=zipfile.ZipInfo('a.md')\ni.create_system=3\ni.external_attr=0\nz.writestr(i,'x')\n"
       "z.writestr('a/../b.md','x')",
       ""},
  };
  // One interpreter writes every fixture.
  std::string script = "import zipfile\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The case index is in the archive name, which is how the loop below pairs each archive with
    // its expected text.
    script += "z=zipfile.ZipFile('" + (dir / ("c" + std::to_string(i) + ".zip")).string() + "','w')\n";
    script += cases[i].first + "\nz.close()\n";
  }
  std::ofstream(dir / "make.py") << script;
  // The checks below need these archives, so a failed script ends the test here instead of giving
  // a row of misleading mismatches.
  ASSERT_EQ(std::system(("python3 '" + (dir / "make.py").string() + "'").c_str()), 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path zip = dir / ("c" + std::to_string(i) + ".zip");
    EXPECT_EQ(error_text_of([&] { validate_notes_zip(zip, dir / "restore.zip", "导入-x"); }), cases[i].second)
        << cases[i].first;
  }

  // A NUL inside a name (python cuts names there, so patch our own archive).
  write_zip(dir / "nul.zip", {{"a.md", "x"}, {"n?.md", "y"}});
  std::string bytes = slurp(dir / "nul.zip");
  // Replacing the question mark makes the found place stop matching, so searching again from the
  // same position moves on. The loop changes the name in the local header as well as in the
  // central record, and keeps its length.
  for (std::size_t at = bytes.find("n?.md"); at != std::string::npos; at = bytes.find("n?.md", at)) bytes[at + 1] = 0;
  std::ofstream(dir / "nul.zip", std::ios::binary) << bytes;
  EXPECT_EQ(error_text_of([&] { validate_notes_zip(dir / "nul.zip", dir / "r.zip", "f"); }), "ZIP 含越界路径，已停止导入");

  // Bytes that are no archive get the import's own message, while a path that does not exist keeps
  // the system's text for error 2.
  std::ofstream(dir / "not.zip") << "plain text";
  EXPECT_EQ(error_text_of([&] { validate_notes_zip(dir / "not.zip", dir / "r.zip", "f"); }), "请选择有效的 ZIP 笔记包");
  EXPECT_EQ(error_text_of([&] { validate_notes_zip(dir / "none.zip", dir / "r.zip", "f"); }),
            "No such file or directory (os error 2)");
  // An encrypted entry cannot be opened.
  write_zip(dir / "enc.zip", {{"a.md", "x"}});
  bytes = slurp(dir / "enc.zip");
  // Byte 8 of a central record starts its general purpose flags, and bit 0 there marks the entry
  // as encrypted. The data itself stays plain, so the refusal rests on the flag.
  bytes[bytes.rfind(std::string("PK\1\2")) + 8] |= 1;
  std::ofstream(dir / "enc.zip", std::ios::binary) << bytes;
  EXPECT_EQ(error_text_of([&] { validate_notes_zip(dir / "enc.zip", dir / "r.zip", "f"); }), "ZIP 条目已加密");
}

TEST(ValidateNotesZipTest, DeclaredSizesAreCheckedAgainstTheBytesRead) {
  testing::TempDir dir;
  // Stored and deflated data must both meet the checks, so the same three archives are made once
  // per method. The trace shows which method was in use when a check fails.
  for (auto method : {zip_writer::Method::Stored, zip_writer::Method::Deflate}) {
    SCOPED_TRACE(static_cast<int>(method));
    write_zip(dir / "short.zip", {{"a.md", "hello"}}, method);
    // The content is five bytes long. Declaring 4 gives more data than promised and declaring 6
    // below gives less, and both must end in the size error.
    patch_central(dir / "short.zip", "a.md", 24, 4);
    EXPECT_EQ(error_text_of([&] { validate_notes_zip(dir / "short.zip", dir / "r.zip", "f"); }),
              "ZIP 文件大小校验失败");
    write_zip(dir / "long.zip", {{"a.md", "hello"}}, method);
    patch_central(dir / "long.zip", "a.md", 24, 6);
    EXPECT_EQ(error_text_of([&] { validate_notes_zip(dir / "long.zip", dir / "r.zip", "f"); }),
              "ZIP 文件大小校验失败");
    write_zip(dir / "crc.zip", {{"a.md", "hello"}}, method);
    // The size stays right and the checksum field becomes 1, which is not the CRC of "hello", so
    // the checksum error is reached and not the size error.
    patch_central(dir / "crc.zip", "a.md", 16, 1);
    EXPECT_EQ(error_text_of([&] { validate_notes_zip(dir / "crc.zip", dir / "r.zip", "f"); }),
              "ZIP 文件校验失败：invalid checksum");
  }
  // Declared sizes: exactly 1 GiB in all passes the check, one byte more does not.
  write_zip(dir / "gib.zip", {{"a.md", "x"}, {"b.png", "y"}});
  // a.md declares 1 byte, so the total is exactly 1 << 30. The expected text is the size mismatch,
  // because b.png really holds one byte: getting that far shows that the limit on the total let
  // the archive through. The next patch overwrites the same field and brings the total to one byte
  // over.
  patch_central(dir / "gib.zip", "b.png", 24, (1u << 30) - 1);
  EXPECT_EQ(error_text_of([&] { validate_notes_zip(dir / "gib.zip", dir / "r.zip", "f"); }), "ZIP 文件大小校验失败");
  patch_central(dir / "gib.zip", "b.png", 24, 1u << 30);
  EXPECT_EQ(error_text_of([&] { validate_notes_zip(dir / "gib.zip", dir / "r.zip", "f"); }),
            "解压内容超过 1 GB，请分批导入");
}

TEST(ValidateNotesZipTest, EntryCountLimit) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries;
  // Exactly 20,000 entries must pass, and last.md then makes 20,001. The notes are empty, so the
  // accepted archive also shows that a note of zero bytes is not refused.
  for (int i = 0; i < 20'000; ++i) entries.push_back({"n/" + std::to_string(i) + ".md", ""});
  write_zip(dir / "ok.zip", entries, zip_writer::Method::Stored);
  EXPECT_EQ(error_text_of([&] { validate_notes_zip(dir / "ok.zip", dir / "r.zip", "f"); }), "");
  entries.push_back({"last.md", ""});
  write_zip(dir / "over.zip", entries, zip_writer::Method::Stored);
  EXPECT_EQ(error_text_of([&] { validate_notes_zip(dir / "over.zip", dir / "r.zip", "f"); }),
            "ZIP 文件数量超过 20000，请分批导入");
}

// Runs the archive commands against a temporary data directory. The base fixture is built before
// `env`, so `base` can be used for the variable's value, and the variable is set before a test
// body runs a command.
class ArchiveImportTest : public testing::FileCommandsFixture {
 protected:
  // libarchive gives UTF-8 entry names only in a UTF-8 locale.
  ArchiveImportTest() : env("XDG_DATA_HOME", (base / "xdg").string()) { std::setlocale(LC_ALL, "C.UTF-8"); }
  // The locale belongs to the whole process, so it goes back to "C", the one a program starts
  // with, before other tests run.
  ~ArchiveImportTest() override { std::setlocale(LC_ALL, "C"); }
  fs::path exports() const { return base / "xdg" / "com.quillora.desktop" / "quillora-exports"; }
  // Puts an archive where the import command looks for it: as import.zip in a folder named by the
  // returned token. Each call makes a new token, so copy_file does not meet an existing target,
  // which it would report as an error.
  std::string stage(const fs::path& zip) const {
    const std::string token = uuid::new_v4();
    fs::create_directories(exports() / token);
    fs::copy_file(zip, exports() / token / "import.zip");
    return token;
  }
  testing::ScopedEnv env;
};

TEST_F(ArchiveImportTest, AnExportComesBackByteForByteUnderANewFolder) {
  write("Work/plan.md", "# 计划\n![](assets/plan-1/shot.png)\n");
  // The explicit length takes exactly the eight signature bytes. They include CR LF and a lone LF,
  // so a text conversion on the way out or back would show in the comparison below.
  write("Work/assets/plan-1/shot.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, '\7'));
  write("日记.md", "今天");
  const Json exported = value_of(call("prepare_notes_archive", {{"root", notes.string()}}));
  const fs::path zip = exports() / exported["token"].get<std::string>() / "notes.zip";

  const std::string token = stage(zip);
  const Json first = value_of(call("import_local_notes_archive", {{"root", notes.string()}, {"token", token}}));
  // The archive holds two notes and one picture. The manifest, which the export adds, is counted
  // neither as a note nor as a failure.
  EXPECT_EQ(first["imported"], 2);
  EXPECT_EQ(first["copiedAttachments"], 1);
  EXPECT_EQ(first["failed"], Json::array());
  // The intermediate restore.zip must be gone after the import, while import.zip stays, which is
  // what allows the second run with the same token at the end.
  EXPECT_FALSE(fs::exists(exports() / token / "restore.zip"));
  EXPECT_TRUE(fs::exists(exports() / token / "import.zip"));

  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(notes))
    if (e.path().filename().string().starts_with("导入-")) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  const std::string name = folders[0].filename().string();
  // Lengths are in bytes: the two Chinese characters take three each in UTF-8, so the prefix has 7
  // and the whole name 31.
  EXPECT_EQ(name.size(), std::string("导入-").size() + 8 + 1 + 6 + 1 + 8);
  EXPECT_EQ(slurp(folders[0] / "Work" / "plan.md"), read("Work/plan.md"));
  EXPECT_EQ(slurp(folders[0] / "Work/assets/plan-1/shot.png"), read("Work/assets/plan-1/shot.png"));
  EXPECT_EQ(slurp(folders[0] / "日记.md"), "今天");
  EXPECT_FALSE(fs::exists(folders[0] / "_quillora-export-manifest.json"));
  // The library folder now has four Markdown files, the two originals and their copies, but the
  // table has just as many rows as the import reported.
  EXPECT_EQ(text_of("SELECT COUNT(*) FROM notes"), "2");
  for (const auto& e : fs::recursive_directory_iterator(folders[0]))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "side file left: " << e.path();

  // A second run of the same archive lands in another folder.
  EXPECT_EQ(value_of(call("import_local_notes_archive", {{"root", notes.string()}, {"token", token}}))["imported"], 2);
}

TEST_F(ArchiveImportTest, CommandRefusals) {
  const std::string token = uuid::new_v4();
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = token;
  std::erase(bare, '-');
  // Uppercase, braced and undashed spellings name the same UUID, yet they are refused along with
  // plain rubbish: a token must have the exact form that new_v4 returns.
  for (const std::string& bad : {upper, "{" + token + "}", bare, std::string("x")})
    EXPECT_EQ(error_of(call("import_local_notes_archive", {{"root", notes.string()}, {"token", bad}})), "导入任务无效");
  fs::create_directories(base / "other");
  // This token is well formed but has no folder, so the text also shows that the library is
  // compared before the staged archive is looked for. The next call names the right library and
  // gets the missing-file error.
  EXPECT_EQ(error_of(call("import_local_notes_archive", {{"root", (base / "other").string()}, {"token", token}})),
            "笔记库已切换，请重新导入");
  EXPECT_EQ(error_of(call("import_local_notes_archive", {{"root", notes.string()}, {"token", token}})),
            "文件或目录不存在");

  // Notes only in hidden folders: nothing can be imported, and nothing is.
  testing::TempDir dir;
  // The second entry lies in a visible folder but is a picture: attachments without a single note
  // do not make an archive importable.
  ASSERT_EQ(python("z.writestr('.hidden/a.md','x')\nz.writestr('quillora-notes/b.png','y')", dir / "h.zip"), 0);
  EXPECT_EQ(error_of(call("import_local_notes_archive", {{"root", notes.string()}, {"token", stage(dir / "h.zip")}})),
            "ZIP 中没有可导入的笔记");
  EXPECT_TRUE(fs::is_empty(notes));
}

// Names without the UTF-8 flag are read in the legacy code page, as the ZIP
// package import and the chat import read them.
TEST_F(ArchiveImportTest, LegacyCodePageNamesComeBackAsText) {
  testing::TempDir dir;
  // The names are GBK bytes: b1 ca is 笔 and bc c7 is 记, so the first must appear on disk as 笔记.md.
  // The cleared flag says that they are not UTF-8.
  testing::write_raw_zip(dir / "gbk.zip", {{.name = "\xb1\xca\xbc\xc7.md", .data = "# 笔记\n", .utf8_flag = false},
                                           {.name = "\xcd\xbc/\xc6\xac.png", .data = "png", .utf8_flag = false}});
  const Json summary =
      value_of(call("import_local_notes_archive", {{"root", notes.string()}, {"token", stage(dir / "gbk.zip")}}));
  EXPECT_EQ(summary["imported"], 1);
  EXPECT_EQ(summary["copiedAttachments"], 1);
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(notes))
    if (e.is_regular_file()) {
      // Paths start with the new import folder, whose name differs from run to run, so everything
      // up to the first slash is cut off. A file outside such a folder has no slash: npos + 1
      // wraps to 0 and the whole name is kept.
      const std::string rel = e.path().lexically_relative(notes).generic_string();
      files.push_back(rel.substr(rel.find('/') + 1));
    }
  // Directory iteration has no fixed order. Sorted by bytes, 图 (e5) comes before 笔 (e7).
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"图/片.png", "笔记.md"}));
}

// Both ZIP imports hold an archive to one set of limits, judged on the
// declared sizes before anything is written.
TEST_F(ArchiveImportTest, BothImportsRefuseTheSameArchiveWithTheSameText) {
  write_zip(base / "big.zip", {{"a.md", "x"}, {"b.png", "y"}, {"c.png", "z"}});
  // Each picture declares 600 MiB, which is below the limit alone, but together they exceed 1 GiB.
  // Both really hold one byte, so reading them first would have given the size mismatch instead.
  patch_central(base / "big.zip", "b.png", 24, 600u << 20);
  patch_central(base / "big.zip", "c.png", 24, 600u << 20);
  const auto grant = path_policy::grant_picked_file(*policy, base / "big.zip").grant;
  EXPECT_EQ(error_of(call("import_notes_from_zip", {{"sourcePath", (base / "big.zip").string()}, {"sourceGrant", grant}})),
            "解压内容超过 1 GB，请分批导入");
  EXPECT_EQ(error_of(call("import_local_notes_archive", {{"root", notes.string()}, {"token", stage(base / "big.zip")}})),
            "解压内容超过 1 GB，请分批导入");
  EXPECT_TRUE(fs::is_empty(notes));
}

TEST_F(ArchiveImportTest, ZipPackagesNeedTheZipExtension) {
  // The content is a valid archive, so the refusal can come only from the file name. The same
  // bytes copied to Pack.ZIP are accepted, which shows that the extension is compared without
  // regard to case. The copy is another path and takes a grant of its own.
  write_zip(base / "pack.bin", {{"a.md", "x"}});
  const auto grant = path_policy::grant_picked_file(*policy, base / "pack.bin").grant;
  EXPECT_EQ(error_of(call("import_notes_from_zip", {{"sourcePath", (base / "pack.bin").string()}, {"sourceGrant", grant}})),
            "请选择 ZIP 导入包");
  fs::copy_file(base / "pack.bin", base / "Pack.ZIP");
  const auto zip_grant = path_policy::grant_picked_file(*policy, base / "Pack.ZIP").grant;
  EXPECT_EQ(value_of(call("import_notes_from_zip",
                          {{"sourcePath", (base / "Pack.ZIP").string()}, {"sourceGrant", zip_grant}}))["imported"],
            1);
}

}  // namespace
}  // namespace quillora::exports
