// Document import end to end through the commands: the real converter on
// DOCX, PPTX, XLSX and PDF files made here, from preview to committed note;
// and the preview command's own rules with a fake converter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/uuid.h"
#include "index/document_import.h"
#include "library/trash_resources.h"
#include "support/document_fixtures.h"
#include "support/document_import_fixture.h"

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;
namespace di = document_import;
using ::testing::HasSubstr;
using ::testing::Not;

// The text is put into the XML unescaped, so callers must pass text without markup characters.
std::string text_shape(const std::string& text) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:txBody><a:p><a:r><a:t>" +
         text + "</a:t></a:r></a:p></p:txBody></p:sp>";
}

// Each case builds its own file at the given path and lists what the committed note must contain.
struct DocumentCase {
  const char* file;
  std::function<void(const fs::path&)> make;
  std::vector<std::string> note_text;  // found in the note after the commit
  std::size_t images;
};

std::vector<DocumentCase> document_cases() {
  // The lambda below captures the picture by value, since it runs after this function has
  // returned.
  const std::string png = tiny_png("import picture");
  return {
      {"报告.docx",
       [png](const fs::path& p) {
         // In the XML the escaped tags are plain text reading <b>. The note has to contain them
         // escaped again, or they would turn into real markup.
         const std::string body =
             "<w:p><w:r><w:t>Hello &lt;b&gt;DOCX&lt;/b&gt;</w:t></w:r></w:p>"
             "<w:p><w:r><w:drawing><wp:inline xmlns:wp=\"wp\"><wp:docPr id=\"1\" name=\"P\" descr=\"Logo\"/>"
             "<a:graphic><a:graphicData><pic:pic xmlns:pic=\"pic\"><pic:blipFill><a:blip r:embed=\"rIdImg\"/>"
             "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
         // The picture is found through the relationship: rIdImg in the body leads to
         // media/image1.png, which lies under word/ in the package.
         write_zip(p, docx_package(body, "<Relationship Id=\"rIdImg\" Type=\"x/image\" Target=\"media/image1.png\"/>",
                                   {{"word/media/image1.png", png}}));
       },
       {"Hello &lt;b&gt;DOCX&lt;/b&gt;", "/image-1.png>)"},
       1},
      {"deck.pptx",
       [](const fs::path& p) {
         // The second value of a slide holds its speaker notes. The second slide has none, and
         // only the first expects a "Notes:" part.
         write_zip(p, pptx_package({{text_shape("First slide"), "Speaker words", ""}, {text_shape("Second"), "", ""}}));
       },
       {"## 第 1 张幻灯片", "First slide", "Notes:", "Speaker words", "## 第 2 张幻灯片"},
       0},
      {"book.xlsx",
       [](const fs::path& p) {
         // A cell of type s holds an index into the shared strings, so the 0 in A1 becomes 名称,
         // while B1 holds the number 42 itself.
         write_zip(p, xlsx_package({{"Sheet1", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>42</v>"
                                               "</c></row>"}},
                                   {"名称"}));
       },
       {"## Sheet1", "| 名称 | 42 |"},
       0},
      {"paper.pdf", [](const fs::path& p) { write_file(p, minimal_pdf({"Hello PDF world"})); }, {"Hello PDF world"},
       0},
  };
}

class DocumentImportEndToEnd : public DocumentImportFixture {
 protected:
  // Replaces the fake converter's folder before any command runs.
  DocumentImportEndToEnd() { use_converter(real_converter_resource_dir()); }
};

TEST_F(DocumentImportEndToEnd, RealConverterFromPreviewToNote) {
  fs::create_directories(dir_ / "picked");
  for (const auto& c : document_cases()) {
    SCOPED_TRACE(c.file);
    const fs::path file = dir_ / "picked" / c.file;
    c.make(file);
    // Each document needs an id of its own; the commit uses it to find the preview.
    const std::string id = uuid::new_v4();
    const Json preview = ok("prepare_document_import", {{"id", id},
                                                         {"source", {{"kind", "external"}, {"file", picked(file)}}},
                                                         {"expectedRoot", root_text()}});
    EXPECT_EQ(preview["id"], id);
    EXPECT_EQ(preview["sourceName"], c.file);
    EXPECT_EQ(preview["title"], fs::path(c.file).stem().string());
    EXPECT_EQ(preview["imageCount"], c.images);
    // extension() includes the dot, so .docx becomes docx for the checks on the note, the stored
    // original and the metadata.
    const std::string format = fs::path(c.file).extension().string().substr(1);

    const Json item = ok("commit_document_import", {{"id", id}, {"title", preview["title"]}});
    const fs::path note = item["file_path"].get<std::string>();
    EXPECT_EQ(note.parent_path(), root_ / "文档导入");
    const std::string content = read_bytes(note);
    for (const auto& needle : c.note_text) EXPECT_THAT(content, HasSubstr(needle));
    // The converter's image links use a placeholder folder, which the commit must replace with the
    // real path, or the pictures would not load.
    EXPECT_THAT(content, Not(HasSubstr("quillora-document-asset/")));
    EXPECT_THAT(content, HasSubstr("data-ext=\"" + format + "\"></div>\n"));
    const auto resources = trash_resources::note_resource_dir(note);
    ASSERT_TRUE(resources);
    // The original is kept byte for byte beside the note, not rebuilt from the conversion.
    EXPECT_EQ(read_bytes(resources->dir / ("original." + format)), read_bytes(file));
    if (c.images > 0) {
      EXPECT_TRUE(fs::is_regular_file(resources->dir / "image-1.png"));
    }
    const std::string stored =
        conn().sqlite().execAndGet("SELECT metadata FROM notes WHERE id = '" + item["id"].get<std::string>() + "'")
            .getString();
    EXPECT_EQ(Json::parse(stored)["document_import"]["format"], format);
  }
  // After all commits no working folder may be left, so a preview ends with its commit.
  EXPECT_TRUE(fs::is_empty(work_root));
}

