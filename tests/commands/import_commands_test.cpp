/*
 * Tests the local imports: one note, a set of picked files, a directory and a ZIP archive. The
 * fixture builds a temporary library with its own database and path policy. Tests of the commands
 * go through invoke with a grant for the picked path, while most tests of single archive entries
 * call import_zip_archive directly. Archives are written whole and then, where needed, patched
 * byte by byte so that their headers disagree with their data. Results are judged by the summary's
 * counts, the failure rows and the exact list of files in the library.
 */
#include "export/local_import.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <cstring>
#include <functional>

#include "access/grants.h"
#include "core/zip.h"
#include "core/error.h"
#include "core/zip_writer.h"
#include "platform/file_sink.h"
#include "access/path_policy.h"
#include "db/database.h"
#include "bridge/app_state.h"
#include "support/json_members.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::exports {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::invoke;
using testing::value_of;

// Creates missing parent folders and replaces an existing file. Binary mode matters because some
// tests write bytes that are not text.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ZipEntry {
  std::string name;
  std::string bytes;
};

// A failed ASSERT leaves only this helper, not the calling test. A name ending in a slash, given
// with no bytes, is what the tests use as a folder entry.
void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size has to be set before the header is written, since libarchive accepts no more data
    // for an entry than its header announces.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    archive_write_header(a, entry);
    archive_write_data(a, e.bytes.data(), e.bytes.size());
    archive_entry_free(entry);
  }
  // Closing writes the central directory, the index by which the entries are found.
  archive_write_close(a);
  archive_write_free(a);
}

// The members depend on their order: dir comes first because the paths and the app state are built
// from it, and it is destroyed last, after everything that uses files inside it.
struct ImportCommandsTest : ::testing::Test {
  testing::TempDir dir;
  fs::path root = dir / "notes";
  fs::path outside = dir / "outside";
  bridge::AppState app{dir / "data", dir / "data" / "quillora.db"};
  std::shared_ptr<path_policy::PathPolicy> policy;
  testing::GateFlag gate;

  // The folders are made first because fs::canonical fails on a path that doesn't exist. The
  // policy gets the canonical root, and tests that call the importer directly pass the same form.
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(outside);
    fs::create_directories(app.data_dir);
    auto state = std::make_shared<db::DbState>();
    state->writer = std::make_shared<db::ConnectionCell>(db::open(app.database_path));
    state->reader = std::make_shared<db::ConnectionCell>(db::open_reader(app.database_path));
    app.db = state;
    policy = std::make_shared<path_policy::PathPolicy>(app.data_dir);
    policy->set_trusted_root(fs::canonical(root));
    app.policy.store(policy);
    gate.install(app);
  }

  // Each call issues a new grant. A grant is good for one use, so a test that imports the same
  // file twice has to call this, or file_args, again.
  Json picked(const fs::path& path) { return path_policy::grant_picked_file(*policy, path); }
  Json file_args(const fs::path& path) {
    return {{"sourcePath", path.string()}, {"sourceGrant", picked(path)["grant"]}};
  }

  // Paths are relative to the library with forward slashes and sorted by byte value, so "Img"
  // comes before "docs". Comparing the whole list also reveals files that should not be there.
  std::vector<std::string> library_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.push_back(e.path().lexically_relative(root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ImportCommandsTest, ImportNoteConvertsHtmlAndPicksFreeNames) {
  write(outside / "Meeting.HTML", "<h1>Plan</h1><p>a &amp; b</p><script>x()</script>");
  // Two imports of the same source: the first takes the plain name, the second finds it in use and
  // gets "(2)". The extension in capitals must still count as HTML.
  for (const char* expected : {"Meeting.md", "Meeting (2).md"}) {
    const Json note = value_of(invoke(app, "import_note", file_args(outside / "Meeting.HTML")));
    EXPECT_EQ(fs::path(note["file_path"].get<std::string>()).filename(), expected);
    EXPECT_EQ(note["is_pinned"], false);
    EXPECT_EQ(note["note_order"], 0);
    EXPECT_LE(note["created_at"].get<std::string>(), note["updated_at"].get<std::string>());
  }
  EXPECT_EQ(read(root / "Meeting.md"), "# Plan\n\na & b");
}

TEST_F(ImportCommandsTest, ImportNoteRefusals) {
  write(outside / "plain", "x");
  // The length is given explicitly: three characters and the byte 0xFF, which occurs nowhere in
  // UTF-8. The next file is one byte over the limit, the smallest size that is refused.
  write(outside / "bad.md", std::string("ok \xff", 4));
  write(outside / "big.md", std::string(kMaxImportNoteBytes + 1, 'a'));
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"plain", "仅支持 Markdown、TXT 和 HTML 文件"},
      {"bad.md", "导入文件不是有效 UTF-8 文本"},
      {"big.md", "单个导入文件不能超过 16 MB"},
  };
  for (const auto& c : cases) {
    // The arguments are built once and sent twice on purpose. The first call fails on the file and
    // still spends the grant, so the second fails on the grant.
    const Json args = file_args(outside / c.file);
    EXPECT_EQ(error_of(invoke(app, "import_note", args)), c.error) << c.file;
    EXPECT_EQ(error_of(invoke(app, "import_note", args)), path_policy::kGrantInvalid) << "the grant is used up";
  }
  EXPECT_TRUE(library_files().empty());
  // A picked file gone before the import: the program's words, not the system's.
  write(outside / "gone.md", "x");
  const std::pair<const char*, const char*> readers[] = {
      {"import_note", "sourcePath"}, {"import_mind_map", "sourcePath"}, {"read_text_file", "filePath"}};
  for (const auto& [command, key] : readers) {
    // The grant is taken while the file exists and the file is moved away afterwards, so it is the
    // reading that finds it missing. Moving it back prepares the next command, which needs a new
    // grant.
    const Json args = {{key, (outside / "gone.md").string()}, {"sourceGrant", picked(outside / "gone.md")["grant"]}};
    fs::rename(outside / "gone.md", outside / "away.md");
    EXPECT_EQ(error_of(invoke(app, command, args)), "文件或目录不存在") << command;
    fs::rename(outside / "away.md", outside / "gone.md");
  }
  // A forged grant gets one text whether the file exists or not.
  for (const fs::path& probe : {outside / "plain", outside / "no-such.md", outside / "no-such" / "x.md"}) {
    EXPECT_EQ(error_of(invoke(app, "import_note", {{"sourcePath", probe.string()}, {"sourceGrant", "forged"}})),
              path_policy::kGrantInvalid)
        << probe;
  }
}

