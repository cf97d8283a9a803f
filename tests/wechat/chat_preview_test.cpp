/*
 * Checks three parts of the chat import preview: turning a chat name into a usable folder and file
 * name, reducing a parsed archive to preview fields and JSON, and finding a note that already
 * holds an archive with the same digest. The first two work on hand-made values, the last on a
 * library with database rows and files.
 */
#include "wechat/chat_preview.h"

#include <gtest/gtest.h>

#include "support/library_fixture.h"

namespace quillora::wechat {
namespace {

TEST(ChatName, IsMadeSafeForFoldersAndFiles) {
  // Reserved device names are matched without the part after the dot and regardless of case; COM0
  // is not one. Trimming also follows the cut to 60: 59 x and a space remain of "x… y", and the
  // space goes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "未命名会话"},
      {"...", "未命名会话"},
      {"", "未命名会话"},
      {"con.backup", "_con.backup"},
      {"assets", "_assets"},
      {"Lpt9", "_Lpt9"},
      {"COM0", "COM0"},
      {"  .家人. ", "家人"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there", "tab_here"},
      {std::string(59, 'x') + " y", std::string(59, 'x')},
      {std::string(70, 'z'), std::string(60, 'z')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_chat_name(in), out) << in;
}

TEST(ChatPreview, SummarizesTheArchive) {
  ParsedChatArchive archive;
  // Out of time order on purpose: start and month come from B, end from C.
  archive.messages = {{"A", "2024-03-05 09:07", "x"}, {"B", "2024-02-01 10:00", "y"}, {"C", "2024-04-01 00:00", ""}};
  // One character over the preview's limit of 20,000.
  archive.text = std::string(20'001, 'a');
  archive.attachments = {{"p.jpg", "media-1.jpg", std::string(64, '0'), 3}};
  archive.warnings = {"w"};
  const auto p = summarize_chat_preview("id", "chat.zip", archive, std::nullopt);
  EXPECT_EQ(p.chat_name, "chat");
  EXPECT_EQ(p.start, "2024-02-01 10:00");
  EXPECT_EQ(p.end, "2024-04-01 00:00");
  EXPECT_EQ(p.month, "2024-02");
  EXPECT_EQ(p.message_count, 3u);
  EXPECT_EQ(p.attachment_count, 1u);
  EXPECT_EQ(p.text.size(), 20'000u);
  const std::string json = Json(preview_json(p)).dump();
  EXPECT_TRUE(json.starts_with(R"({"id":"id","sourceName":"chat.zip","chatName":"chat","month":"2024-02")")) << json;
  EXPECT_TRUE(json.ends_with(R"("warnings":["w"],"duplicate":null})")) << json;

  const auto empty = summarize_chat_preview("id", "", ParsedChatArchive{}, std::nullopt);
  EXPECT_EQ(empty.chat_name, "未命名会话");
  EXPECT_FALSE(empty.start);
  EXPECT_FALSE(empty.end);
  EXPECT_EQ(empty.month.size(), 7u);
}

class ChatDuplicates : public testing::LibraryFixture {};

TEST_F(ChatDuplicates, FindsOnlyLiveNotesInsideTheLibrary) {
  const std::string digest(64, 'a');
  const std::string link = "<div data-src=\"assets/x/original-" + digest + ".zip\"></div>";
  EXPECT_FALSE(find_chat_import_duplicates(conn(), root(), digest));
  const std::string trashed = save("trashed.md", link);
  conn().execute_batch("UPDATE notes SET is_trashed=1 WHERE id='" + trashed + "'");
  const std::string gone = save("gone.md", link);
  // The row stays while the file is gone; the trashed note is the reverse, a file whose row is
  // marked.
  std::filesystem::remove(at("gone.md"));
  EXPECT_FALSE(find_chat_import_duplicates(conn(), root(), digest));
  const std::string live = save("live.md", link);
  const auto found = find_chat_import_duplicates(conn(), root(), digest);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, live);
  // Same row and digest, but live.md does not exist under this root.
  EXPECT_FALSE(find_chat_import_duplicates(conn(), root() / "elsewhere", digest));
  (void)gone;
}

}  // namespace
}  // namespace quillora::wechat
