/*
 * Checks how an exported page is written into the publish queue as a folder with index.html and
 * meta.json. One test covers the folder name made from a title. The other runs the export command
 * with the data folder set to a temporary one, reads both files back, then calls
 * write_publish_bundle directly with the same title to see that each bundle gets its own folder.
 */
#include "export/publish_bundle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "bridge/app_state.h"
#include "support/scoped_env.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::exports {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Titles with nothing usable become "note". A slash, a colon and the full-width comma each turn
// into a space, spaces at the ends go, and the 50 letters of the last row are cut to 40.
TEST(PublishBundle, FolderStems) {
  const struct {
    const char* title;
    const char* stem;
  } cases[] = {
      {"", "note"},
      {"!!!", "note"},
      {"...", "note"},
      {"a/b:c", "a b c"},
      {"周报，总结", "周报 总结"},
      {"My. .", "My."},
      {"  spaced  ", "spaced"},
      {"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij", "abcdefghijabcdefghijabcdefghijabcdefghij"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_folder_stem(c.title), c.stem) << c.title;
}

TEST(PublishBundle, CommandWritesPageAndMetaIntoTheQueue) {
  testing::TempDir dir;
  // The queue's place is taken from this variable, so it must be set before the command runs.
  testing::ScopedEnv env("XDG_DATA_HOME", (dir / "xdg").string());
  bridge::AppState app{dir / "data", dir / "data" / "quillora.db"};
  testing::GateFlag gate;
  gate.install(app);

  const std::string html = "<html><body>页</body></html>\r\n";
  const fs::path first(testing::value_of(
      testing::invoke(app, "export_publish_bundle", {{"html", html}, {"title", "Week: 1"}, {"sourceNotePath", "/n/a.md"}}))
                           .get<std::string>());
  EXPECT_EQ(first.parent_path(), dir / "xdg" / "com.quillora.desktop" / "publish_queue");
  // The colon becomes a space beside the one already there, hence two spaces. A suffix follows the
  // dash.
  EXPECT_TRUE(first.filename().string().starts_with("Week  1-"));
  // read opens the file in binary mode, so the CR LF at the end is compared byte for byte.
  EXPECT_EQ(read(first / "index.html"), html);
  const std::string meta = read(first / "meta.json");
  const auto parsed = OrderedJson::parse(meta);
  EXPECT_EQ(meta.back(), '}');
  // These 17 characters fix the two-space indent and the first key.
  EXPECT_EQ(meta.substr(0, 17), "{\n  \"exportedAt\":");
  // OrderedJson keeps the keys in file order, so this compares the order as well as the names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"exportedAt", "sourceNotePath", "title"}));
  EXPECT_EQ(parsed["sourceNotePath"], "/n/a.md");
  EXPECT_EQ(parsed["title"], "Week: 1");

  // The same title again never reuses a folder.
  const fs::path second = write_publish_bundle(first.parent_path(), "x", "Week: 1", std::nullopt);
  EXPECT_NE(second, first);
  // A missing source path is written as an empty string, so the key is there either way.
  EXPECT_EQ(OrderedJson::parse(read(second / "meta.json"))["sourceNotePath"], "");
  fs::path third = write_publish_bundle(first.parent_path(), "x", "Week: 1", std::nullopt);
  EXPECT_NE(third, second);

  EXPECT_EQ(testing::error_of(testing::invoke(app, "export_publish_bundle", {{"title", "t"}})),
            "invalid args `html` for command `export_publish_bundle`: command export_publish_bundle missing required key html");
}

}  // namespace
}  // namespace quillora::exports