TEST_F(ImportCommandsTest, ImportFilesReportsEachFailureAndGoesOn) {
  write(outside / "a.txt", "alpha");
  write(outside / "b.pdf", std::string("%PDF\xff", 5));
  // Three outcomes in one call: a good file, one whose bytes are not text, and one whose grant was
  // never issued. The last is not scanned, hence 2 scanned but 2 failed beside 1 imported. The PDF
  // fails on its bytes, not on its extension.
  const Json files = Json::array({picked(outside / "a.txt"), picked(outside / "b.pdf"),
                                  Json{{"path", "/nowhere/c.md"}, {"grant", "used"}}});
  const Json summary = value_of(invoke(app, "import_notes_from_files", {{"files", files}}));
  EXPECT_EQ(summary["source"], "所选文件");
  EXPECT_EQ(summary["scanned"], 2);
  EXPECT_EQ(summary["imported"], 1);
  ASSERT_EQ(summary["failed"].size(), 2u);
  EXPECT_EQ(summary["failed"][0]["reason"], "导入文件不是有效 UTF-8 文本");
  EXPECT_EQ(summary["failed"][1]["path"], "/nowhere/c.md");
  EXPECT_EQ(read(root / "a.md"), "alpha");
  EXPECT_EQ(library_files(), std::vector<std::string>{"a.md"});

  using Names = std::vector<std::string>;
  // Vectors compare element by element, so this fixes the order of the members as well as their
  // names.
  EXPECT_EQ(testing::member_names(summary),
            (Names{"source", "scanned", "imported", "skipped", "copiedAttachments", "failed", "notes"}));
  EXPECT_EQ(testing::member_names(summary["failed"][0]), (Names{"path", "reason"}));
  ASSERT_EQ(summary["notes"].size(), 1u);
  EXPECT_EQ(testing::member_names(summary["notes"][0]),
            (Names{"id", "title", "file_path", "created_at", "updated_at", "is_pinned", "note_order"}));
}

