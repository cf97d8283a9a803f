// The document attachment index through its commands, with a fake converter
// (and the real one once): sections, the cache, error rows, the listing's
// pruning and the reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/hash.h"
#include "core/uuid.h"
#include "index/document_index.h"
#include "index/document_import.h"
#include "library/trash_resources.h"
#include "support/document_fixtures.h"
#include "support/document_import_fixture.h"

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;
namespace di = document_import;
namespace dx = document_index;
using ::testing::HasSubstr;

// The number in each heading becomes the page number of its section. The link on the second slide
// shows that the index keeps the label "World" and drops the address.
constexpr const char* kSlides = "## 第 1 张幻灯片\nHello\n## 第 2 张幻灯片\n[World](<https://example.com>)\n";

// Fixture with one saved note that links to a presentation in its own resource folder, and a fake
// converter in place of the real one. Indexing needs the note, the link and the file to agree, and
// each test breaks one of them.
class DocumentIndex : public DocumentImportFixture {
 protected:
  DocumentIndex() {
    resources = trash_resources::note_resource_dir(root_ / "plan.md")->dir;
    fs::create_directories(resources);
    attachment = resources / "deck.pptx";
    write_file(attachment, "deck v1");
    const std::string rel = trash_resources::note_resource_dir(root_ / "plan.md")->rel;
    // The link uses the relative resource path derived from the note's own path. Any other path
    // would count as a missing reference and indexing would be refused.
    note_id = save("plan.md", "# Plan\n\n[deck](" + rel + "/deck.pptx)\n");
    converter_writes(kSlides);
  }

