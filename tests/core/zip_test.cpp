#include "core/zip.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/chat_archives.h"
#include "support/temp_dir.h"

namespace quillora::zip {
namespace {

namespace fs = std::filesystem;

TEST(ZipCentralDirectory, ReadsTheRecordsAsStored) {
  testing::TempDir dir;
  const fs::path file = dir / "a.zip";
  testing::write_raw_zip(file, {{.name = "a.txt", .data = "abc"},
                                {.name = "\xC1\xC4.jpg", .data = "x", .method = 8, .utf8_flag = false,
                                 .version_made_by = 0x0314, .external_attributes = 0x81A4u << 16}});
  const CentralDirectory dir_records = read_central_directory(file, 1 << 20, 10, "too many");
  ASSERT_EQ(dir_records.entries.size(), 2u);
  const auto& second = dir_records.entries[1];
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(second.method, 8);
  EXPECT_EQ(second.host_system(), kHostUnix);
  EXPECT_EQ(second.uncompressed_size, 1u);
  EXPECT_FALSE(second.utf8_flag);
  EXPECT_EQ(decode_entry_name(second), "聊.jpg");
  EXPECT_EQ(decode_entry_name(dir_records.entries[0]), "a.txt");
  CentralEntry bad_utf8;
  bad_utf8.raw_name = "\xC1\xC4";
  bad_utf8.utf8_flag = true;
  EXPECT_EQ(decode_entry_name(bad_utf8), std::nullopt);

  auto error = [&](std::uint64_t max_bytes, std::uint64_t max_entries) {
    try {
      read_central_directory(file, max_bytes, max_entries, "too many");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error(1 << 20, 1), "too many");
  EXPECT_EQ(error(10, 10), "archive too large");
  std::ofstream(file, std::ios::trunc) << std::string(100, 'x');
  EXPECT_EQ(error(1 << 20, 10), "no end of central directory record");
}

TEST(ZipReader, StreamsEntriesUnderItsCaps) {
  testing::TempDir dir;
  const fs::path file = dir / "b.zip";
  testing::write_raw_zip(file, {{.name = "one", .data = "12345"}, {.name = "two", .data = "678"}});
  Reader reader(file, {.max_entries = 1});
  ASSERT_NE(reader.next(), nullptr);
  std::string got;
  EXPECT_FALSE(reader.read(3, [&](std::string_view part) { got += part; })) << "past the entry cap";
  EXPECT_TRUE(got.empty());
  try {
    reader.next();
    ADD_FAILURE() << "a second entry passes max_entries";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), Texts{}.too_many_entries);
  }
}

}  // namespace
}  // namespace quillora::zip
