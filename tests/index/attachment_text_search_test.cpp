/*
 * Exercises snippet cutting, two path helpers and the commands that search, count, list and read
 * attachment text. The helper tests call the functions directly. The others run on a fixture that
 * stores one note, adds rows straight to search_resources with chosen types, states and times, and
 * then asks the commands for their answers. Rows come in that way so that a test can hold states
 * the save commands would not produce, such as a negative page number. Many expectations depend on
 * the order of the answers, so the row times matter.
 */
#include "index/attachment_text_search.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.h"
#include "support/ocr_fixture.h"

namespace quillora::index {
namespace {

namespace fs = std::filesystem;

// The window opens 28 characters before the match. A match at offset 10 therefore starts at 0
// without an ellipsis, while one at offset 200 starts at 172 and gets one. Blanks between Chinese
// characters vanish, other runs shrink to one, line breaks stay and the ends are trimmed. A query
// that does not occur, such as x in the Latin case, still yields the text from its start.
TEST(OcrSnippetTest, SpacingAndWindowTable) {
  const std::string long_prefix(200, 'x');
  const struct {
    std::string text;
    std::string query;
    std::string expected;
  } cases[] = {
      {"0123456789match tail", "match", "0123456789match tail"},
      {long_prefix + "match", "match", "\u2026" + std::string(28, 'x') + "match"},
      {"中 文", "中", "中文"},
      {"Latin   words", "x", "Latin words"},
      {"a\n  b", "b", "a\n b"},
      {"  lead\u3000\u00A0trail\t", "lead", "lead trail"},
      {"ab cd", "abcd", "ab cd"},
      {"ÄBC", "äbc", "ÄBC"},
  };
  for (const auto& c : cases) EXPECT_EQ(ocr_snippet(c.text, c.query), c.expected) << c.text;
  // 100 characters from 28 before the match.
  const std::string tail(150, 'y');
  // 28 characters before the match, 5 of the match and 67 after it fill the window of 100. The cut
  // at the end gets no ellipsis.
  EXPECT_EQ(ocr_snippet(long_prefix + "match" + tail, "match"),
            "\u2026" + std::string(28, 'x') + "match" + std::string(67, 'y'));
}

TEST(LibraryPrefixTest, SeparatorsAndTrailingSlashes) {
  EXPECT_EQ(library_note_prefix("/n/lib"), "/n/lib/");
  EXPECT_EQ(library_note_prefix("\\n\\lib\\\\"), "/n/lib/");
  EXPECT_EQ(library_note_prefix(""), "/");
  EXPECT_EQ(resource_file_name("/a/b.png"), "b.png");
  // A path that ends in a slash has no last part, so the fixed fallback name is used.
  EXPECT_EQ(resource_file_name("/a/"), "资源");
  // A lone 0xFF byte is never valid UTF-8, so the name cannot be shown and the same fallback
  // applies.
  EXPECT_EQ(resource_file_name("/a/\xff.png"), "资源");
}

struct OcrSearchTest : testing::OcrFixture {
  std::string note;
  void SetUp() override { note = add_note("n1", "a.md", "see"); }
  // Each hit becomes name#page, in the order of the answer, so comparing with a list checks the
  // ranking too.
  std::vector<std::string> hits(const std::string& query) {
    std::vector<std::string> out;
    for (const auto& hit : call("search_ocr_text", {{"query", query}}))
      out.push_back(hit["resource_name"].get<std::string>() + "#" + std::to_string(hit["page_number"].get<int>()));
    return out;
  }
};

using Hits = std::vector<std::string>;

TEST_F(OcrSearchTest, MatchingRulesByRowType) {
  // The three dated rows have different times, which makes the order of hits predictable:
  // spaced.docx, then scan.png, then doc.docx.
  add_row("n1", note, "/r/scan.png", "h", "image", 1, "Invoice 中 文 发 票 total", "complete", "e", "2026-01-02");
  add_row("n1", note, "/r/doc.docx", "h", "document", 1, "Quarterly AB report", "complete", "e", "2026-01-01");
  add_row("n1", note, "/r/spaced.docx", "h", "document", 2, "中 文 发 票", "complete", "e", "2026-01-03");
  add_row("n1", note, "/r/err.png", "h", "image", 0, "invoice", "error");
  add_row("n1", note, "/r/ign.png", "h", "image", 0, "invoice", "ignored");
  add_row("n1", note, "/r/accent.png", "h", "image", 1, "é letter", "complete");

  EXPECT_EQ(hits("   "), Hits{});
  EXPECT_EQ(hits("invoice"), Hits{"scan.png#1"});                 // only complete rows
  EXPECT_EQ(hits("ab"), Hits{"doc.docx#1"});                      // short: lower() containment
  EXPECT_EQ(hits("quarterly"), Hits{"doc.docx#1"});               // trigram table
  // The image row matches once blanks are ignored. The document row with the same spaced
  // characters does not, because its text is compared as stored.
  EXPECT_EQ(hits("中文发票"), Hits{"scan.png#1"});                 // spacing-blind for OCR rows only
  // With the blanks typed in, the document row matches literally and the image row still matches.
  EXPECT_EQ(hits("文 发 票"), (Hits{"spaced.docx#2", "scan.png#1"}));  // newest first
  EXPECT_EQ(hits("É"), Hits{});                                    // no folding beyond ASCII
  // Three characters are enough for the trigram table, where a bare double quote would break the
  // match expression instead of finding nothing.
  EXPECT_EQ(hits("a\"b"), Hits{});                                 // quoted for the trigram table

  const Json hit = call("search_ocr_text", {{"query", "total"}})[0];
  // Comparing the dumps also fixes the order of the keys and the score's form as a floating-point
  // number. The snippet shows the Chinese blanks removed and those next to Latin words kept.
  EXPECT_EQ(hit.dump(),
            Json({{"note_id", "n1"}, {"title", "a.md"}, {"file_path", note}, {"snippet", "Invoice 中文发票 total"},
                  {"resource_path", "/r/scan.png"}, {"resource_name", "scan.png"}, {"resource_type", "image"},
                  {"page_number", 1}, {"section_label", ""}, {"score", 72.0}})
                .dump());
}

TEST_F(OcrSearchTest, TrashedDeletedAndUnreadableRowsAreNoHits) {
  const std::string other = add_note("n2", "b.md", "x");
  add_row("n1", note, "/r/a.png", "h", "image", 1, "needle", "complete", "e", "2026-01-02");
  add_row("n2", other, "/r/b.png", "h", "image", 1, "needle", "complete", "e", "2026-01-01");
  // A display name replaces the file name in hits. The other row, left as it was, is still named
  // after its path.
  exec("UPDATE search_resources SET resource_display_name = 'Shown' WHERE note_id = 'n1'");
  EXPECT_EQ(hits("needle"), (Hits{"Shown#1", "b.png#1"}));
  exec("UPDATE notes SET is_trashed = TRUE WHERE id = 'n2'");
  EXPECT_EQ(hits("needle"), Hits{"Shown#1"});
  // A negative page does not fit the answer's page number, so the row is skipped while the search
  // itself succeeds.
  exec("UPDATE search_resources SET page_number = -1 WHERE note_id = 'n1'");
  EXPECT_EQ(hits("needle"), Hits{});
  // Deleting the note must take its attachment rows along, or they would remain without an owner.
  exec("DELETE FROM notes WHERE id = 'n1'");
  EXPECT_EQ(int_of("SELECT count(*) FROM search_resources WHERE note_id = 'n1'"), 0);
}

TEST_F(OcrSearchTest, StatusAndFailuresUseAnExactPrefix) {
  const std::string lib = root_text();
  const std::string sibling = lib + "_x/c.md";   // a sibling whose name extends the folder's
  const std::string upper = root_.parent_path().string() + "/NOTES/d.md";  // case matters
  add_note("n2", "b.md", "x");
  // One PDF has two complete pages and a newer error at page 0, so it counts as both indexed and
  // failed.
  add_row("n1", note, "/r/a.pdf", "h", "pdf", 1, "t", "complete", "e", "2026-01-01 10:00:00");
  add_row("n1", note, "/r/a.pdf", "h", "pdf", 2, "t", "complete", "e", "2026-01-03 10:00:00");
  add_row("n1", note, "/r/a.pdf", "h", "pdf", 0, "", "error", "e", "2026-01-04 10:00:00");
  // The row belongs to n2 but carries the path of n1's note. The folder filter goes by the stored
  // path.
  add_row("n2", note, "/r/b.png", "h", "image", 0, "", "ignored");
  add_row("n1", note, "/r/d.docx", "h", "document", 1, "t", "complete", "e", "2026-02-01 10:00:00");
  add_row("n1", sibling, "/r/s.png", "h", "image", 0, "", "error");
  add_row("n1", upper, "/r/u.png", "h", "image", 0, "", "error");

  // The total of 2 is a.pdf and b.png; the document row and the two rows outside the folder do not
  // count. The last time comes from the newest complete page, not from the later error or the
  // still later document row.
  const std::string expected =
      R"({"total_resources":2,"indexed_resources":1,"failed_resources":1,"ignored_resources":1,)"
      R"("indexed_pages":2,"last_indexed_at":"2026-01-03 10:00:00"})";
  EXPECT_EQ(call("get_ocr_index_status", {{"notesDir", lib}}).dump(), expected);
  EXPECT_EQ(call("get_ocr_index_status", {{"notesDir", lib + "/"}}).dump(), expected);
  EXPECT_EQ(call("get_ocr_index_status", {{"notesDir", "/elsewhere"}}).dump(),
            R"({"total_resources":0,"indexed_resources":0,"failed_resources":0,"ignored_resources":0,)"
            R"("indexed_pages":0,"last_indexed_at":null})");

  // Only the error row inside the folder is listed; the ignored b.png is no failure.
  const Json failures = call("list_ocr_failures", {{"notesDir", lib}});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["resource_path"], "/r/a.pdf");
  EXPECT_EQ(failures[0]["status"], "error");
  EXPECT_EQ(failures[0]["indexed_pages"], 0);
  EXPECT_EQ(failures[0]["note_title"], "a.md");
  EXPECT_TRUE(failures[0]["error_message"].is_null());
}

TEST_F(OcrSearchTest, FailureListKeepsTheNewestFifty) {
  for (int i = 0; i < 60; ++i) {
    // The seconds are padded to two digits because the times are text, and "9" would otherwise
    // sort after "10".
    add_row("n1", note, "/r/" + std::to_string(i) + ".png", "h", "image", 0, "", "error", "e",
            "2026-01-01 00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  }
  exec("UPDATE search_resources SET error_message = 'bad'");
  const Json failures = call("list_ocr_failures", {{"notesDir", root_text()}});
  ASSERT_EQ(failures.size(), 50u);
  EXPECT_EQ(failures[0]["resource_name"], "59.png");
  // Newest first, index 49 is 59 - 49 = 10, so rows 0 to 9 are the ones cut off.
  EXPECT_EQ(failures[49]["resource_name"], "10.png");
  EXPECT_EQ(failures[0]["error_message"], "bad");
}

TEST_F(OcrSearchTest, ReadResourceOnlyForReferencedAttachmentsInsideTheLibrary) {
  write("assets/a.png", "PNGDATA");
  write("assets/loose.png", "loose");
  write("assets/big.pdf", "");
  // Resizing gives the file its length, one byte over the limit, without writing that much data.
  fs::resize_file(root_ / "assets/big.pdf", kMaxOcrResourceBytes + 1);
  // The note now refers to a.png and big.pdf but not to loose.png, which separates the reference
  // check from the other refusals.
  add_note("n1", "a.md", "![a](assets/a.png) ![b](assets/big.pdf)");
  testing::TempDir outside;
  std::ofstream(outside.path() / "o.png") << "o";
  // The link lies in the library and a note refers to it, so only its target outside can be the
  // cause of the refusal.
  fs::create_symlink(outside.path() / "o.png", root_ / "assets/link.png");
  add_note("n3", "c.md", "![o](assets/link.png)");
  const std::string dir = root_text();
  auto read = [&](const fs::path& p, const std::string& folder) {
    return testing::invoke(app_, "read_ocr_resource", {{"resourcePath", p.string()}, {"notesDir", folder}});
  };

  EXPECT_EQ(testing::value_of(read(root_ / "assets/a.png", dir)), base64::encode("PNGDATA"));
  EXPECT_EQ(testing::error_of(read(root_ / "assets/loose.png", dir)), "拒绝读取未被笔记引用的资源");
  EXPECT_EQ(testing::error_of(read(root_ / "assets/big.pdf", dir)), "OCR 资源超过 64 MB，无法读取");
  EXPECT_EQ(testing::error_of(read(root_ / "assets/link.png", dir)), "拒绝读取笔记目录以外的资源");
  // rfind with position 0 returns 0 only when the text starts with the prefix; the system's detail
  // after it is left open.
  EXPECT_EQ(testing::error_of(read(root_ / "assets/a.png", (root_ / "assets/sub").string())).rfind("笔记目录无效: ", 0),
            0u);
  // No note refers to this file either, yet the path error is reported, so the path is resolved
  // before references are looked up.
  EXPECT_EQ(testing::error_of(read(root_ / "missing.png", dir)).rfind("资源路径无效: 文件或目录不存在", 0), 0u);

  // Inside the given folder but outside the trusted root.
  policy_->set_trusted_root(fs::canonical(outside.path()));
  EXPECT_EQ(testing::error_of(read(root_ / "assets/a.png", dir)), "拒绝读取笔记目录以外的资源");
  // With no trusted root set the read is refused as well; the folder named by the caller is not
  // enough.
  policy_->set_trusted_root(std::nullopt);
  EXPECT_EQ(testing::error_of(read(root_ / "assets/a.png", dir)), "拒绝读取笔记目录以外的资源");
}

}  // namespace
}  // namespace quillora::index
