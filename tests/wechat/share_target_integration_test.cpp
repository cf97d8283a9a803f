// The real share-target program publishing into a temporary state folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/process.h"
#include "support/chat_archives.h"
#include "support/temp_dir.h"
#include "wechat/share_inbox.h"

namespace quillora::wechat {
namespace {

namespace fs = std::filesystem;

// Throws when the variable is missing, because building a path from the null pointer would be
// undefined behaviour.
fs::path share_target() {
  const char* dir = std::getenv("QUILLORA_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("QUILLORA_BINARY_DIR is not set");
  return fs::path(dir) / "bin" / "share-target" / "QuilloraShareTarget";
}

// Runs the program with its path as argv[0] and with state and data folders inside the test's
// temporary folder, so nothing reaches the user's own. PATH names a folder this test does not
// create. Both a timeout after 30 seconds and an end without an exit code give -1, which matches
// neither 0 nor 1.
int run(const testing::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), share_target().string());
  auto child = platform::process::spawn(
      {.argv = args,
       .extra_env = {{"XDG_STATE_HOME", (dir / "state").string()}, {"XDG_DATA_HOME", (dir / "data").string()},
                     {"PATH", (dir / "no-bin").string()}}});
  const auto status = child.wait_for(std::chrono::seconds(30));
  return status && status->code ? *status->code : -1;
}

TEST(ShareTargetProgram, PublishesOneBatchOrNothing) {
  testing::TempDir dir;
  testing::write_raw_zip(dir / "聊天.zip", {{.name = "a.jpg", .data = "1"}});
  std::ofstream(dir / "fake.zip") << "no zip inside";
  const fs::path inbox = dir / "state" / "Quillora" / "ShareInbox" / "v1";

  // The good archive comes first, yet the bad one after it must keep the whole call from
  // publishing.
  EXPECT_EQ(run(dir, {(dir / "聊天.zip").string(), (dir / "fake.zip").string()}), 1);
  EXPECT_TRUE(!fs::exists(inbox / "ready") || fs::is_empty(inbox / "ready"));

  EXPECT_EQ(run(dir, {(dir / "聊天.zip").string()}), 0);
  const OrderedJson listing = list_share_inbox(inbox);
  ASSERT_EQ(listing["items"].size(), 1u);
  EXPECT_EQ(listing["items"][0]["displayName"], "聊天.zip");
  EXPECT_TRUE(listing["errors"].empty());

  // The order matters: the check fails until --register has run in the same data and state
  // folders.
  EXPECT_EQ(run(dir, {"--registration-check"}), 1);
  EXPECT_EQ(run(dir, {"--register"}), 0);
  EXPECT_EQ(run(dir, {"--registration-check"}), 0);
  EXPECT_TRUE(fs::exists(dir / "data" / "applications" / "quillora-share-target.desktop"));
  EXPECT_TRUE(fs::exists(inbox.parent_path() / "registration.json"));
}

}  // namespace
}  // namespace quillora::wechat
