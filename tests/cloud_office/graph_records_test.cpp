/*
 * Checks how an Outlook note is read from JSON, written as stored text and read back.
 * read_outlook_note decides which members may be missing, null or of another shape, and throws
 * ParseError for the rest. write_outlook_note then gives text that read_outlook_note_text must
 * turn back into a note with the same content.
 */
#include "cloud_office/graph_records.h"

#include <gtest/gtest.h>

namespace quillora::cloud_office {
namespace {

TEST(OutlookNoteRecord, MissingAndNullMembersFollowTheirRules) {
  // Only id is given, which shows that the other members have defaults.
  const auto bare = read_outlook_note(Json{{"id", "n1"}});
  EXPECT_EQ(bare.subject, "");
  EXPECT_FALSE(bare.body);
  EXPECT_TRUE(bare.categories.empty() && bare.attachments.empty());
  EXPECT_FALSE(bare.hasAttachments || bare.isDeleted);

  const auto nulls = read_outlook_note(Json::parse(R"({"id":"n","body":null,"@removed":null,"attachments@odata.nextLink":null})"));
  EXPECT_FALSE(nulls.body || nulls.removed || nulls.attachments_next_link);

  // Null is refused where a default exists for a missing member: subject may be absent but not
  // null. A body array needs exactly its two parts, so three entries fail.
  const char* unreadable[] = {
      R"({"id":"n","subject":null})",    R"({"subject":"s"})",          R"({"id":5})",
      R"({"id":"n","categories":{}})",   R"({"id":"n","categories":[1]})", R"({"id":"n","isDeleted":null})",
      R"({"id":"n","body":["h","c","x"]})", R"({"id":"n","body":{"content":null}})", R"([])",
  };
  for (const char* text : unreadable) EXPECT_THROW(read_outlook_note(Json::parse(text)), json::ParseError) << text;

  // A two-entry array is read by position, as content type and then content.
  const auto arr = read_outlook_note(Json::parse(R"({"id":"n","body":["html","<p>x</p>"]})"));
  EXPECT_EQ(arr.body, (Body{"html", "<p>x</p>"}));
  const auto removed = read_outlook_note(Json::parse(R"({"id":"n","@removed":{"reason":"deleted"}})"));
  EXPECT_EQ(*removed.removed, Json::parse(R"({"reason":"deleted"})"));
}

TEST(OutlookNoteRecord, StoredTextKeepsOrderAndExtraMembers) {
  const auto note = read_outlook_note(Json::parse(
      R"({"zeta":1,"@odata.etag":"W/\"1\"","id":"n","subject":"S","categories":["a"],"attachments":[{"id":"a1"}],)"
      R"("attachments@odata.nextLink":"https://g/v1.0/me/notes/n/attachments?$skip=1","changeKey":"ck"})"));
  // The writer uses its own member order: zeta comes first in the input but last in the text.
  // Members the input lacked are written out as null, empty or false.
  const std::string text = write_outlook_note(note);
  EXPECT_EQ(text,
            R"({"id":"n","subject":"S","body":null,"changeKey":"ck","categories":["a"],"lastModifiedDateTime":"",)"
            R"("hasAttachments":false,"isDeleted":false,"@removed":null,"attachments":[{"id":"a1"}],)"
            R"("attachments@odata.nextLink":"https://g/v1.0/me/notes/n/attachments?$skip=1","@odata.etag":"W/\"1\"","zeta":1})");
  const auto back = read_outlook_note_text(text);
  EXPECT_EQ(write_outlook_note(back), text);
  EXPECT_TRUE(same_note_content(note, back));

  // A repeated known member is an error, while a repeated extra member keeps its last value, here
  // 2.
  EXPECT_THROW(read_outlook_note_text(R"({"id":"a","id":"b"})"), json::ParseError);
  EXPECT_EQ(read_outlook_note_text(R"({"id":"a","x":1,"x":2})").extra.at("x"), 2);
}

}  // namespace
}  // namespace quillora::cloud_office
