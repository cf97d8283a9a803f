/*
 * Checks how the save, mark and clear commands change the rows of search_resources. Each test
 * sends inputs built by two helpers, one for page results and one for error or ignored marks, and
 * then compares a text dump of the table. The resource hash stands for a version of the file: a
 * write with a new hash replaces the rows of the old one, while a write with the same hash adds or
 * updates a page. Refused writes must leave the earlier rows as they were.
 */
#include "index/attachment_text_store.h"

#include <gtest/gtest.h>

#include "support/ocr_fixture.h"

namespace quillora::index {
namespace {

// The note is stored before each test because a row for an unknown note is refused.
struct AttachmentTextStoreTest : testing::OcrFixture {
  std::string note_path;
  void SetUp() override { note_path = add_note("n1", "a.md", "text"); }

  // Non-negative integers arrive from the bridge's reader as unsigned.
  static Json page_value(std::int64_t page) {
    // A negative page stays signed, so the decoder sees the value -1 and can name it in its
    // refusal.
    return page >= 0 ? Json(static_cast<std::uint64_t>(page)) : Json(page);
  }
  // The keys are in snake case and the object goes under "input", unlike the flat camel-case
  // arguments of the mark commands.
  Json result(const std::string& hash, std::int64_t page, const std::string& text,
              const std::string& engine = "paddle") {
    return {{"note_id", "n1"},       {"note_path", note_path},   {"resource_path", "/r/scan.pdf"},
            {"resource_hash", hash}, {"resource_type", "pdf"},   {"page_number", page_value(page)},
            {"extracted_text", text}, {"engine", engine}};
  }
  // The key is errorMessage or reason, depending on the command. A mark carries no page, as it is
  // stored at page 0.
  Json mark(const std::string& hash, const std::string& key, const std::string& message) {
    return {{"noteId", "n1"},         {"notePath", note_path}, {"resourcePath", "/r/scan.pdf"},
            {"resourceHash", hash},   {"resourceType", "pdf"}, {key, message}};
  }
  bool conn_in_transaction() {
    // The state belongs to the shared writer connection, so it is read under the writer's mutex.
    std::lock_guard lock(db_->writer->mutex);
    return db_->writer->connection->in_transaction();
  }
  // page:hash:status:engine:text:message of every row, by page.
  std::string rows() {
    // The inner query sorts the rows before they are joined. Without COALESCE a null message would
    // make the whole row text null, and group_concat would silently drop that row.
    return text_of(
        "SELECT group_concat(r, ' | ') FROM (SELECT page_number || ':' || resource_hash || ':' || status"
        " || ':' || engine || ':' || extracted_text || ':' || COALESCE(error_message, '-') AS r"
        " FROM search_resources ORDER BY page_number)");
  }
};

TEST_F(AttachmentTextStoreTest, NewHashReplacesOldVersionSameHashKeepsPages) {
  for (int page = 1; page <= 5; ++page) call("save_ocr_result", {{"input", result("H1", page, "old")}});
  // One page of H2 removes all five pages of H1, including those H2 has not delivered yet.
  call("save_ocr_result", {{"input", result("H2", 3, "new")}});
  EXPECT_EQ(rows(), "3:H2:complete:paddle:new:-");
  // The hash is now the stored one, so page 2 joins page 3 instead of replacing it.
  call("save_ocr_result", {{"input", result("H2", 2, "two")}});
  EXPECT_EQ(rows(), "2:H2:complete:paddle:two:- | 3:H2:complete:paddle:new:-");
}

TEST_F(AttachmentTextStoreTest, SamePageTwiceUpdatesTheRowInPlace) {
  call("save_ocr_result", {{"input", result("H1", 1, "first")}});
  // The id is kept to tell an update from a delete followed by an insert, which could give the
  // same visible row.
  const auto id = int_of("SELECT id FROM search_resources");
  Json again = result("H1", 1, "second", "other");
  // Note path and type change along with the text and still reach the same row, so neither is part
  // of what identifies it.
  again["note_path"] = "moved.md";
  again["resource_type"] = "image";
  call("save_ocr_result", {{"input", again}});
  EXPECT_EQ(rows(), "1:H1:complete:other:second:-");
  EXPECT_EQ(int_of("SELECT id FROM search_resources"), id);
  EXPECT_EQ(text_of("SELECT note_path || ',' || resource_type FROM search_resources"), "moved.md,image");
  // The full-text table must follow the update; the new word has to be found there exactly once.
  EXPECT_EQ(int_of("SELECT count(*) FROM search_resource_substrings WHERE search_resource_substrings MATCH 'second'"), 1);
}

TEST_F(AttachmentTextStoreTest, MarksLiveAtPageZeroBesideCompletePages) {
  call("save_ocr_result", {{"input", result("H1", 1, "one")}});
  call("save_ocr_result", {{"input", result("H1", 2, "two")}});
  call("save_ocr_error", mark("H1", "errorMessage", "boom"));
  // The mark sorts first as page 0, and its empty text shows as two colons in a row. The complete
  // pages of the same hash stay.
  EXPECT_EQ(rows(), "0:H1:error:local-ocr::boom | 1:H1:complete:paddle:one:- | 2:H1:complete:paddle:two:-");

  // An ignored mark overwrites the error at page 0, including its engine, so a resource never
  // holds both marks.
  call("save_ocr_ignored", mark("H1", "reason", "blank page"));
  EXPECT_EQ(text_of("SELECT status || ':' || engine || ':' || error_message FROM search_resources WHERE page_number = 0"),
            "ignored:not-required:blank page");

  // A complete write of page 0 turns the mark back into a text row.
  call("save_ocr_result", {{"input", result("H1", 0, "cover")}});
  // The dash shows that the old message was reset to null and not left on a complete row.
  EXPECT_EQ(text_of("SELECT status || ':' || extracted_text || ':' || COALESCE(error_message, '-')"
                    " FROM search_resources WHERE page_number = 0"),
            "complete:cover:-");

  // An error on an existing page-0 row keeps its text and engine.
  call("save_ocr_error", mark("H1", "errorMessage", "again"));
  EXPECT_EQ(text_of("SELECT status || ':' || engine || ':' || extracted_text || ':' || error_message"
                    " FROM search_resources WHERE page_number = 0"),
            "error:paddle:cover:again");

  // An error with a new hash drops every row of the old version first.
  call("save_ocr_error", mark("H2", "errorMessage", "new version"));
  EXPECT_EQ(rows(), "0:H2:error:local-ocr::new version");
}

TEST_F(AttachmentTextStoreTest, FailedInsertKeepsTheOlderRows) {
  call("save_ocr_result", {{"input", result("H1", 1, "kept")}});
  Json unknown = result("H2", 1, "lost");
  // The new hash would replace the H1 row, so the dump after these refusals also proves that
  // nothing was deleted for a write that failed.
  unknown["note_id"] = "no-such-note";
  EXPECT_EQ(refusal("save_ocr_result", {{"input", unknown}}), "保存 OCR 索引失败: 记录不存在");
  Json unknown_mark = mark("H2", "errorMessage", "x");
  unknown_mark["noteId"] = "no-such-note";
  EXPECT_EQ(refusal("save_ocr_error", unknown_mark), "记录 OCR 错误失败: 记录不存在");
  // The same arguments serve the other mark command once the message key is exchanged.
  unknown_mark.erase("errorMessage");
  unknown_mark["reason"] = "x";
  EXPECT_EQ(refusal("save_ocr_ignored", unknown_mark), "记录无需 OCR 的资源失败: 记录不存在");
  EXPECT_EQ(rows(), "1:H1:complete:paddle:kept:-");

  // A refused insert of a new version puts the old version's rows back.
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON search_resources WHEN new.extracted_text = 'boom'"
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(refusal("save_ocr_result", {{"input", result("H2", 2, "boom")}}), "保存 OCR 索引失败: refused");
  EXPECT_EQ(rows(), "1:H1:complete:paddle:kept:-");
  // A transaction left open would make the next write on this connection fail or join the wrong
  // unit of work.
  EXPECT_FALSE(conn_in_transaction());
}

TEST_F(AttachmentTextStoreTest, InputDecodingRefusesMisfitsBeforeAnyWork) {
  // 4294967295 is the largest unsigned 32-bit value and must still be accepted; one more is
  // refused below.
  call("save_ocr_result", {{"input", result("H1", 4294967295LL, "max")}});
  // The array form takes the eight fields by position, in the order in which the object form lists
  // them.
  const Json array_form = Json::array({"n1", note_path, "/r/b.png", "H", "image", 7u, "arr", "e"});
  call("save_ocr_result", {{"input", array_form}});
  EXPECT_EQ(int_of("SELECT page_number FROM search_resources WHERE resource_path = '/r/b.png'"), 7);

  Json missing = result("H9", 1, "x");
  missing.erase("engine");
  Json fraction = result("H9", 1, "x");
  // A fraction is refused rather than rounded to a page.
  fraction["page_number"] = 1.5;
  const struct {
    Json input;
    const char* reason;
  } cases[] = {
      {result("H9", -1, "x"), "invalid value: integer `-1`, expected u32"},
      {result("H9", 4294967296LL, "x"), "invalid value: integer `4294967296`, expected u32"},
      {fraction, "invalid type: floating point `1.5`, expected u32"},
      {missing, "missing field `engine`"},
      {Json::array({"n1", note_path}), "invalid length 2, expected struct OcrResultInput with 8 elements"},
      {"text", "invalid type: string \"text\", expected struct OcrResultInput"},
  };
  for (const auto& c : cases) {
    const std::string text = refusal("save_ocr_result", {{"input", c.input}});
    EXPECT_EQ(text, std::string("invalid args `input` for command `save_ocr_result`: ") + c.reason);
  }
  // The two rows are the accepted ones. A refused H9 input that had got as far as the store would
  // have removed the H1 row.
  EXPECT_EQ(int_of("SELECT count(*) FROM search_resources"), 2);
}

TEST_F(AttachmentTextStoreTest, ClearKeepsDocumentRows) {
  // Clearing an empty index is a success, not an error.
  call("clear_ocr_index");
  add_row("n1", note_path, "/r/d.docx", "D", "document", 1, "section", "complete");
  call("clear_ocr_index");
  EXPECT_EQ(int_of("SELECT count(*) FROM search_resources"), 1);
  // The PDF page is removed by the next clear while the document row survives a second time, so
  // the type of a row decides.
  call("save_ocr_result", {{"input", result("H1", 1, "x")}});
  call("clear_ocr_index");
  EXPECT_EQ(text_of("SELECT group_concat(resource_type) FROM search_resources"), "document");
}

}  // namespace
}  // namespace quillora::index
