/*
 * Lists the attachments that notes refer to and gives each pair of note and file a state taken
 * from the stored search rows. The listing also prunes: rows of its own kinds whose pair is no
 * longer found are deleted, and rows of other kinds are left alone. The tests therefore check both
 * the returned records and the pairs left in the table.
 */
#include "index/ocr_resources.h"

#include <gtest/gtest.h>

#include <set>

#include "core/hash.h"
#include "index/document_sections.h"
#include "support/ocr_fixture.h"

namespace quillora::index {
namespace {

namespace fs = std::filesystem;

struct OcrResourcesTest : testing::OcrFixture {
  std::vector<OcrResource> discover(ResourceKinds kinds) {
    return discover_note_resources(root_text(), *db_, kinds);
  }
  // Puts each record on a line as note>name:status:pages:error, with "-" for no error. ":nohash"
  // is added when the hash is empty, so a file that was not hashed shows up.
  static std::string describe(const std::vector<OcrResource>& records) {
    std::string out;
    for (const auto& r : records) {
      out += r.note_title + ">" + r.resource_name + ":" + r.status + ":" + std::to_string(r.indexed_pages) + ":" +
             r.error_message.value_or("-") + (r.resource_hash.empty() ? ":nohash" : "") + "\n";
    }
    return out;
  }
  std::set<std::string> pairs() {
    std::set<std::string> out;
    // The writer's connection is shared, so its mutex is held while the statement runs.
    std::lock_guard lock(db_->writer->mutex);
    SQLite::Statement stmt(db_->writer->connection->sqlite(),
                           "SELECT DISTINCT note_id || '=' || resource_path FROM search_resources");
    while (stmt.executeStep()) out.insert(stmt.getColumn(0).getString());
    return out;
  }
};

TEST_F(OcrResourcesTest, MissingFolderListsNothingAndDeletesNothing) {
  const std::string a = add_note("n1", "a.md", "x");
  add_row("n1", a, "/gone.png", "h", "image", 1, "t", "complete");
  // A missing folder may only be out of reach for now. Its rows must stay, or all recognized text
  // would have to be made again.
  EXPECT_TRUE(discover_note_resources((root_ / "missing").string(), *db_, ResourceKinds::all).empty());
  EXPECT_EQ(pairs(), std::set<std::string>{"n1=/gone.png"});
}

TEST_F(OcrResourcesTest, ListsReferencedPairsMergesCurrentStateAndDropsStaleRows) {
  write("assets/a.png", "image-a");
  write("assets/scan.pdf", "pdf");
  write("assets/r.docx", "doc");
  write("../outside.png", "out");
  const std::string png = (root_ / "assets/a.png").string();
  const std::string pdf = (root_ / "assets/scan.pdf").string();
  const std::string outside = (root_.parent_path() / "outside.png").string();
  // a.png is named twice, by relative and by absolute path, and must give one record. The file
  // outside the root and the missing one give none, and r.docx belongs to the document listing.
  const std::string a = add_note("n1", "a.md",
                                 "![a](assets/a.png) ![again](" + png + ") ![o](../outside.png)"
                                 " [s](assets/scan.pdf) [d](assets/r.docx) ![m](assets/missing.png)");
  const std::string b = add_note("n2", "B.md", "<img src=\"assets/a.png\">");
  const std::string c = add_note("n3", "c.md", "![a](assets/a.png)");
  exec("UPDATE notes SET is_trashed = TRUE WHERE id = 'n3'");
  const std::string d = add_note("n4", "d.md", "![a](assets/a.png)");
  // n4 still has its row in notes but no file on disk, which is enough to leave out its
  // attachments.
  fs::remove(root_ / "d.md");
  const std::string h = hash::sha256_hex("image-a");

  // Two complete rows with the current hash add up to two indexed pages.
  add_row("n1", a, png, h, "image", 1, "t", "complete");
  add_row("n1", a, png, h, "image", 2, "t", "complete");
  add_row("n1", a, pdf, hash::sha256_hex("pdf"), "pdf", 1, "t", "complete");
  // One error row outweighs the complete page: scan.pdf is listed as error but still shows 1 page.
  add_row("n1", a, pdf, hash::sha256_hex("pdf"), "pdf", 0, "", "error");
  exec("UPDATE search_resources SET error_message = 'bad' WHERE status = 'error'");
  // The hash differs from the file's, so the pair is pending although its page still counts. The
  // row itself is kept.
  add_row("n2", b, png, "old-hash", "image", 1, "t", "complete");
  add_row("n1", a, outside, "h", "image", 1, "t", "complete");
  add_row("n3", c, png, h, "image", 1, "t", "complete");
  add_row("n4", d, png, h, "image", 1, "t", "complete");
  add_row("n1", a, (root_ / "assets/r.docx").string(), "x", "document", 1, "t", "complete");
  add_row("n1", a, "/old/doc.docx", "x", "document", 1, "t", "complete");

  const auto records = discover(ResourceKinds::all_but_documents);
  // Capital letters sort first; stale hashes leave the attachment pending.
  EXPECT_EQ(describe(records),
            "B.md>a.png:pending:1:-\n"
            "a.md>a.png:complete:2:-\n"
            "a.md>scan.pdf:error:1:bad\n");
  EXPECT_EQ(records[1].resource_path, png);
  EXPECT_EQ(records[1].resource_hash, h);
  EXPECT_EQ(records[1].note_path, a);
  EXPECT_EQ(records[1].resource_type, "image");
  // Rows of the trashed note, the vanished note and the outside file are gone;
  // document rows are not this listing's to prune.
  EXPECT_EQ(pairs(), (std::set<std::string>{"n1=" + png, "n1=" + root_text() + "/assets/r.docx", "n1=" + pdf,
                                            "n1=/old/doc.docx", "n2=" + png}));
}

TEST_F(OcrResourcesTest, DocumentListingSizeLimitEngineAndDisplayName) {
  write("assets/fits.xlsx", "");
  // Exactly the limit is still accepted; one byte more, as in big.pptx below, is an error.
  fs::resize_file(root_ / "assets/fits.xlsx", kMaxDocumentBytes);
  write("assets/big.pptx", "");
  fs::resize_file(root_ / "assets/big.pptx", kMaxDocumentBytes + 1);
  write("assets/r.docx", "doc");
  write("assets/a.png", "png");
  const std::string docx = (root_ / "assets/r.docx").string();
  // data-name gives the shown name with its entity decoded, "&amp;" to "&". Plain links show the
  // file name.
  const std::string a = add_note(
      "n1", "a.md",
      "[f](assets/fits.xlsx) [b](assets/big.pptx) ![p](assets/a.png)\n"
      "<div data-quillora-attachment data-src=\"assets/r.docx\" data-name=\"Report &amp; plan\"></div>");
  add_row("n1", a, (root_ / "assets/a.png").string(), "h", "image", 1, "t", "complete");
  // Hash and status are current, but the engine is not, so the document goes back to pending with
  // its 1 page.
  add_row("n1", a, docx, hash::sha256_hex("doc"), "document", 1, "t", "complete", "older-engine");
  // No note refers to this path, so the row is dropped even though its engine is current.
  add_row("n1", a, "/old/x.docx", "h", "document", 1, "t", "complete",
          std::string(document_index::kDocumentEngineKey));

  EXPECT_EQ(describe(discover(ResourceKinds::documents)),
            "a.md>Report & plan:pending:1:-\n"
            "a.md>big.pptx:error:0:附件超过 40 MB，请拆分后索引:nohash\n"
            "a.md>fits.xlsx:pending:0:-\n");
  EXPECT_EQ(pairs(), (std::set<std::string>{"n1=" + docx, "n1=" + root_text() + "/assets/a.png"}));

  // With the engine key made current, r.docx turns complete without being read by the engine
  // again. fits.xlsx has no rows and stays pending.
  exec("UPDATE search_resources SET engine = '" + std::string(document_index::kDocumentEngineKey) + "'");
  EXPECT_EQ(describe(discover(ResourceKinds::documents)),
            "a.md>Report & plan:complete:1:-\n"
            "a.md>big.pptx:error:0:附件超过 40 MB，请拆分后索引:nohash\n"
            "a.md>fits.xlsx:pending:0:-\n");
}

}  // namespace
}  // namespace quillora::index
