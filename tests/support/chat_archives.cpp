/*
 * Builds transcript text for chat-import tests and points the app's import state at a staging
 * folder inside the fixture's temporary directory. Payloads carry a fresh grant for the chosen
 * file together with the root path.
 */
#include "support/chat_archives.h"

#include <array>
#include <fstream>

#include "access/grants.h"
#include "bridge/app_state.h"
#include "wechat/sessions.h"

namespace quillora::testing {
namespace fs = std::filesystem;

std::string chat_transcript(const std::vector<std::array<std::string, 3>>& messages) {
  std::string out;
  for (const auto& [sender, when, text] : messages) out += "·" + sender + "\n" + when + "\n" + text + "\n";
  return out;
}

ChatImportFixture::ChatImportFixture() : staging(dir_ / "staging") {
  app.wechat_imports->settings.staging_dir = staging;
  // archive_path() only joins names onto this folder, so it has to exist before a test writes
  // there.
  fs::create_directories(dir_ / "in");
}

Json ChatImportFixture::picked(const fs::path& file) {
  Json j;
  to_json(j, path_policy::grant_picked_file(*app.policy.load(), file));
  return j;
}

Json ChatImportFixture::prepare_args(const std::string& id, const fs::path& file) {
  return Json{{"id", id}, {"file", picked(file)}, {"expectedRoot", root_.string()}};
}

}  // namespace quillora::testing
