// A read-only view of a ZIP file for the imports that judge an archive by
// its central directory: the declared records (name bytes, sizes, made-by
// system, attributes, flags) and each entry's data, stored or Deflate,
// inflated here so that every byte is counted against the declared size and
// the CRC is checked. Reads never take more than the declared size plus one
// byte. No ZIP64. Failures throw ZipReadError with its kind and a bare text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quillora::commands::zip_entries {

enum class ReadFailure {
  file,       // the file cannot be opened or sized: the system's text
  directory,  // no readable end record or central directory
  entry,      // the entry cannot be opened (encrypted, method, local header)
  data,       // the data is damaged (read error, bad Deflate, CRC)
  size,       // the data's length differs from the declared size
};

class ZipReadError : public Error {
 public:
  ZipReadError(ReadFailure kind, std::string text) : Error(std::move(text)), kind_(kind) {}
  ReadFailure kind() const { return kind_; }

 private:
  ReadFailure kind_;
};

struct CdEntry {
  std::string name;  // as stored, bytes unchanged
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t external = 0;
  std::uint32_t local_offset = 0;
};

class ArchiveFile {
 public:
  explicit ArchiveFile(const std::filesystem::path& path);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // The end record; its entry count is known before any entry is read.
  void read_end_record();
  std::uint64_t declared_count() const { return count_; }
  std::vector<CdEntry> read_directory();

  // Checks that the entry can be opened; returns where its data starts.
  std::uint64_t open_entry(const CdEntry& e);
  // Streams the entry's bytes, at most declared + 1; checks length and CRC.
  void copy_entry(const CdEntry& e, const std::function<void(std::string_view)>& sink);

 private:
  bool read_at(std::uint64_t offset, void* buf, std::size_t n) const;

  int fd_;
  std::uint64_t size_ = 0;
  std::uint64_t count_ = 0;
  std::uint32_t cd_size_ = 0;
  std::uint32_t cd_offset_ = 0;
};

}  // namespace quillora::commands::zip_entries
