#include "commands/import_commands.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "access/grants.h"
#include "access/path_policy.h"
#include "db/database.h"
#include "shell/app_state.h"
#include "support/json_members.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::invoke;
using testing::value_of;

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

void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    archive_write_header(a, entry);
    archive_write_data(a, e.bytes.data(), e.bytes.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

struct ImportCommandsTest : ::testing::Test {
  testing::TempDir dir;
  fs::path root = dir / "notes";
  fs::path outside = dir / "outside";
  shell::AppState app{dir / "data", dir / "data" / "quillora.db"};
  std::shared_ptr<path_policy::PathPolicy> policy;
  testing::GateFlag gate;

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

  Json picked(const fs::path& path) { return path_policy::grant_picked_file(*policy, path); }
  Json file_args(const fs::path& path) {
    return {{"sourcePath", path.string()}, {"sourceGrant", picked(path)["grant"]}};
  }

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
    const Json args = file_args(outside / c.file);
    EXPECT_EQ(error_of(invoke(app, "import_note", args)), c.error) << c.file;
    EXPECT_EQ(error_of(invoke(app, "import_note", args)), path_policy::kGrantInvalid) << "the grant is used up";
  }
  EXPECT_TRUE(library_files().empty());
  EXPECT_EQ(error_of(invoke(app, "import_note", {{"sourcePath", (outside / "plain").string()}, {"sourceGrant", "forged"}})),
            path_policy::kGrantInvalid);
}

TEST_F(ImportCommandsTest, ImportFilesReportsEachFailureAndGoesOn) {
  write(outside / "a.txt", "alpha");
  write(outside / "b.pdf", std::string("%PDF\xff", 5));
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
  EXPECT_EQ(testing::member_names(summary),
            (Names{"source", "scanned", "imported", "skipped", "copiedAttachments", "failed", "notes"}));
  EXPECT_EQ(testing::member_names(summary["failed"][0]), (Names{"path", "reason"}));
  ASSERT_EQ(summary["notes"].size(), 1u);
  EXPECT_EQ(testing::member_names(summary["notes"][0]),
            (Names{"id", "title", "file_path", "created_at", "updated_at", "is_pinned", "note_order"}));
}

TEST_F(ImportCommandsTest, ImportDirectoryKeepsLayoutAndLeavesInternalFiles) {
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
  EXPECT_EQ(library_files(), (std::vector<std::string>{"a (2).md", "a.md", "img/photo.PNG", "sub/b.md"}));
  EXPECT_EQ(read(root / "sub" / "b.md"), "B");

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

TEST_F(ImportCommandsTest, ZipImportRefusesTraversalAndInternalEntries) {
  const fs::path zip = outside / "notes.zip";
  write_zip(zip, {{"docs/a.md", "A"},
                  {"../evil.md", "evil"},
                  {"/abs/evil2.md", "evil"},
                  {"docs/../../evil3.md", "evil"},
                  {"img/p.png", "png"},
                  {"_quillora_library/x.json", "{}"},
                  {"docs/_quillora_tags_ab.json", "{}"},
                  {".trash/t.md", "t"},
                  {"run.sh", "#!/bin/sh"}});
  const Json summary = value_of(invoke(app, "import_notes_from_zip",
                                       file_args(zip)));
  EXPECT_EQ(summary["imported"], 1);
  EXPECT_EQ(summary["copiedAttachments"], 1);
  EXPECT_EQ(summary["skipped"], 1);
  ASSERT_EQ(summary["failed"].size(), 3u);
  for (const auto& failure : summary["failed"]) EXPECT_EQ(failure["reason"], "导入路径不安全") << failure["path"];
  EXPECT_EQ(library_files(), (std::vector<std::string>{"docs/a.md", "img/p.png"}));
  EXPECT_FALSE(fs::exists(dir / "evil.md"));
  EXPECT_FALSE(fs::exists(outside / "evil.md"));
}

TEST_F(ImportCommandsTest, ZipBombIsStoppedWhileDecompressing) {
  const fs::path zip = outside / "bomb.zip";
  write_zip(zip, {{"a.md", "A"}, {"big.png", std::string(64u << 20, '\0')}});
  ASSERT_LT(fs::file_size(zip), 1u << 20);
  EXPECT_EQ(error_of(invoke(app, "import_notes_from_zip", file_args(zip))),
            "ZIP 压缩包解压后的总大小超过限制");
  EXPECT_FALSE(fs::exists(root / "big.png")) << "the partial attachment is removed";

  write(outside / "fake.zip", "not a zip");
  EXPECT_NE(error_of(invoke(app, "import_notes_from_zip",
                            file_args(outside / "fake.zip"))),
            "<ok: null>");
}

}  // namespace
}  // namespace quillora::commands
