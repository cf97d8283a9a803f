/*
 * Builds a ZIP archive in memory from entries whose header fields a test may falsify. raw_zip
 * appends local headers and data to one string while it gathers the central directory in another,
 * then joins them and closes with the end record. Nothing is compressed or checked against the
 * data.
 */
#include "support/raw_zip.h"

#include <array>
#include <fstream>

namespace quillora::testing {
namespace fs = std::filesystem;

namespace {

// Low byte first, as ZIP wants: 0x0800 becomes the bytes 00 08.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

std::uint32_t crc32_of(std::string_view data) {
  // Holds the CRC remainder of each byte value, built on the first call, so that the data loop
  // advances a byte at a time instead of a bit.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string raw_zip(const std::vector<RawZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    // Taken before the local header is appended, since the central record must point at its first
    // byte. With a first entry named "a" holding 3 bytes, the second offset is 30 + 1 + 3 = 34.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint16_t flags = static_cast<std::uint16_t>((e.utf8_flag ? 0x0800 : 0) | e.extra_flags);
    const std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
    const std::uint32_t size = static_cast<std::uint32_t>(e.declared_size.value_or(e.data.size()));
    // From the flags to the name's length the local and the central header hold the same fields.
    const auto put_shared_fields = [&](std::string& to) {
      put16(to, flags);
      put16(to, e.method);
      put16(to, 0);
      put16(to, 0x21);
      put32(to, crc);
      // The compressed size stays the real length even when declared_size lies, so a reader can
      // still step over the data to the next header.
      put32(to, static_cast<std::uint32_t>(e.data.size()));
      put32(to, size);
      put16(to, static_cast<std::uint32_t>(e.name.size()));
    };
    put32(out, 0x04034b50);
    put16(out, 20);
    put_shared_fields(out);
    put16(out, 0);
    out += e.name;
    out += e.data;

    put32(central, 0x02014b50);
    put16(central, e.version_made_by);
    put16(central, 20);
    put_shared_fields(central);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.external_attributes);
    put32(central, offset);
    central += e.name;
  }
  // Must be read before the directory is appended, because the end record gives the directory's
  // start.
  const std::uint32_t dir_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, dir_offset);
  put16(out, 0);
  return out;
}

void write_raw_zip(const fs::path& file, const std::vector<RawZipEntry>& entries) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << raw_zip(entries);
}

}  // namespace quillora::testing
