// The program's own names as each user of the rule sees them: the library
// scan, the index and sync watchers, the sync path rule and the folder
// listings. One table, so that a user that spells a name its own way shows.
#include "library/own_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ai/links/note_scan.h"
#include "commands/file_commands_listing.h"
#include "index/index_watcher.h"
#include "index/library_walk.h"
#include "library/library_metadata.h"
#include "support/file_commands_fixture.h"
#include "sync/engine/sync_paths.h"
#include "sync/watcher.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::value_of;

const std::string kSidecar = "_quillora_tags_" + std::string(64, 'a') + ".json";

TEST(OwnNames, EachUserSkipsTheNamesOfItsKindsSpelledAsTheProgramSpellsThem) {
  // The folder or file name, put at /r/Sub/<name>/x.md (a folder) or
  // /r/Sub/<name> (a file).
  const struct {
    std::string name;
    bool folder;
    bool scan, watcher, sync_watcher, sync, listing;
  } cases[] = {
      {".trash", true, true, true, false, true, true},
      {"assets", true, true, true, true, false, true},
      {"_quillora_library", true, false, false, true, false, true},
      {"_quillora_sync_v4", true, false, false, true, false, true},  // a protocol folder only at the top
      {".quillora-sync-backup", true, false, false, false, true, true},
      // Another letter case is the user's own folder, for every user.
      {".TRASH", true, false, false, true, false, false},
      {".Trash", true, false, false, true, false, false},
      {"Assets", true, false, false, true, false, false},
      {".QUILLORA-SYNC-BACKUP", true, false, false, true, false, false},
      {"_QUILLORA_LIBRARY", true, false, false, true, false, false},
      {".trashcan", true, false, false, true, false, false},
      // Files.
      {"x.md.quillora-tmp", false, false, true, true, true, false},
      {"x.md.quillora-bak", false, false, true, true, true, false},
      {"x.md.quillora-download", false, false, false, false, true, false},
      {"_quillora_manifest (2).json", false, false, false, true, true, false},
      {kSidecar, false, false, false, true, false, false},
      {"_quillora_folder.json", false, false, false, true, false, false},
  };
  for (const auto& c : cases) {
    const std::string rel = "Sub/" + c.name + (c.folder ? "/x.md" : "");
    const std::string full = "/r/" + rel;
    SCOPED_TRACE(rel);
    EXPECT_EQ(index::component_rejected(full, index::WalkFilter::trash_and_assets), c.scan);
    EXPECT_EQ(!index::is_watched_note_path(full), c.watcher);
    EXPECT_EQ(sync::watcher::is_relevant_change({platform::fs_watch::EventKind::kModify, {full}}), c.sync_watcher);
    EXPECT_EQ(sync::engine::is_internal_sync_path(rel), c.sync);
    EXPECT_EQ(is_internal_entry("/r/Sub/" + c.name), c.listing && c.folder);
  }
  // The link scan hides every name that begins with "."; of the rest, only
  // the resource folder as the program spells it.
  EXPECT_FALSE(ai::links::is_visible_note_path("Sub/assets/x.md"));
  EXPECT_TRUE(ai::links::is_visible_note_path("Sub/Assets/x.md"));
  EXPECT_TRUE(ai::links::is_visible_note_path("Sub/ASSETS/x.md"));
}

TEST(OwnNames, TagSidecarNamesAreExactlyEightyFourBytes) {
  const struct {
    std::string name;
    bool sidecar;
  } cases[] = {
      {kSidecar, true},
      {"_quillora_tags_" + std::string(64, 'F') + ".json", true},
      {"_quillora_tags_" + std::string(63, 'a') + ".json", false},
      {"_quillora_tags_" + std::string(63, 'a') + "g.json", false},
      {"_quillora_tags_" + std::string(64, 'a') + ".JSON", false},
      {"_Quillora_tags_" + std::string(64, 'a') + ".json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(own_names::classify(c.name) == own_names::Kind::tag_sidecar, c.sidecar) << c.name;
    EXPECT_EQ(library_metadata::is_sidecar_name(c.name), c.sidecar) << c.name;
  }
}

struct OwnFilesInListings : testing::FileCommandsFixture {};

// The window's folder tree and note list show the user's notes and folders,
// never the program's files beside them.
TEST_F(OwnFilesInListings, TagFilesAndMarkersAreNotListed) {
  call("write_note", {{"filePath", path_of("Work/plan.md")}, {"content", "# Plan\n"}});
  write("Work/" + kSidecar, "{}");
  write("Work/_quillora_folder.json", "{\"version\":1}");
  write("_quillora_library/tags/u.json", "{}");
  write("_quillora_library/tags/u.md", "not a note");
  // All that is left of a folder whose note went to the trash on another
  // device: its tag sidecar came back before the deletion did.
  write("Gone/.trash/e/old.md", "old");
  write("Gone/" + kSidecar, "{}");
  write("Kept/.trash/e/old.md", "old");
  write("Kept/notes.txt", "the user's file");

  std::vector<std::string> listed;
  for (const auto& item : value_of(call("list_notes_fast", {{"dirPath", notes.string()}})))
    listed.push_back(item["file_path"]);
  for (const auto& item : value_of(call("list_notes", {{"dirPath", notes.string()}})))
    listed.push_back(item["file_path"]);
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  EXPECT_EQ(listed, std::vector<std::string>{path_of("Work/plan.md")});
  EXPECT_EQ(value_of(call("list_subdirs", {{"dirPath", notes.string()}})), Json({"Kept", "Work"}));
}

}  // namespace
}  // namespace quillora::commands
