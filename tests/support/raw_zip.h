// A small raw ZIP writer of our own: stored entries, any method, flags,
// attributes, CRC or declared size the test wants, so hostile entries can be
// written as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace quillora::testing
