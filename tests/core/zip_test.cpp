#include "core/zip.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <tuple>
#include <variant>

#include "support/raw_zip.h"
#include "core/zip_writer.h"
#include "platform/file_sink.h"
#include "support/temp_dir.h"
#include "platform/file_read.h"

namespace quillora::zip {
namespace {

namespace fs = std::filesystem;

TEST(ZipCentralDirectory, ReadsTheRecordsAsStored) {
  testing::TempDir dir;
  const fs::path file = dir / "a.zip";
  testing::write_raw_zip(file, {{.name = "a.txt", .data = "abc"},
                                {.name = "\xC1\xC4.jpg", .data = "x", .method = 8, .utf8_flag = false,
                                 .version_made_by = 0x0314, .external_attributes = 0x81A4u << 16}});
  const CentralDirectory dir_records = Archive(platform::zip_file_source(file)).read_directory(1 << 20, 10, "too many");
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
      Archive(platform::zip_file_source(file)).read_directory(max_bytes, max_entries, "too many");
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

TEST(ZipCentralDirectory, NamesAreDecodedByTheFlagAndTheArchiveAsAWhole) {
  const std::string gbk_picture = "\xCD\xBC\xC6\xAC.jpg";         // "图片.jpg" in GBK, valid UTF-8 by chance
  const std::string gbk_chat = "\xC1\xC4\xCC\xEC.txt";            // "聊天.txt" in GBK, no UTF-8
  const std::string utf8_picture = "\xE5\x9B\xBE\xE7\x89\x87.jpg";  // "图片.jpg" in UTF-8
  const auto names = [](std::vector<std::pair<std::string, bool>> entries) {
    CentralDirectory dir;
    for (auto& [raw, flag] : entries) dir.entries.push_back({.index = dir.entries.size(), .raw_name = raw, .utf8_flag = flag});
    std::vector<std::string> out;
    for (const auto& name : decode_entry_names(dir)) out.push_back(name.value_or("<unreadable>"));
    return out;
  };
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, bool>> entries;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"GBK beside GBK that is no UTF-8", {{gbk_chat, false}, {gbk_picture, false}}, {"聊天.txt", "图片.jpg"}},
      {"GBK alone that reads as UTF-8", {{"a.txt", false}, {gbk_picture, false}}, {"a.txt", "图片.jpg"}},
      {"unflagged UTF-8 with CJK", {{utf8_picture, false}, {gbk_picture, false}}, {"图片.jpg", "ͼƬ.jpg"}},
      {"a flagged entry marks a UTF-8 writer", {{"a.txt", true}, {gbk_picture, false}}, {"a.txt", "ͼƬ.jpg"}},
      {"the flag decides its own entry", {{gbk_picture, true}, {gbk_chat, false}}, {"ͼƬ.jpg", "聊天.txt"}},
      {"flagged but no UTF-8", {{gbk_chat, true}}, {"<unreadable>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(names(c.entries), c.expected);
  }
}

struct Failure {
  ReadFailure kind;
  std::string text;
  bool operator==(const Failure&) const = default;
};

// The bytes of the only entry, or how reading it failed.
std::variant<std::string, Failure> read_only_entry(const Archive& archive) {
  try {
    const CentralDirectory d = archive.read_directory(1 << 20, 10, "too many");
    std::string bytes;
    archive.copy_entry(d.entries.at(0), [&](std::string_view part) { bytes += part; });
    return bytes;
  } catch (const ReadError& e) {
    return Failure{e.kind(), e.what()};
  }
}

// The same from the file and from its bytes in memory, which must agree.
std::variant<std::string, Failure> read_only_entry(const fs::path& file) {
  try {
    const auto from_file = read_only_entry(Archive(platform::zip_file_source(file)));
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(read_only_entry(Archive::of_bytes(bytes)), from_file) << "in memory";
    return from_file;
  } catch (const ReadError& e) {
    return Failure{e.kind(), e.what()};
  }
}

TEST(ZipArchive, EntryDataIsCheckedAgainstItsCentralRecord) {
  testing::TempDir dir;
  const fs::path file = dir / "c.zip";
  using Result = std::variant<std::string, Failure>;
  struct Case {
    const char* label;
    testing::RawZipEntry entry;
    Result expected;
  };
  const Case cases[] = {
      {"stored", {.name = "a", .data = "hello"}, std::string("hello")},
      {"wrong CRC", {.name = "a", .data = "hello", .crc = 7}, Failure{ReadFailure::data, "invalid checksum"}},
      {"declared shorter", {.name = "a", .data = "hello", .declared_size = 4}, Failure{ReadFailure::size, std::string(kDataLonger)}},
      {"declared longer", {.name = "a", .data = "hello", .declared_size = 6}, Failure{ReadFailure::size, std::string(kDataShorter)}},
      {"encrypted", {.name = "a", .data = "x", .extra_flags = 1}, Failure{ReadFailure::entry, std::string(kEntryEncrypted)}},
      {"PPMd", {.name = "a", .data = "x", .method = 98}, Failure{ReadFailure::entry, std::string(kEntryMethod)}},
      {"bad bzip2", {.name = "a", .data = "x", .method = 12}, Failure{ReadFailure::data, "invalid bzip2 data"}},
  };
  for (const Case& c : cases) {
    testing::write_raw_zip(file, {c.entry});
    EXPECT_EQ(read_only_entry(file), c.expected) << c.label;
  }

  // Deflate, as our own writer makes it.
  {
    zip_writer::ZipWriter w(platform::zip_file_sink(file),
                            std::chrono::system_clock::now(), zip_writer::Method::Deflate);
    w.begin_entry("d.txt");
    w.write(std::string(100000, 'z') + "end");
    w.finish();
  }
  EXPECT_EQ(read_only_entry(file), Result(std::string(100000, 'z') + "end"));

  EXPECT_EQ(read_only_entry(dir / "missing.zip"),
            Result(Failure{ReadFailure::file, std::error_code(ENOENT, std::generic_category()).message()}));
  try {
    (void)platform::zip_file_source(dir / "missing.zip");
  } catch (const ReadError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}

TEST(ZipArchive, TheDirectoryEndsWhereTheEndRecordBegins) {
  testing::TempDir dir;
  const fs::path file = dir / "d.zip";
  std::string bytes = testing::raw_zip({{.name = "a", .data = "x"}});
  const std::size_t end = bytes.rfind(std::string("PK\5\6", 4));
  ASSERT_NE(end, std::string::npos);
  ++bytes[end + 12];  // the directory's size now covers the end record's first byte
  std::ofstream(file, std::ios::binary) << bytes;
  EXPECT_EQ(read_only_entry(file), (std::variant<std::string, Failure>(
                                       Failure{ReadFailure::directory, "central directory outside the archive"})));
}

// The other methods the archivers of the world use, each as they store it.
TEST(ZipArchive, ReadsBzip2LzmaXzAndZstdEntries) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "第 " + std::to_string(i) + " 行: notes, Notizen, заметки, [[别名|alias]]\n";
  const auto bytes_of = [](const std::vector<std::uint8_t>& v, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(v.data()), n);
  };
  std::vector<std::uint8_t> buffer(text.size() + 4096);
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());

