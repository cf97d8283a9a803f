// Chat archives made in the test (written with support/raw_zip), and a
// fixture for the chat-import commands: a DbCommandsFixture whose
// chat-import state stages into a private folder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/db_commands_fixture.h"
#include "support/raw_zip.h"

namespace quillora::testing {

// "·<sender>\n<date> <time>\n<text>\n" for each (sender, "2024年3月5日 09:07", text).
std::string chat_transcript(const std::vector<std::array<std::string, 3>>& messages);

class ChatImportFixture : public DbCommandsFixture {
 protected:
  ChatImportFixture();

  // A picked-file grant for an existing file, as the page would pass it.
  Json picked(const std::filesystem::path& file);
  // prepare_wechat_chat_import's payload for `file`.
  Json prepare_args(const std::string& id, const std::filesystem::path& file);
  std::filesystem::path archive_path(const std::string& name) const { return dir_ / "in" / name; }

  std::filesystem::path staging;
};

}  // namespace quillora::testing
