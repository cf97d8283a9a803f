// Reading ZIP archives: one reader for every caller, over a file or over
// bytes in memory.
//
// read_directory parses the end record (and the ZIP64 end record), then each
// central record, without decompressing anything: compression method, flags,
// the version-made-by system with its external attributes, declared sizes
// and the raw name bytes with the UTF-8 flag. The archive and the entry count
// are bounded by the caller. Failures throw ReadError with an English
// description of the fault (LimitError for the entry count).
//
// Each entry's data is read straight from its central record (the name and
// the bytes always belong to one record), stored, Deflate, bzip2, LZMA,
// zstd or xz, decompressed here
// so that every byte is counted against the declared size and the CRC is
// checked; it never takes more than the declared size plus one byte, so the
// declared sizes bound what an archive expands to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quillora::zip {

inline constexpr std::size_t kReadBlock = 64 * 1024;

// Thrown when the entry count passes its cap.
class LimitError : public Error {
 public:
  using Error::Error;
};

enum class ReadFailure {
  file,       // the file cannot be opened, sized or read: code() is the errno
  directory,  // no readable end record or central directory
  entry,      // the entry cannot be opened (encrypted, method, local header)
  data,       // the data is damaged (bad Deflate, CRC)
  size,       // the data's length differs from the declared size
};

class ReadError : public Error {
 public:
  ReadError(ReadFailure kind, std::string text, int code = 0) : Error(std::move(text)), kind_(kind), code_(code) {}
  ReadFailure kind() const { return kind_; }
  int code() const { return code_; }

 private:
  ReadFailure kind_;
  int code_;
};

// One record of the central directory.
struct CentralEntry {
  std::size_t index = 0;           // position in the central directory
  std::string raw_name;            // the stored bytes
  bool utf8_flag = false;          // general-purpose bit 11
  std::uint16_t flags = 0;         // general-purpose bits
  std::uint16_t method = 0;        // compression method
  std::uint16_t version_made_by = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;

  bool encrypted() const { return (flags & 0x1) != 0; }
  // The host system of version-made-by (3: Unix).
  unsigned host_system() const { return version_made_by >> 8; }
  // The file type bits of a Unix mode (0 when none is stored).
  std::uint32_t unix_type() const { return host_system() == 3 ? (external_attributes >> 16) & 0xF000 : 0; }
  // A plain file: not a folder (trailing "/" or the DOS folder attribute),
  // nor a link, device or pipe by its Unix mode.
  bool is_regular_file() const;
};

inline constexpr unsigned kHostUnix = 3;

struct CentralDirectory {
  std::vector<CentralEntry> entries;
  std::uint64_t declared_count = 0;
};

// Refusal texts of Archive::open_entry.
inline constexpr std::string_view kEntryEncrypted = "ZIP 条目已加密";
inline constexpr std::string_view kEntryMethod = "不支持的 ZIP 压缩方式";
inline constexpr std::string_view kEntryLocalHeader = "ZIP 本地文件头无效";
inline constexpr std::string_view kEntryPastEnd = "ZIP 条目超出文件末尾";

// ReadError(entry, kEntryMethod) for an entry neither stored nor Deflate,
// for the formats that allow no other method; the reader itself also takes
// bzip2, LZMA, zstd and xz.
void require_stored_or_deflate(const CentralEntry& e);

// Texts of the data failures of Archive::copy_entry.
inline constexpr std::string_view kDataLonger = "entry data is longer than its declared size";
inline constexpr std::string_view kDataShorter = "entry data is shorter than its declared size";
inline constexpr std::string_view kDataChecksum = "invalid checksum";

// Where an archive's bytes come from: `read_at` fills `n` bytes from
// `offset`, false when it cannot. A file is read through
// platform::zip_file_source.
struct Source {
  std::uint64_t size = 0;
  std::function<bool(std::uint64_t offset, void* buf, std::size_t n)> read_at;
};

class Archive {
 public:
  explicit Archive(Source source) : source_(std::move(source)) {}
  // Over bytes that outlive the archive.
  static Archive of_bytes(std::string_view bytes);

  std::uint64_t size() const { return source_.size; }
  // Throws ReadError with a reason when the records cannot be read or the
  // archive passes its bound; LimitError(`count_refused`) when the declared
  // count passes its bound (checked before any record is read).
  CentralDirectory read_directory(std::uint64_t max_file_bytes, std::uint64_t max_entries,
                                  std::string_view count_refused) const;
  // Checks that the entry can be opened; returns where its data starts.
  // ReadError(entry) with one of the texts above.
  std::uint64_t open_entry(const CentralEntry& e) const;
  // Streams the entry's bytes in blocks of at most kReadBlock, at most
  // declared + 1 in all; checks length and CRC (ReadError data or size with
  // the texts above, other data faults with bare English texts). What the
  // sink throws passes through.
  void copy_entry(const CentralEntry& e, const std::function<void(std::string_view)>& sink) const;

 private:
  bool read_at(std::uint64_t offset, void* buf, std::size_t n) const;

  Source source_;
};

// The name as text: the bytes when they are UTF-8 (required when the flag is
// set); otherwise decoded from GB18030. Empty optional: neither works.
std::optional<std::string> decode_entry_name(const CentralEntry& entry);

// The names of every entry, in order, decided for the archive as a whole: a
// flagged name is UTF-8; the unflagged ones are GB18030 when one of them is
// no UTF-8, or when nothing in the archive points to UTF-8 (no flagged entry,
// no UTF-8 character of three bytes or more) and GB18030 reads them all, so
// GBK names that happen to be valid UTF-8 ("ͼƬ" for "图片") read right;
// otherwise as decode_entry_name. Empty optional: the name cannot be read.
std::vector<std::optional<std::string>> decode_entry_names(const CentralDirectory& dir);

}  // namespace quillora::zip
