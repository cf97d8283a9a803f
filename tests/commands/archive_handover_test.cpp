/*
 * Follows an archive on its way out of the library and back: prepare, save to a chosen path, stage
 * the saved file, import it, discard the staging. Tokens name task folders under the exports
 * folder, and each path outside the library comes with a grant issued for that path and purpose.
 * The second test covers refusals and checks that they leave nothing behind.
 */
#include "commands/archive_handover.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "access/grants.h"
#include "support/file_commands_fixture.h"
#include "support/scoped_env.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

// Reads in binary mode so that archives compare byte for byte; a file that can't be opened gives
// an empty string.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ArchiveHandoverTest : public testing::FileCommandsFixture {
 protected:
  // All members are set before the constructor body runs, so outside already has its path although
  // it is declared after env.
  ArchiveHandoverTest() : env("XDG_DATA_HOME", (base / "xdg").string()) { fs::create_directories(outside); }
  fs::path exports() const { return base / "xdg" / "com.quillora.desktop" / "quillora-exports"; }
  // Issues the grant from the fixture's own policy, in place of a user choosing the path.
  std::string grant_for(const fs::path& p, path_policy::GrantPurpose purpose) {
    return path_policy::issue_grant(*policy, p, purpose).grant;
  }
  testing::ScopedEnv env;
  fs::path outside = base / "outside";
};

TEST_F(ArchiveHandoverTest, SavedArchiveReturnsThroughStagingIntoTheLibrary) {
  write("a.md", "# A 笔记\n");
  write("Work/plan.md", "![](assets/plan-1/shot.png)\n");
  write("Work/assets/plan-1/shot.png", "png bytes");
  const Json exported = value_of(call("prepare_notes_archive", {{"root", notes.string()}}));
  const std::string token = exported["token"];

  const fs::path target = outside / "saved.zip";
  // Saving uses up the export: the token's folder is gone afterwards, so later steps work from the
  // saved file.
  const Json saved = value_of(call("save_notes_archive", {{"token", token},
                                                          {"targetPath", target.string()},
                                                          {"targetGrant", grant_for(target, path_policy::GrantPurpose::SaveTarget)}}));
  EXPECT_EQ(saved["path"], target.string());
  EXPECT_EQ(saved["bytes"], exported["bytes"]);
  EXPECT_EQ(fs::file_size(target), exported["bytes"].get<std::uint64_t>());
  EXPECT_FALSE(fs::exists(exports() / token)) << "the task folder goes once the archive is saved";

  // The same file now needs a grant for a picked file, because the earlier one was issued for a
  // save target.
  const Json staged = value_of(call("stage_notes_archive", {{"sourcePath", target.string()},
                                                            {"sourceGrant", grant_for(target, path_policy::GrantPurpose::PickedFile)}}));
  const std::string staging = staged["token"];
  // Staging copies the archive into a folder with its own token, under the fixed name import.zip.
  EXPECT_EQ(slurp(exports() / staging / "import.zip"), slurp(target));
  const Json summary = value_of(call("import_local_notes_archive", {{"root", notes.string()}, {"token", staging}}));
  // Just the two notes count as imported; the image is checked separately below.
  EXPECT_EQ(summary["imported"], 2);
  EXPECT_EQ(value_of(call("discard_notes_archive", {{"token", staging}})), nullptr);
  EXPECT_FALSE(fs::exists(exports() / staging));
  bool found = false;
  // The original shot.png still lies in the library, so the search accepts only a copy whose path
  // contains the import folder's prefix.
  for (const auto& e : fs::recursive_directory_iterator(notes))
    if (e.path().filename() == "shot.png" && e.path().string().find("导入-") != std::string::npos)
      found = slurp(e.path()) == "png bytes";
  EXPECT_TRUE(found) << "the attachment comes back byte for byte";
}

TEST_F(ArchiveHandoverTest, RefusesTokensThatAreNotTaskFoldersAndPicksThatAreNotZips) {
  const fs::path target = outside / "x.zip";
  // Covers a path that climbs upwards, an empty token and an upper-case UUID; the token used
  // further down is lower case.
  for (const std::string token : {"../../etc", "", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}) {
    EXPECT_EQ(error_of(call("discard_notes_archive", {{"token", token}})), kBadArchiveTask) << token;
    // The grant "g" was issued by nobody, yet the answer is the bad-task error, so the token is
    // judged before the grant.
    EXPECT_EQ(error_of(call("save_notes_archive", {{"token", token}, {"targetPath", target.string()}, {"targetGrant", "g"}})),
              kBadArchiveTask)
        << token;
  }
  // A well-formed token without an archive names no export either, and the grant stays unspent.
  const std::string grant = grant_for(target, path_policy::GrantPurpose::SaveTarget);
  EXPECT_EQ(error_of(call("save_notes_archive", {{"token", "0b7d6c3a-2f4e-4d1a-9c8b-7e6f5a4b3c2d"},
                                                 {"targetPath", target.string()}, {"targetGrant", grant}})),
            kBadArchiveTask);
  EXPECT_FALSE(fs::exists(target));

  // The grant is valid here, so the refusal comes from the file not being a zip.
  std::ofstream(outside / "notes.txt") << "text";
  EXPECT_EQ(error_of(call("stage_notes_archive",
                          {{"sourcePath", (outside / "notes.txt").string()},
                           {"sourceGrant", grant_for(outside / "notes.txt", path_policy::GrantPurpose::PickedFile)}})),
            kNotZip);
  std::error_code ec;
  // The exports folder may not exist at all; testing that first keeps is_empty from throwing on a
  // missing path.
  EXPECT_TRUE(!fs::exists(exports(), ec) || fs::is_empty(exports())) << "a refused pick stages nothing";
}

}  // namespace
}  // namespace quillora::commands