  // Installs a script that adds a line to the runs file and writes the result JSON to its fourth
  // argument. The '%s' format keeps percent signs and backslashes in the JSON from being
  // interpreted by printf.
  void converter_writes(const std::string& markdown) {
    install_fake_converter(fake_dir, "echo run >> " + shell_quote((dir_ / "runs").string()) + "; printf '%s' " +
                                         shell_quote(result_json(markdown)) + " > \"$4\"");
  }
  // Each call creates a new id because a used one is refused. The hash is a separate argument so
  // that tests can pass one that does not match the file.
  Json args(const fs::path& file, const std::string& hash) {
    return {{"id", uuid::new_v4()},           {"expectedRoot", root_text()},
            {"noteId", note_id},              {"notePath", (root_ / "plan.md").string()},
            {"resourcePath", file.string()}, {"resourceHash", hash}};
  }
  // Hashes the attachment as it is at the moment of the call, so it must be called after the file
  // was changed, not before.
  Json args() { return args(attachment, hash::sha256_hex(read_bytes(attachment))); }
  // Joins the rows into one string that a test can compare whole: page, status, label, text and
  // error, separated by bars and closed by a semicolon. A failed conversion, for example, reads
  // "0|error|||message;".
  std::string rows_text() {
    std::string out;
    SQLite::Statement q(conn().sqlite(),
                        "SELECT page_number, status, section_label, extracted_text, coalesce(error_message, '') "
                        "FROM search_resources ORDER BY page_number");
    while (q.executeStep())
      out += q.getColumn(0).getString() + "|" + q.getColumn(1).getString() + "|" + q.getColumn(2).getString() + "|" +
             q.getColumn(3).getString() + "|" + q.getColumn(4).getString() + ";";
    return out;
  }
  // Counts the lines in the runs file. Only scripts made by converter_writes add to it; those
  // installed directly, such as "exit 1", do not.
  int runs() {
    const std::string text = read_bytes(dir_ / "runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  int count(const std::string& sql) { return conn().sqlite().execAndGet(sql).getInt(); }

  fs::path resources;
  fs::path attachment;
  std::string note_id;
};

TEST_F(DocumentIndex, SectionsAreStoredAndCached) {
  EXPECT_EQ(ok("index_document_resource", args()), Json(nullptr));
  const std::string stored = "1|complete|第 1 张幻灯片|Hello\n|;2|complete|第 2 张幻灯片|World\n|;";
  EXPECT_EQ(rows_text(), stored);
  EXPECT_EQ(count("SELECT count(*) FROM document_text_cache WHERE format = 'pptx'"), 1);
  EXPECT_EQ(runs(), 1);
  // Unchanged file: the cache answers, the converter is not run again.
  install_fake_converter(fake_dir, "exit 1");
  // The installed converter can only fail now, so success proves that the text came from the
  // cache.
  EXPECT_EQ(ok("index_document_resource", args()), Json(nullptr));
  EXPECT_EQ(rows_text(), stored);

  // A cache row that does not read is ignored and replaced.
  exec("UPDATE document_text_cache SET sections_json = '{\"x\":1}'");
  converter_writes("## 第 3 张幻灯片\nAgain\n");
  EXPECT_EQ(ok("index_document_resource", args()), Json(nullptr));
  // The result replaces the attachment's rows as a set: slide 3 is stored and slides 1 and 2 of
  // the earlier run are gone.
  EXPECT_EQ(rows_text(), "3|complete|第 3 张幻灯片|Again\n|;");
  EXPECT_THAT(conn().sqlite().execAndGet("SELECT sections_json FROM document_text_cache").getString(),
              HasSubstr("Again"));

  // The same arguments are sent twice. The first run succeeds, and its id stays blocked after it
  // has finished.
  const Json reused = args();
  ok("index_document_resource", reused);
  EXPECT_EQ(err("index_document_resource", reused), std::string(di::kCancelledOrDuplicate));
}

TEST_F(DocumentIndex, FailedConversionsStoreAnErrorRowButNeverEraseCompleteRowsOfTheSameVersion) {
  install_fake_converter(fake_dir, "exit 2");
  EXPECT_EQ(err("index_document_resource", args()), std::string(di::kConverterFailed));
  // An error row stands for the whole attachment, so it has page 0 and neither label nor text.
  EXPECT_EQ(rows_text(), "0|error|||" + std::string(di::kConverterFailed) + ";");
  // Failures are not cached, otherwise the working converter installed next would never be asked.
  EXPECT_EQ(count("SELECT count(*) FROM document_text_cache"), 0);

  converter_writes(kSlides);
  ok("index_document_resource", args());
  // The cache would answer for the unchanged file and the failing converter would not run, so its
  // row is removed first.
  exec("DELETE FROM document_text_cache");
  install_fake_converter(fake_dir, "exit 2");
  EXPECT_EQ(err("index_document_resource", args()), std::string(di::kConverterFailed));
  // Both slides stay searchable after the failure, and no error row is added beside them.
  EXPECT_EQ(count("SELECT count(*) FROM search_resources WHERE status = 'complete'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM search_resources WHERE status = 'error'"), 0);

  // Slides without text are outside the limits; the earlier rows stay.
  exec("DELETE FROM document_text_cache");
  converter_writes("## 第 1 张幻灯片\n## 第 2 张幻灯片\n");
  // Headings alone do not count as content, so a presentation without any text is refused instead
  // of being stored as empty sections.
  EXPECT_EQ(err("index_document_resource", args()), std::string(dx::kOutsideLimits));
  EXPECT_EQ(count("SELECT count(*) FROM search_resources WHERE status = 'complete'"), 2);
  // Two slides with the same number break the unique key; the earlier rows stay.
  converter_writes("## 第 1 张幻灯片\nA\n## 第 1 张幻灯片\nB\n");
  // The second insert for slide 1 fails inside SQLite and its message reaches the caller. The two
  // old rows are still there afterwards, so replacing them has to happen as a whole or not at all.
  EXPECT_THAT(err("index_document_resource", args()), HasSubstr("UNIQUE constraint failed"));
  EXPECT_EQ(count("SELECT count(*) FROM search_resources WHERE status = 'complete'"), 2);
}

TEST_F(DocumentIndex, RefusalsBeforeAnyConversion) {
  write_file(resources / "scan.pdf", minimal_pdf({"x"}));
  // The hash is wrong as well, but the answer concerns the PDF, so the format is checked before
  // the content.
  EXPECT_EQ(err("index_document_resource", args(resources / "scan.pdf", hash::sha256_hex("x"))),
            std::string(dx::kPdfUsesOcr));
  // The caller's hash belongs to other content, so the file has changed since the caller last
  // looked at it.
  EXPECT_EQ(err("index_document_resource", args(attachment, hash::sha256_hex("older"))),
            std::string(dx::kAttachmentChanged));
  Json other_note = args();
  other_note["noteId"] = "no-such-note";
  EXPECT_EQ(err("index_document_resource", other_note), std::string(dx::kNoteGone));
  Json other_root = args();
  other_root["expectedRoot"] = dir_.path().string();
  EXPECT_EQ(err("index_document_resource", other_root), std::string(di::kLibrarySwitched));
  // Rewrites the note file directly, without the save command, so the link is missing from the
  // text on disk when the reference is checked.
  write_file(root_ / "plan.md", "# Plan\n");
  EXPECT_EQ(err("index_document_resource", args()), std::string(dx::kReferenceRemoved));
  // A refusal is not a failed conversion: it leaves no error row, and the empty runs file shows
  // that the converter was never started.
  EXPECT_EQ(rows_text(), "");
  EXPECT_EQ(read_bytes(dir_ / "runs"), "");
}

TEST_F(DocumentIndex, ListingPrunesStaleRowsAndCacheAndResetEmptiesTheLibrary) {
  ok("index_document_resource", args());
  Json listed = ok("list_document_resources", {{"expectedRoot", root_text()}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "complete");
  EXPECT_EQ(listed[0]["resource_type"], "document");
  EXPECT_EQ(listed[0]["resource_name"], "deck.pptx");
  // Copies the cache row under another engine key, so the listing has an entry to remove whose
  // file hash is still right.
  exec("INSERT INTO document_text_cache (library_root, resource_hash, format, engine_key, sections_json) "
       "SELECT library_root, resource_hash, format, 'old-engine', sections_json FROM document_text_cache");

  // New content means a new hash, which makes the stored sections and the cached text stale
  // together.
  write_file(attachment, "deck v2");
  listed = ok("list_document_resources", {{"expectedRoot", root_text()}});
  ASSERT_EQ(listed.size(), 1u);
  // The attachment is still linked, so it stays in the list, now waiting to be indexed. The
  // listing itself has deleted the old rows.
  EXPECT_EQ(listed[0]["status"], "pending");
  EXPECT_EQ(rows_text(), "");
  EXPECT_EQ(count("SELECT count(*) FROM document_text_cache"), 0);  // old hash and old engine both gone

  ok("index_document_resource", args());
  // An image row and a document row of another library survive the reset.
  exec("INSERT INTO search_resources (note_id, note_path, resource_path, resource_hash, resource_type, engine, status) "
       "VALUES ('" + note_id + "', '" + (root_ / "plan.md").string() + "', '/x.png', 'h', 'image', 'ocr', 'complete'), "
       "('" + note_id + "', '" + root_.string() + "-other/n.md', '/y.docx', 'h', 'document', 'e', 'complete')");
  // The second inserted row lies in a folder whose path begins with the same text as the library
  // root. A plain prefix comparison would delete it too.
  EXPECT_EQ(ok("reset_document_index", {{"expectedRoot", root_text()}}), Json(nullptr));
  EXPECT_EQ(count("SELECT count(*) FROM search_resources"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM search_resources WHERE resource_path = '/y.docx'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM document_text_cache"), 0);
  // Both commands compare the expected root with the open library first, so a late call from a
  // previous library cannot touch this one.
  EXPECT_EQ(err("reset_document_index", {{"expectedRoot", dir_.path().string()}}), std::string(di::kLibrarySwitched));
  EXPECT_EQ(err("list_document_resources", {{"expectedRoot", dir_.path().string()}}),
            std::string(di::kLibrarySwitched));
}

TEST_F(DocumentIndex, ChangesDuringTheConversionAndCancellationStoreNothing) {
  // The converter itself edits the note: the write's second check refuses.
  install_fake_converter(fake_dir, "printf '# Plan\\n' > " + shell_quote((root_ / "plan.md").string()) +
                                       "; printf '%s' " + shell_quote(result_json(kSlides)) + " > \"$4\"");
  EXPECT_EQ(err("index_document_resource", args()), std::string(dx::kReferenceRemoved));
  EXPECT_EQ(rows_text(), "");
  // The converted text is not cached either, although the conversion itself succeeded.
  EXPECT_EQ(count("SELECT count(*) FROM document_text_cache"), 0);

  // The fake converter removed the link from the note. It has to be restored, or the next run
  // would be refused before it could be cancelled.
  save("plan.md", "# Plan\n\n[deck](" + trash_resources::note_resource_dir(root_ / "plan.md")->rel + "/deck.pptx)\n");
  // The sleep is a child process of the script, so the run lasts far longer than the test should
  // take unless the cancellation ends it.
  install_fake_converter(fake_dir, "sleep 60 & wait");
  const Json run = args();
  std::thread canceller([&] {
    // The delay lets the command register its id first. A cancellation that arrived earlier would
    // only leave a marker, and the command would then report a cancelled or duplicate id instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ok("cancel_document_import", {{"id", run["id"]}});
  });
  EXPECT_EQ(err("index_document_resource", run), std::string(dx::kIndexCancelled));
  canceller.join();
  // A cancelled run stores nothing, not even an error row, unlike a converter that fails.
  EXPECT_EQ(rows_text(), "");
}

TEST_F(DocumentIndex, RealConverterIndexesADocx) {
  use_converter(real_converter_resource_dir());
  const fs::path docx = resources / "notes.docx";
  write_zip(docx, docx_package("<w:p><w:r><w:t>Searchable words</w:t></w:r></w:p>"));
  const std::string rel = trash_resources::note_resource_dir(root_ / "plan.md")->rel;
  write_file(root_ / "plan.md", "# Plan\n\n[notes](" + rel + "/notes.docx)\n");
  ok("index_document_resource", args(docx, hash::sha256_hex(read_bytes(docx))));
  // A document without slides becomes one section with page 0 and an empty label. Error rows also
  // use page 0, so the status tells them apart.
  EXPECT_EQ(rows_text(), "0|complete||Searchable words\n|;");
}

// The converter's notes line reaches the index as the speaker-notes label, on
// the slide that has notes only.
TEST_F(DocumentIndex, RealConverterIndexesSpeakerNotesUnderTheirSlide) {
  use_converter(real_converter_resource_dir());
  // Wraps the text in a minimal slide shape, the least markup the test needs for text on a slide.
  const auto shape = [](const std::string& text) {
    return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:txBody><a:p><a:r><a:t>" +
           text + "</a:t></a:r></a:p></p:txBody></p:sp>";
  };
  // The first slide has speaker notes and the second has none, so notes attached to the wrong
  // slide would show up in the rows.
  write_zip(attachment, pptx_package({{shape("First slide"), "先讲背景", ""}, {shape("Second slide"), "", ""}}));
  EXPECT_EQ(ok("index_document_resource", args()), Json(nullptr));
  // The notes follow the slide's own text in the same section, under their label, so a search hit
  // in them leads to slide 1. The second slide gets no label at all.
  EXPECT_EQ(rows_text(),
            "1|complete|第 1 张幻灯片|\nFirst slide\n\n讲者备注：\n\n先讲背景\n\n|;"
            "2|complete|第 2 张幻灯片|\nSecond slide\n|;");
}

}  // namespace
}  // namespace quillora::testing
