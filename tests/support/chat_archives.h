// Chat archives made in the test: a small raw ZIP writer of our own (stored
// entries, any method, flags, attributes, CRC or declared size the test
// wants, so hostile entries can be written as they are), and a fixture for
// the chat-import commands: a DbCommandsFixture whose chat-import state
// stages into a private folder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/db_commands_fixture.h"

namespace quillora::testing {

struct RawZipEntry {
  std::string name{};
  std::string data{};
  std::uint16_t method = 0;  // written as given; the data is stored as it is
  bool utf8_flag = true;
  std::uint16_t extra_flags = 0;
  std::uint16_t version_made_by = 20;  // MS-DOS
  std::uint32_t external_attributes = 0;
  std::optional<std::uint32_t> crc{};             // default: the data's CRC
  std::optional<std::uint64_t> declared_size{};   // default: the data's size
};

std::uint32_t crc32_of(std::string_view data);
std::string raw_zip(const std::vector<RawZipEntry>& entries);
void write_raw_zip(const std::filesystem::path& file, const std::vector<RawZipEntry>& entries);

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