TEST_F(ImportCommandsTest, ImportDirectoryKeepsLayoutAndLeavesInternalFiles) {
  // Three files are notes, one is an attachment and tool.exe is foreign. The hidden entries,
  // node_modules, __MACOSX, the program's own data and the symbolic link are left out without
  // being counted, so "skipped" is 1 and not larger.
  const fs::path src = outside / "export";
  write(src / "a.md", "A");
  write(src / "a.txt", "A2");
  write(src / "sub" / "b.html", "<p>B</p>");
  write(src / "img" / "photo.PNG", "png-bytes");
  write(src / "tool.exe", "MZ");
  write(src / ".obsidian" / "x.md", "x");
  write(src / "node_modules" / "y.md", "y");
  write(src / "__MACOSX" / "z.md", "z");
  write(src / ".hidden.md", "h");
  write(src / ".trash" / "t.md", "t");
  write(src / ".quillora-state" / "s.md", "s");
  write(src / "_quillora_library" / "tags.json", "{}");
  write(src / "sub" / "_quillora_tags_0123.json", "{}");
  fs::create_symlink(outside / "a.txt", src / "link.md");

  auto run = [&] {
    const Json grant = path_policy::grant_import_directory(*policy, src);
    return value_of(invoke(app, "import_notes_from_directory", {{"sourcePath", src.string()}, {"sourceGrant", grant["grant"]}}));
  };
  const Json first = run();
  EXPECT_EQ(first["scanned"], 3);
  EXPECT_EQ(first["imported"], 3);
  EXPECT_EQ(first["copiedAttachments"], 1);
  EXPECT_EQ(first["skipped"], 1) << "the exe";
  // Both a.md and a.txt want the name a.md, so the later one gets a number. Subfolders are kept,
  // and the attachment keeps the capitals of its extension.
  EXPECT_EQ(library_files(), (std::vector<std::string>{"a (2).md", "a.md", "img/photo.PNG", "sub/b.md"}));
  EXPECT_EQ(read(root / "sub" / "b.md"), "B");

  // The photo from the first run is still there, and an existing attachment is not written again.
  // It counts as skipped, which together with the exe makes 2.
  const Json second = run();
  EXPECT_EQ(second["copiedAttachments"], 0);
  EXPECT_EQ(second["skipped"], 2) << "the exe and the attachment already there";

  const Json grant = path_policy::grant_import_directory(*policy, root);
  EXPECT_EQ(error_of(invoke(app, "import_notes_from_directory", {{"sourcePath", root.string()}, {"sourceGrant", grant["grant"]}})),
            "不能把当前笔记库作为导入来源；请另选外部导出目录");
  EXPECT_EQ(error_of(invoke(app, "import_notes_from_directory",
                            {{"sourcePath", (src / "a.md").string()}, {"sourceGrant", "x"}})),
            "所选路径不是目录");
}

TEST_F(ImportCommandsTest, ZipImportPassesOverUnsafeHiddenAndForeignEntries) {
  const fs::path zip = outside / "notes.zip";
  // Of the 20 entries, two notes and two attachments are taken, the folder is not counted and the
  // other 15 are skipped. A path is judged by its parts, not by where it would end up: "a/../b.md"
  // stays inside the library and is refused all the same, as are "./d.md" and the form with
  // backslashes.
  write_zip(zip, {{"docs/a.md", "A"},
                  {"../evil.md", "evil"},
                  {"/abs/evil2.md", "evil"},
                  {"docs/../../evil3.md", "evil"},
                  {"a/../b.md", "inside but climbing"},
                  {"a\\..\\c.md", "climbing the other way"},
                  {"C:x.md", "drive"},
                  {"__MACOSX/._a.md", "fork"},
                  {".git/config", "x"},
                  {"docs/.DS_Store", "x"},
                  {"./d.md", "dot"},
                  {"img/p.png", "png"},
                  {"Img/Picture.PNG", "png"},
                  {"notes.MD", "upper"},
                  {"_quillora_library/x.json", "{}"},
                  {"docs/_quillora_tags_ab.json", "{}"},
                  {".trash/t.md", "t"},
                  {"run.exe", "MZ"},
                  {"archive.zip", "PK"},
                  {"Project/", ""}});
  const Json summary = value_of(invoke(app, "import_notes_from_zip", file_args(zip)));
  EXPECT_EQ(summary["scanned"], 2);
  EXPECT_EQ(summary["imported"], 2);
  EXPECT_EQ(summary["copiedAttachments"], 2);
  EXPECT_EQ(summary["skipped"], 15) << "refused, climbing, hidden, foreign and own entries; the folder is not counted";
  // Entries refused for their name are skips, not failures. A failure row is kept for an entry
  // that was meant to be imported and could not be.
  EXPECT_TRUE(summary["failed"].empty()) << summary["failed"];
  EXPECT_EQ(library_files(), (std::vector<std::string>{"Img/Picture.PNG", "docs/a.md", "img/p.png", "notes.md"}));
  // From the library root, "../evil.md" would land in dir. The second check covers the folder that
  // holds the archive.
  EXPECT_FALSE(fs::exists(dir / "evil.md"));
  EXPECT_FALSE(fs::exists(outside / "evil.md"));
}

