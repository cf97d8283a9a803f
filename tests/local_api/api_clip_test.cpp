// Checking and saving clips of the local API, on a real notes folder and
// database.
#include "local_api/api_clip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "handover/cli_database.h"
#include "clip/settings.h"
#include "core/error.h"
#include "support/cli_env.h"

namespace quillora::local_api {

using handover::open_cli_database;
namespace {

namespace fs = std::filesystem;
using clip::ApiClipRequest;
using clip::CaptureKind;
using testing::CliEnv;

// Valid as it stands, so that a case which changes one field shows the rule for that field.
ApiClipRequest article(std::string markdown = "# Title\n\nSome body text.") {
  ApiClipRequest r;
  r.url = "https://example.org/post";
  r.capture.kind = CaptureKind::Article;
  r.capture.markdown = std::move(markdown);
  return r;
}

// Folds the result into one string, so that accepted and refused requests fit the same table.
std::string refusal(const ApiClipRequest& r) {
  const auto v = validate_clip_request(r);
  return v ? "ok" : v.error();
}

// Folder cases show that a path is split at both kinds of slash and its parts trimmed before they
// are judged, so `a/ .. /b` is refused. Reserved names are refused at any depth and compared with
// case, which lets `Assets` pass, and `..b` is an ordinary name.
TEST(ApiClip, ValidationMessagesTable) {
  using Edit = std::function<void(ApiClipRequest&)>;
  const struct {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"blank url", [](auto& r) { r.url = "  "; }, "invalid webpage URL"},
      {"no scheme", [](auto& r) { r.url = "example.org"; }, "invalid webpage URL"},
      {"8193 chars", [](auto& r) { r.url = "https://e.org/" + std::string(8179, 'a'); }, "invalid webpage URL"},
      {"8192 chars", [](auto& r) { r.url = "https://e.org/" + std::string(8178, 'a'); }, "ok"},
      {"ftp", [](auto& r) { r.url = "ftp://e.org/x"; }, "only HTTP or HTTPS pages can be clipped"},
      {"upper scheme", [](auto& r) { r.url = " HTTP://e.org/x\n"; }, "ok"},
      {"21 tags", [](auto& r) { r.tags.assign(21, ""); }, "too many tags"},
      {"20 tags", [](auto& r) { r.tags.assign(20, "t"); }, "ok"},
      {"51 chars", [](auto& r) { r.tags = {std::string(51, 'x')}; }, "invalid tag"},
      {"50 CJK", [](auto& r) {
         r.tags.clear();
         std::string t;
         // Fifty signs are 150 bytes in UTF-8, so the limit on tags counts characters.
         for (int i = 0; i < 50; ++i) t += "字";
         r.tags.push_back(t);
       }, "ok"},
      {"tag line break", [](auto& r) { r.tags = {"a\nb"}; }, "invalid tag"},
      {"dotdot", [](auto& r) { r.folder = "a/ .. /b"; }, "invalid destination folder"},
      {"dotdot backslash", [](auto& r) { r.folder = "..\\x"; }, "invalid destination folder"},
      {"501 chars", [](auto& r) { r.folder = std::string(501, 'f'); }, "invalid destination folder"},
      {"folder CR", [](auto& r) { r.folder = "a\rb"; }, "invalid destination folder"},
      {"trash", [](auto& r) { r.folder = "x/.trash"; }, "invalid destination folder"},
      {"assets", [](auto& r) { r.folder = "assets/x"; }, "invalid destination folder"},
      {"sync folder", [](auto& r) { r.folder = "_quillora_sync_v4"; }, "invalid destination folder"},
      {"backup", [](auto& r) { r.folder = " .quillora-sync-backup /y"; }, "invalid destination folder"},
      {"Assets", [](auto& r) { r.folder = "Assets"; }, "ok"},
      {"a/..b", [](auto& r) { r.folder = "a/..b"; }, "ok"},
      {"article with text", [](auto& r) { r.capture.text = "t"; }, "article capture cannot contain selection text"},
      {"article no markdown", [](auto& r) { r.capture.markdown.reset(); }, "article capture is missing markdown"},
      {"one char", [](auto& r) { r.capture.markdown = " a "; },
       "clip content must contain between 2 and 240000 characters"},
      {"selection with markdown", [](auto& r) {
         // The markdown from article() is still set, and that is what this case trips over.
         r.capture.kind = CaptureKind::Selection;
         r.capture.text = "tt";
       }, "selection capture cannot contain article markdown"},
      {"selection no text", [](auto& r) {
         r.capture.kind = CaptureKind::Selection;
         // Without this reset the leftover markdown would break a rule of its own and could hide
         // the missing text.
         r.capture.markdown.reset();
       }, "selection capture is missing text"},
      {"selection too long", [](auto& r) {
         r.capture.kind = CaptureKind::Selection;
         r.capture.markdown.reset();
         r.capture.text = std::string(240001, 'x');
       }, "clip content must contain between 2 and 240000 characters"},
      {"url with empty markdown", [](auto& r) {
         r.capture.kind = CaptureKind::Url;
         // Being present is enough for a refusal here, even with no characters in it.
         r.capture.markdown = "";
       }, "URL capture cannot contain page content"},
  };
  for (const auto& c : cases) {
    // A fresh request for each case keeps one edit from leaking into the next.
    ApiClipRequest r = article();
    c.edit(r);
    EXPECT_EQ(refusal(r), c.want) << c.name;
  }
}

TEST(ApiClip, ValidationNormalises) {
  ApiClipRequest r = article("  ab  ");
  r.url = " https://example.org/x \n";
  // A title that is too long is cut to 200 characters, not refused.
  r.title = std::string(250, 't');
  // Trimming comes before the leading `#` signs are removed and is not repeated, so `# a` keeps
  // its inner space and becomes ` a`. Tags with nothing left are dropped.
  r.tags = {" #work", "##a", "# a", " ", "#"};
  r.folder = " a\\b ";
  const auto v = validate_clip_request(r);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->url, "https://example.org/x");
  EXPECT_EQ(v->title, std::string(200, 't'));
  EXPECT_EQ(v->tags, (std::vector<std::string>{"work", "a", " a"}));
  EXPECT_EQ(v->folder, "a/b");
  // The content keeps its outer spaces; trimming served to measure it and did not change it.
  EXPECT_EQ(v->capture.markdown, "  ab  ");
  // A blank title or folder becomes an absent one, so later code has one case to handle and not
  // two.
  r.title = "   ";
  r.folder = "  ";
  EXPECT_FALSE(validate_clip_request(r)->title);
  EXPECT_FALSE(validate_clip_request(r)->folder);
}