TEST_F(DocumentImportEndToEnd, AttachmentSourceAndLibraryChecks) {
  const std::string note_id = save("plan.md", "# Plan\n");
  (void)note_id;
  // The attachment folder is derived from the note's path, and the resource path sent below is
  // relative to the library.
  const auto resources = trash_resources::note_resource_dir(root_ / "plan.md");
  fs::create_directories(resources->dir);
  write_file(resources->dir / "a.pdf", minimal_pdf({"Attached text"}));
  const Json attachment{{"kind", "attachment"},
                        {"notePath", (root_ / "plan.md").string()},
                        {"resourcePath", resources->rel + "/a.pdf"}};
  const Json preview = ok("prepare_document_import",
                          {{"id", uuid::new_v4()}, {"source", attachment}, {"expectedRoot", root_text()}});
  EXPECT_THAT(preview["markdown"].get<std::string>(), HasSubstr("Attached text"));

  const std::string other = (dir_ / "picked").string();
  fs::create_directories(other);
  // The folder exists but is not the open library, so the request counts as made for another
  // library.
  EXPECT_EQ(err("prepare_document_import", {{"id", uuid::new_v4()}, {"source", attachment}, {"expectedRoot", other}}),
            std::string(di::kLibrarySwitched));
  // A folder that does not exist fails while its path is resolved, before it can be compared with
  // the open library.
  EXPECT_EQ(err("prepare_document_import",
                {{"id", uuid::new_v4()}, {"source", attachment}, {"expectedRoot", other + "/missing"}}),
            "文件或目录不存在");
  EXPECT_THAT(err("prepare_document_import",
                  {{"id", uuid::new_v4()}, {"source", {{"kind", "picked"}}}, {"expectedRoot", root_text()}}),
              HasSubstr("unknown variant `picked`"));
}

class PreviewWithFakeConverter : public DocumentImportFixture {
 protected:
  // Only builds the arguments; the test passes them to the command and so decides whether success
  // or refusal is expected.
  Json prepare(const std::string& id, const fs::path& file) {
    return {{"id", id}, {"source", {{"kind", "external"}, {"file", picked(file)}}}, {"expectedRoot", root_text()}};
  }
};

TEST_F(PreviewWithFakeConverter, AvailabilityFailuresAndTheActiveLimit) {
  EXPECT_EQ(err("document_import_available"), std::string(di::kNotInstalled));
  fs::create_directories(fake_dir / "document-converter/x86_64/QuilloraDocumentConverter");
  EXPECT_EQ(err("document_import_available"), std::string(di::kNotInstalled));
  // The folder has to go before the script can be installed under the same path.
  fs::remove(fake_dir / "document-converter/x86_64/QuilloraDocumentConverter");
  install_fake_converter(fake_dir, "exit 1");
  EXPECT_EQ(ok("document_import_available"), Json(nullptr));

  write_file(dir_ / "d.docx", "doc");
  const std::string failed = uuid::new_v4();
  EXPECT_EQ(err("prepare_document_import", prepare(failed, dir_ / "d.docx")), std::string(di::kConverterFailed));
  install_fake_converter(fake_dir, "printf '%s' " + shell_quote(result_json("# ok\n")) + " > \"$4\"");
  // The converter works now, but an id stays used after a failed attempt, so a retry needs a new
  // one.
  EXPECT_EQ(err("prepare_document_import", prepare(failed, dir_ / "d.docx")), std::string(di::kCancelledOrDuplicate));
  EXPECT_EQ(err("prepare_document_import", prepare("bad id", dir_ / "d.docx")), std::string(di::kBadRequestId));

  std::vector<std::string> ids;
  // Eight previews stay open without commit or cancel, which fills the limit; the ninth request is
  // refused although its id is new.
  for (int i = 0; i < 8; ++i) {
    ids.push_back(uuid::new_v4());
    ok("prepare_document_import", prepare(ids.back(), dir_ / "d.docx"));
  }
  EXPECT_EQ(err("prepare_document_import", prepare(uuid::new_v4(), dir_ / "d.docx")),
            std::string(di::kTooManyConversions));
  // Each open preview owns one folder. A count of eight also shows that the failed and refused
  // requests left none behind.
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(work_root)) folders += e.is_directory();
  EXPECT_EQ(folders, 8u);
  // Cancelling frees a place, so the next preview is accepted, while the cancelled id can no
  // longer be committed.
  ok("cancel_document_import", {{"id", ids[0]}});
  ok("prepare_document_import", prepare(uuid::new_v4(), dir_ / "d.docx"));
  EXPECT_EQ(err("commit_document_import", {{"id", ids[0]}, {"title", "x"}}), std::string(di::kPreviewGone));
}

}  // namespace
}  // namespace quillora::testing