TEST_F(ImportCommandsTest, ZipImportKeepsFoldersNumbersClashesAndLeavesAttachments) {
  const fs::path zip = outside / "project.zip";
  // The order in the archive decides the names: a.txt comes first and takes a.md, so the real a.md
  // becomes "a (2).md". Notes are numbered on a clash, but an attachment that exists keeps its
  // content.
  write_zip(zip, {{"Project/a.txt", "from txt"}, {"Project/a.md", "from md"}, {"Project/p.png", "new"}});
  write(root / "Project" / "p.png", "mine");
  const Json first = value_of(invoke(app, "import_notes_from_zip", file_args(zip)));
  EXPECT_EQ(first["imported"], 2);
  EXPECT_EQ(first["skipped"], 1) << "an existing attachment is left alone";
  EXPECT_EQ(read(root / "Project" / "a.md"), "from txt");
  EXPECT_EQ(read(root / "Project" / "a (2).md"), "from md");
  EXPECT_EQ(read(root / "Project" / "p.png"), "mine");
  ASSERT_EQ(first["notes"].size(), 2u);
  EXPECT_EQ(fs::path(first["notes"][1]["file_path"].get<std::string>()).filename(), "a (2).md");

  // With the old picture gone, the second run copies the archive's one. Its notes find two names
  // in use and take (3) and (4).
  fs::remove(root / "Project" / "p.png");
  const Json second = value_of(invoke(app, "import_notes_from_zip", file_args(zip)));
  EXPECT_EQ(second["copiedAttachments"], 1);
  EXPECT_EQ(read(root / "Project" / "p.png"), "new");
  EXPECT_TRUE(fs::exists(root / "Project" / "a (4).md"));
  // A temporary file left behind would show up here beside the finished ones.
  for (const auto& e : fs::directory_iterator(root / "Project"))
    EXPECT_EQ(e.path().string().find(".quillora-tmp"), std::string::npos) << "no side file stays";
}