  unsigned bz_size = static_cast<unsigned>(buffer.size());
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(buffer.data()), &bz_size, const_cast<char*>(text.data()),
                                     static_cast<unsigned>(text.size()), 9, 0, 0),
            BZ_OK);
  const std::string bzip2 = bytes_of(buffer, bz_size);

  std::size_t xz_size = 0;
  ASSERT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in, text.size(), buffer.data(), &xz_size, buffer.size()),
            LZMA_OK);
  const std::string xz = bytes_of(buffer, xz_size);

  const std::size_t zstd_size = ZSTD_compress(buffer.data(), buffer.size(), text.data(), text.size(), 3);
  ASSERT_FALSE(ZSTD_isError(zstd_size));
  const std::string zstd = bytes_of(buffer, zstd_size);

  // LZMA: version, the size of the properties, the properties, then the
  // raw stream, which liblzma ends with a marker (flag bit 1).
  lzma_options_lzma options{};
  ASSERT_FALSE(lzma_lzma_preset(&options, 6));
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint32_t props_size = 0;
  ASSERT_EQ(lzma_properties_size(&props_size, filters), LZMA_OK);
  std::vector<std::uint8_t> props(props_size);
  ASSERT_EQ(lzma_properties_encode(filters, props.data()), LZMA_OK);
  std::size_t raw_size = 0;
  ASSERT_EQ(lzma_raw_buffer_encode(filters, nullptr, in, text.size(), buffer.data(), &raw_size, buffer.size()), LZMA_OK);
  const std::string lzma = std::string("\x09\x14", 2) + static_cast<char>(props_size) + '\0' + bytes_of(props, props_size) +
                           bytes_of(buffer, raw_size);

  testing::TempDir dir;
  const fs::path file = dir / "m.zip";
  const std::tuple<const char*, std::uint16_t, std::uint16_t, std::string> cases[] = {
      {"bzip2", 12, 0, bzip2}, {"LZMA", 14, 2, lzma}, {"zstd", 93, 0, zstd}, {"xz", 95, 0, xz}};
  for (const auto& [label, method, flags, data] : cases) {
    ASSERT_LT(data.size(), text.size() / 4) << label;
    testing::write_raw_zip(file, {{.name = "a.md",
                                   .data = data,
                                   .method = method,
                                   .extra_flags = flags,
                                   .crc = testing::crc32_of(text),
                                   .declared_size = text.size()}});
    const auto read = read_only_entry(file);
    EXPECT_TRUE(read == (std::variant<std::string, Failure>(text)))
        << label << ": " << (std::holds_alternative<Failure>(read) ? std::get<Failure>(read).text : "other text");
    testing::write_raw_zip(file, {{.name = "a.md",
                                   .data = data.substr(0, data.size() / 2),
                                   .method = method,
                                   .extra_flags = flags,
                                   .crc = testing::crc32_of(text),
                                   .declared_size = text.size()}});
    const auto cut = read_only_entry(file);
    ASSERT_TRUE(std::holds_alternative<Failure>(cut)) << label;
    EXPECT_EQ(std::get<Failure>(cut).kind, ReadFailure::data) << label << ": " << std::get<Failure>(cut).text;
  }
}

TEST(ZipArchive, PlainFilesByTheirModeOrFolderMarks) {
  const auto entry = [](std::string name, std::uint16_t made_by, std::uint32_t attributes) {
    CentralEntry e;
    e.raw_name = std::move(name);
    e.version_made_by = made_by;
    e.external_attributes = attributes;
    return e;
  };
  EXPECT_TRUE(entry("a.md", 0x0014, 0).is_regular_file());
  EXPECT_TRUE(entry("a.md", 0x0314, 0x81A4u << 16).is_regular_file());
  EXPECT_TRUE(entry("a.md", 0x0314, 0).is_regular_file()) << "no mode stored";
  EXPECT_FALSE(entry("a/", 0x0014, 0).is_regular_file());
  EXPECT_FALSE(entry("a", 0x0014, 0x10).is_regular_file()) << "the DOS folder attribute";
  EXPECT_FALSE(entry("a", 0x0314, 0x41EDu << 16).is_regular_file());
  EXPECT_FALSE(entry("link.md", 0x0314, 0xA1FFu << 16).is_regular_file());
  EXPECT_FALSE(entry("fifo", 0x0314, 0x11A4u << 16).is_regular_file());
}

}  // namespace
}  // namespace quillora::zip
