/*
 * Checks how a library path is turned into an archive path, how the manifest is worded, and how a
 * snapshot folder becomes a zip. The path and manifest tests are pure calls on strings. The writer
 * test builds a small snapshot in a temporary folder, writes the archive and reads it back with
 * Python's zipfile and with bsdtar, so the format is judged by readers other than the writer.
 * Failures are compared by their message, which a helper takes from the thrown Error.
 */
#include "export/notes_archive.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "core/error.h"
#include "core/hash.h"
#include "core/json.h"
#include "support/command_output.h"
#include "support/temp_dir.h"

namespace quillora::exports::notes_archive {
namespace {

using quillora::testing::command_output;

namespace fs = std::filesystem;

// Gives an empty string when nothing is thrown, so a comparison with an expected message fails in
// that case too. Exceptions other than Error pass through to the test framework.
std::string error_text_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(NotesArchivePathsTest, PlainLibraryPaths) {
  // Hidden names are refused at any depth, here as the first and as a middle segment. Empty
  // segments, a trailing slash and the empty path count as plain.
  const std::vector<std::pair<std::string, bool>> cases{
      {"a/b.md", true},          {"a//b.md", true},       {"a/.hidden/b.md", false},
      {".trash/x.md", false},    {"_quillora_library/tags/x.json", false},
      {"_quillora-export-manifest.json", false},          {"a/_Quillora.md", true},
      {"a/b.md/", true},         {"", true}};
  for (const auto& [rel, plain] : cases) EXPECT_EQ(is_plain_library_path(rel), plain) << rel;
}

TEST(NotesArchivePathsTest, RelativePathsBelowTheBase) {
  EXPECT_EQ(export_relative_path("/n/Work/plan.md", "/n"), "Work/plan.md");
  // A trailing slash on the base changes nothing in the result.
  EXPECT_EQ(export_relative_path("/n/Work/assets/p-1/shot.png", "/n/"), "Work/assets/p-1/shot.png");
  EXPECT_EQ(export_relative_path("/n", "/n"), "");
  // The byte 0xff is not valid UTF-8, so it comes back as the three bytes of U+FFFD rather than as
  // an error.
  EXPECT_EQ(export_relative_path("/n/\xff.md", "/n"), "\xef\xbf\xbd.md");
  // "/nx/b.md" begins with the characters "/n" but lies beside that folder, so the base has to
  // match on whole segments.
  for (const char* outside : {"/other/b.md", "/nx/b.md", "/"})
    EXPECT_EQ(error_text_of([&] { export_relative_path(outside, "/n"); }), kOutsideLibrary) << outside;
  // Dot segments are refused, not resolved: "/n/a/../b.md" would still be below the base after
  // resolving. Backslashes count as separators in this check.
  for (const char* bad : {"/n/a/../b.md", "/n/./b.md", "/n/a\\..\\b.md"})
    EXPECT_EQ(error_text_of([&] { export_relative_path(bad, "/n"); }), kBadExportPath) << bad;
}

TEST(NotesArchiveManifestTest, TextIsSortedIndentedAndWithoutFinalNewline) {
  // The full text is compared because key order, two-space indent and the missing last newline are
  // all part of the result.
  EXPECT_EQ(manifest_text("2024-05-06T07:08:09.5+00:00", {{"a.md", 3, "abc"}}, 1, {}),
            "{\n"
            "  \"createdAt\": \"2024-05-06T07:08:09.5+00:00\",\n"
            "  \"description\": \"笔记原始文件与本地附件；.md 可能包含 HTML。未包含账户、索引、回收站和应用设置。\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"bytes\": 3,\n"
            "      \"path\": \"a.md\",\n"
            "      \"sha256\": \"abc\"\n"
            "    }\n"
            "  ],\n"
            "  \"format\": \"quillora-notes-export\",\n"
            "  \"noteCount\": 1,\n"
            "  \"version\": 1,\n"
            "  \"warnings\": []\n"
            "}");
  // An empty list stays on one line as [] even in the indented form.
  EXPECT_NE(manifest_text("t", {}, 0, {"w1", "w2"}).find("\"files\": [],\n"), std::string::npos);
}

TEST(NotesArchiveWriterTest, StoresEveryFileThenTheManifest) {
  testing::TempDir dir;
  const fs::path snap = dir / "snapshot";
  fs::create_directories(snap / "笔记" / "assets" / "n-1");
  // Neither this empty folder nor the symbolic link made below may yield an entry, which is why
  // four names are expected later: three regular files and the manifest.
  fs::create_directories(snap / "empty-folder");
  std::ofstream(snap / "笔记" / "周报.md", std::ios::binary) << "# 周报\n![](assets/n-1/p.png)";
  std::ofstream(snap / "笔记" / "assets" / "n-1" / "p.png", std::ios::binary) << std::string(100'000, '\x89');
  std::ofstream(snap / "empty.md", std::ios::binary);
  fs::create_symlink(snap / "empty.md", snap / "link.md");
  const fs::path archive = dir / "notes.zip";

  const auto before = std::chrono::system_clock::now();
  const std::uint64_t size = write_notes_zip(snap, archive, 2, {"w"});
  EXPECT_EQ(size, fs::file_size(archive));

  // The script is passed to the shell inside double quotes, so its own strings use single quotes
  // only. testzip() returns None when every checksum matches, which arrives here as JSON null.
  const std::string script =
      "import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps({'bad':z.testzip(),'names':z.namelist(),"
      "'flags':[i.flag_bits for i in z.infolist()],'methods':sorted({i.compress_type for i in z.infolist()}),"
      "'times':sorted({i.date_time for i in z.infolist()}),"
      "'manifest':json.loads(z.read('_quillora-export-manifest.json'))}))\n";
  const Json z = Json::parse(command_output("python3 -c \"" + script + "\" '" + archive.string() + "'"));
  EXPECT_TRUE(z["bad"].is_null());
  std::vector<std::string> names = z["names"];
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names.back(), kManifestName);
  // The manifest is taken off and the rest sorted, so this check does not depend on the order in
  // which the files were stored.
  names.pop_back();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty.md", "笔记/assets/n-1/p.png", "笔记/周报.md"}));
  // Method 8 is deflate in the zip format. The script gathers the methods in a set, so a single
  // value means that the empty file and the manifest use it as well.
  EXPECT_EQ(z["methods"], Json({8}));
  // One distinct time means that all entries share one stamp, and the checks below compare its
  // year and hour with UTC.
  EXPECT_EQ(z["times"].size(), 1u);
  const std::time_t t = std::chrono::system_clock::to_time_t(before);
  std::tm utc{};
  gmtime_r(&t, &utc);
  EXPECT_EQ(z["times"][0][0], utc.tm_year + 1900);
  EXPECT_EQ(z["times"][0][3], utc.tm_hour);

  const Json& m = z["manifest"];
  EXPECT_EQ(m["format"], "quillora-notes-export");
  EXPECT_EQ(m["noteCount"], 2);
  EXPECT_EQ(m["warnings"], Json({"w"}));
  ASSERT_EQ(m["files"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& f = m["files"][i];
    // The manifest must list files in the order in which the archive stores them, so the unsorted
    // names are used here.
    EXPECT_EQ(f["path"], z["names"][i]);
    EXPECT_EQ(f["sha256"], hash::sha256_file_hex(snap / f["path"].get<std::string>()));
    EXPECT_EQ(f["bytes"], fs::file_size(snap / f["path"].get<std::string>()));
  }
  EXPECT_EQ(command_output("bsdtar -xOf '" + archive.string() + "' '笔记/周报.md'"), "# 周报\n![](assets/n-1/p.png)");
}

TEST(NotesArchiveWriterTest, FailuresCarryTheBareText) {
  testing::TempDir dir;
  // The archive's parent folder "no" does not exist, and the message must be the plain system text
  // without a path or prefix.
  EXPECT_EQ(error_text_of([&] { write_notes_zip(dir / "snap", dir / "no" / "a.zip", 0, {}); }),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(error_text_of([&] { write_notes_zip(dir / "missing", dir / "a.zip", 0, {}); }).empty());
}

}  // namespace
}  // namespace quillora::exports::notes_archive