// Rewrites fields of one central-directory record; `patch` gets the record
// and the entry's local header.
void patch_central_record(const fs::path& zip, std::size_t index, const std::function<void(char*, char*)>& patch) {
  std::string bytes = read(zip);
  // The end record stands at the end of a ZIP file, so the search runs backwards; entry data could
  // hold the same four bytes earlier. The length is explicit because the signature contains
  // control bytes.
  std::size_t at = bytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(at, std::string::npos);
  std::uint32_t offset = 0;
  // The central directory's start is stored at offset 16 of the end record. Fields are copied with
  // memcpy because they need not be aligned, and they are read as little-endian, as ZIP stores
  // them.
  std::memcpy(&offset, bytes.data() + at + 16, 4);
  std::size_t record = offset;
  for (std::size_t i = 0; i < index; ++i) {
    std::uint16_t n = 0, m = 0, k = 0;
    // A central record is 46 fixed bytes followed by the name, the extra field and the comment,
    // whose lengths stand at 28, 30 and 32. For "a.md" without the other two, the next record
    // begins 50 bytes further on.
    std::memcpy(&n, bytes.data() + record + 28, 2);
    std::memcpy(&m, bytes.data() + record + 30, 2);
    std::memcpy(&k, bytes.data() + record + 32, 2);
    record += 46u + n + m + k;
  }
  // Offset 42 holds the position of the entry's local header.
  std::uint32_t local = 0;
  std::memcpy(&local, bytes.data() + record + 42, 4);
  // The callback writes straight into the buffer, so it can change fields in place but not move or
  // resize anything.
  patch(bytes.data() + record, bytes.data() + local);
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(ImportCommandsTest, ZipImportRowsForDamagedLargeAndForeignTextEntries) {
  const fs::path zip = outside / "rows.zip";
  {
    // Stored, so that the ratio cap stays out of the way.
    zip_writer::ZipWriter writer(platform::zip_file_sink(zip),
                                std::chrono::system_clock::now(), zip_writer::Method::Stored);
    // The patches below address entries by their position here, counted from 0, so a new entry
    // belongs at the end. Entries 0, 4 and 9 stay unpatched: a note of exactly the maximum size,
    // one whose text is not UTF-8, and a good picture.
    const std::pair<std::string, std::string> entries[] = {
        {"exact.md", std::string(kMaxImportNoteBytes, 'a')},
        {"over.md", "declared too large"},
        {"lying.md", std::string(100, 'b')},
        {"locked.md", "secret"},
        {"gbk.md", "\xd6\xd0\xce\xc4"},
        {"crc.md", "checked"},
        {"aes.md", "sealed"},
        {"big.png", "declared too large"},
        {"lying.png", std::string(100, 'd')},
        {"fine.png", "png"},
    };
    for (const auto& [name, data] : entries) {
      writer.begin_entry(name);
      writer.write(data);
    }
    // The block ends the writer's life here, so the archive is complete on disk before the patches
    // read it.
    writer.finish();
  }
  // Declared sizes, in both headers so that they agree.
  const auto declare = [](std::uint32_t size) {
    return [size](char* central, char* local) {
      // The uncompressed size is at 24 in the central record and at 22 in the local header. The
      // compressed size stays as it was, so an entry declared as 10 bytes still delivers its 100.
      std::memcpy(central + 24, &size, 4);
      std::memcpy(local + 22, &size, 4);
    };
  };
  // The entry holds 18 bytes but declares one more than the limit, so its refusal rests on the
  // declared size alone.
  patch_central_record(zip, 1, declare(kMaxImportNoteBytes + 1));
  patch_central_record(zip, 2, declare(10));
  // Bit 0 of the flags at offset 8 marks an entry as encrypted.
  patch_central_record(zip, 3, [](char* central, char*) { central[8] |= 1; });
  patch_central_record(zip, 5, [](char* central, char* local) {
    // Flipping one bit of the stored checksum, at 16 and 14, makes it wrong while both headers
    // still agree and the data is untouched.
    central[16] ^= 1;
    local[14] ^= 1;
  });
  // The AES form: method 99 with the encrypted flag.
  patch_central_record(zip, 6, [](char* central, char* local) {
    central[8] |= 1;
    local[6] |= 1;
    central[10] = local[8] = 99;
  });
  patch_central_record(zip, 7, declare(kMaxZipAttachmentBytes + 1));
  patch_central_record(zip, 8, declare(10));

  const ImportSummary summary = import_zip_archive(zip, fs::canonical(root), *app.db);
  // The five are the notes that could be opened: exact, over, lying, gbk and crc. The two
  // encrypted entries drop out, and attachments are not part of this count.
  EXPECT_EQ(summary.scanned, 5u) << "an entry that cannot be opened is not scanned";
  EXPECT_EQ(summary.imported, 1u);
  EXPECT_EQ(summary.copiedAttachments, 1u);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& f : summary.failed) {
    // The text after an ASCII colon and blank varies, so it is cut off and the colon is kept. The
    // checksum messages use the full-width colon, which doesn't match, and are compared whole.
    const std::size_t colon = f.reason.find(": ");
    rows.emplace_back(f.path, colon == std::string::npos ? f.reason : f.reason.substr(0, colon + 1));
  }
  // More data than declared is a damaged entry: its row, and no file. Each
  // row says what failed: the archive's data, the encryption, the text.
  const std::string longer = "ZIP 文件校验失败：entry data is longer than its declared size";
  // Entries that cannot be opened are named by their position from 0: "ZIP 条目 3" is locked.md and
  // "ZIP 条目 6" is aes.md. All others appear under their own names, in archive order.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                      {"over.md", "单篇导入文本不能超过 16 MB"},
                      {"lying.md", longer},
                      {"ZIP 条目 3", "ZIP 条目已加密"},
                      {"gbk.md", "不是有效 UTF-8 文本:"},
                      {"crc.md", "ZIP 文件校验失败：invalid checksum"},
                      {"ZIP 条目 6", "ZIP 条目已加密"},
                      {"big.png", "单个附件不能超过 64 MB"},
                      {"lying.png", longer},
                  }));
  EXPECT_EQ(library_files(), (std::vector<std::string>{"exact.md", "fine.png"}));
  EXPECT_EQ(fs::file_size(root / "exact.md"), kMaxImportNoteBytes);
}