TEST(ApiClip, SavedClipIsIndexedWithMetadataAndQueuedForRefresh) {
  CliEnv env;
  ApiClipRequest r = *validate_clip_request(article());
  // Title and tags are set after validation, so the save gets them exactly as written here.
  r.title = "保存的剪藏";
  r.tags = {"web"};
  const Json answer = save_api_clip(env.notes(), r, clip::default_settings());
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  // Pins the set of keys and their order, so a new field in the answer has to be added here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"clipped_at", "file_path", "folder", "id", "source_url", "title",
                                            "word_count"}));
  // The request names no folder, so the clip goes to the default one.
  EXPECT_EQ(answer["folder"], "网页采集");
  EXPECT_EQ(answer["source_url"], "https://example.org/post");
  EXPECT_EQ(answer["title"], "保存的剪藏");
  const fs::path file = answer["file_path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), env.notes() / "网页采集");
  EXPECT_NE(env.read(file).find("Some body text."), std::string::npos);

  // A connection of its own shows that the row can be seen from outside the save.
  auto conn = open_cli_database();
  SQLite::Statement stmt(conn->sqlite(), "SELECT json_extract(metadata, '$.web_clip.source_url') FROM notes WHERE id = ?1");
  stmt.bind(1, answer["id"].get<std::string>());
  // Must hold before the column is read, since without a row there is nothing to read.
  ASSERT_TRUE(stmt.executeStep());
  EXPECT_EQ(stmt.getColumn(0).getString(), "https://example.org/post");
  const std::string queue = env.read(env.data() / "pending-actions.jsonl");
  // One action is one JSON object on one line, ended by a line break. The path goes through the
  // JSON writer so that it is escaped as in the queue.
  EXPECT_EQ(queue, "{\"action\":\"refresh\",\"path\":" + Json(file.string()).dump() +
                       ",\"title\":\"保存的剪藏\",\"query\":null,\"content\":null}\n");
}

TEST(ApiClip, FailuresAfterTheWriteKeepTheNoteAndTheQueueNeverFails) {
  CliEnv env;
  const ApiClipRequest r = *validate_clip_request(article());
  // A queue that cannot be written does not fail the save.
  fs::create_directories(env.data() / "pending-actions.jsonl");
  // A folder now has the queue file's name, so the queue cannot be opened for writing; the answer
  // must still name a saved note.
  const Json answer = save_api_clip(env.notes(), r, clip::default_settings());
  EXPECT_TRUE(fs::exists(answer["file_path"].get<std::string>()));
  // Clears the first obstacle, which leaves the database as the one cause of the next failure.
  fs::remove(env.data() / "pending-actions.jsonl");

  // A database that cannot be opened fails the save; the note file stays.
  fs::remove(env.data() / "quillora.db");
  // The database file had to go first, as a folder cannot be made under a name already taken.
  fs::create_directories(env.data() / "quillora.db");
  std::string message;
  try {
    save_api_clip(env.notes(), r, clip::default_settings());
  } catch (const Error& e) {
    message = e.what();
  }
  EXPECT_FALSE(message.empty());
  std::size_t notes = 0;
  for (const auto& e : fs::directory_iterator(env.notes() / "网页采集")) notes += e.path().extension() == ".md";
  // One note from each save. Both had the same content, so this also shows that the second did not
  // overwrite the first.
  EXPECT_EQ(notes, 2u);
}

TEST(ApiClip, UnwritableNotesFolderGivesTheClipRoutinesText) {
  CliEnv env;
  // A notes "folder" that is a file cannot take a clip folder, for any user.
  const fs::path blocked = env.root() / "blocked";
  // The stream is a temporary and closes here, so the file exists before the save runs.
  std::ofstream(blocked) << "x";
  std::string message;
  try {
    save_api_clip(blocked, *validate_clip_request(article()), clip::default_settings());
  } catch (const Error& e) {
    message = e.what();
  }
  EXPECT_FALSE(message.empty());
  // The refresh is queued for a saved note, so a save that fails this early leaves no queue file.
  EXPECT_FALSE(fs::exists(env.data() / "pending-actions.jsonl"));
}

TEST(ApiClip, InvalidTagTest) {
  EXPECT_FALSE(has_invalid_tag({}));
  EXPECT_FALSE(has_invalid_tag({std::string(50, 'a')}));
  // One bad tag is enough to make the whole list invalid.
  EXPECT_TRUE(has_invalid_tag({"ok", std::string(51, 'a')}));
  EXPECT_TRUE(has_invalid_tag({"a\rb"}));
}

}  // namespace
}  // namespace quillora::local_api