TEST_F(ImportCommandsTest, ZipImportOpenAndReadFailuresEndTheRun) {
  const fs::path canon = fs::canonical(root);
  // A problem with the archive as a whole is thrown as an Error and gives no summary, unlike the
  // rows for single entries. ADD_FAILURE catches the case where nothing is thrown.
  try {
    import_zip_archive(outside / "missing.zip", canon, *app.db);
    ADD_FAILURE() << "a missing file imports";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "无法打开 ZIP: No such file or directory");
  }
  write(outside / "fake.zip", "not a zip");
  try {
    import_zip_archive(outside / "fake.zip", canon, *app.db);
    ADD_FAILURE() << "a text file imports";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("无法读取 ZIP: ")) << e.what();
  }
  write(outside / "picked.txt", "x");
  EXPECT_EQ(error_of(invoke(app, "import_notes_from_zip", file_args(outside / "picked.txt"))), "请选择 ZIP 导入包");
  // An archive that holds only a folder is valid: the run succeeds with all counts at zero.
  write_zip(outside / "empty.zip", {{"only/", ""}});
  const Json empty = value_of(invoke(app, "import_notes_from_zip", file_args(outside / "empty.zip")));
  EXPECT_EQ(empty["source"], fs::canonical(outside / "empty.zip").string());
  EXPECT_EQ(empty["scanned"], 0);
  EXPECT_EQ(empty["skipped"], 0);
  EXPECT_TRUE(empty["notes"].empty());
}

// An archive within the limits imports whole however well it compresses:
// every note with the image it names.
TEST_F(ImportCommandsTest, ZipOfWellCompressedImagesImportsWhole) {
  const fs::path zip = outside / "album.zip";
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back({"album/" + n + ".md", "# 图 " + n + "\n![](" + n + ".png)\n"});
    // Six MiB of one repeated byte compress extremely well, and each picture uses a different
    // byte.
    entries.push_back({"album/" + n + ".png", std::string(6u << 20, static_cast<char>(i))});
  }
  write_zip(zip, entries);
  // 18 MiB divided by 200 is about 94,000 bytes, so the archive must be smaller than that.
  // Otherwise the test would pass without ever reaching the ratio it is about.
  ASSERT_LT(fs::file_size(zip) * 200, 18u << 20) << "the fixture must compress past 200 to 1";
  const Json summary = value_of(invoke(app, "import_notes_from_zip", file_args(zip)));
  EXPECT_EQ(summary["imported"], 3);
  EXPECT_EQ(summary["copiedAttachments"], 3);
  EXPECT_EQ(summary["failed"], Json::array());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fs::file_size(root / "album" / (std::to_string(i) + ".png")), 6u << 20);
}

// A folder of an entry that is a file in the library: the row names it.
// The program's own export manifest is passed over.
TEST_F(ImportCommandsTest, ZipEntriesUnderAFileSayWhichPathConflicts) {
  // In the library pic.png is a file, while two entries need it as a folder, one directly and one
  // a level deeper. Both rows name that file as the conflict, and the note beside it is still
  // imported.
  write(root / "Project" / "pic.png", "png");
  const fs::path zip = outside / "conflict.zip";
  write_zip(zip, {{"Project/pic.png/x.md", "x"},
                  {"Project/pic.png/deeper/y.png", "y"},
                  {"_quillora-export-manifest.json", "{}"},
                  {"Project/ok.md", "ok"}});
  const ImportSummary summary = import_zip_archive(zip, fs::canonical(root), *app.db);
  EXPECT_EQ(summary.imported, 1u);
  // The one skipped entry is the export manifest.
  EXPECT_EQ(summary.skipped, 1u);
  ASSERT_EQ(summary.failed.size(), 2u);
  for (const auto& row : summary.failed) EXPECT_EQ(row.reason, "导入路径与已有文件冲突: Project/pic.png") << row.path;
  EXPECT_EQ(library_files(), (std::vector<std::string>{"Project/ok.md", "Project/pic.png"}));
}

// An entry that inflates far past the size it declares fails alone: the
// notes before and after it are imported, its file is not left behind.
TEST_F(ImportCommandsTest, ZipEntryInflatingPastItsDeclaredSizeFailsAlone) {
  const fs::path zip = outside / "inflating.zip";
  {
    zip_writer::ZipWriter writer(platform::zip_file_sink(zip),
                                std::chrono::system_clock::now(), zip_writer::Method::Deflate);
    // The picture is 32 MiB of zeros, which deflate to less than 1 MiB. After the patch it
    // declares 10 bytes, so the reader has to stop by the declared size and not by the end of the
    // data.
    const std::pair<std::string, std::string> entries[] = {
        {"a.md", "A"}, {"mid.png", std::string(32u << 20, '\0')}, {"z.md", "Z"}};
    for (const auto& [name, data] : entries) {
      writer.begin_entry(name);
      writer.write(data);
    }
    writer.finish();
  }
  ASSERT_LT(fs::file_size(zip), 1u << 20);
  patch_central_record(zip, 1, [](char* central, char* local) {
    const std::uint32_t size = 10;
    std::memcpy(central + 24, &size, 4);
    std::memcpy(local + 22, &size, 4);
  });
  const ImportSummary summary = import_zip_archive(zip, fs::canonical(root), *app.db);
  EXPECT_EQ(summary.imported, 2u);
  // No attachment is counted, and the file list below has no mid.png: output begun before the
  // excess was noticed is gone again.
  EXPECT_EQ(summary.copiedAttachments, 0u);
  ASSERT_EQ(summary.failed.size(), 1u);
  EXPECT_EQ(summary.failed[0].path, "mid.png");
  EXPECT_EQ(summary.failed[0].reason, "ZIP 文件校验失败：entry data is longer than its declared size");
  EXPECT_EQ(library_files(), (std::vector<std::string>{"a.md", "z.md"}));
}

// Each entry is read by its own central record: a damaged local header
// fails that entry alone, and records that share one local header get the
// bytes of its entry, which their checksums refuse.
TEST_F(ImportCommandsTest, ZipImportReadsEachEntryByItsOwnRecord) {
  const fs::path zip = outside / "broken.zip";
  write_zip(zip, {{"a.md", "A"}, {"b.md", "B"}, {"c.md", "C"}, {"d.md", "D"}});
  // Only the local header's signature is destroyed. The name comes from the intact central record,
  // so the row can still say b.md.
  patch_central_record(zip, 1, [](char*, char* local) { std::memcpy(local, "XXXX", 4); });
  const ImportSummary summary = import_zip_archive(zip, fs::canonical(root), *app.db);
  EXPECT_EQ(summary.imported, 3u);
  ASSERT_EQ(summary.failed.size(), 1u);
  EXPECT_EQ(summary.failed[0].path, "b.md");
  EXPECT_EQ(summary.failed[0].reason, std::string(zip::kEntryLocalHeader));

  const fs::path shared = outside / "shared.zip";
  write_zip(shared, {{"e.md", "E"}, {"f.md", "F"}, {"g.md", "G"}, {"h.md", "H"}});
  // Records 1 to 3 now point at position 0, where the local header of e.md begins. Each of them
  // would read "E" but keeps the checksum of its own letter, so all three are refused and only
  // e.md is imported.
  for (std::size_t i = 1; i < 4; ++i)
    patch_central_record(shared, i, [](char* central, char*) { std::memset(central + 42, 0, 4); });
  const ImportSummary ended = import_zip_archive(shared, fs::canonical(root), *app.db);
  EXPECT_EQ(ended.imported, 1u);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& row : ended.failed) rows.emplace_back(row.path, row.reason);
  const std::string refused = "ZIP 文件校验失败：invalid checksum";
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                      {"f.md", refused}, {"g.md", refused}, {"h.md", refused}}));
  // Both archives went into the same library: a, c and d come from the first and e from the
  // second.
  EXPECT_EQ(library_files(), (std::vector<std::string>{"a.md", "c.md", "d.md", "e.md"}));
}

}  // namespace
}  // namespace quillora::exports
