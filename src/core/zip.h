// Reading ZIP archives: one libarchive-backed entry reader for every caller,
// and a reader of the central directory's own records.
//
// Reader walks an archive (a file or bytes in memory) entry by entry and
// streams each entry's decompressed bytes, counting every byte it produces
// against the caller's caps; declared sizes are never trusted. By default it
// reads local headers in file order; in central-directory mode (files only)
// it visits entries in the order of the central directory. Callers give the
// texts of their own refusals.
//
// read_central_directory parses the end record (and the ZIP64 end record),
// then each central record, without decompressing anything: compression
// method, flags, the version-made-by system with its external attributes,
// declared sizes and the raw name bytes with the UTF-8 flag. The file and
// the entry count are bounded by the caller. Failures throw ReadError with
// an English description of the fault (LimitError for the entry count).
//
// ArchiveFile reads the same records and then each entry's data straight
// from the file by its central record, stored or Deflate, inflated here so
// that every byte is counted against the declared size and the CRC is
// checked; it never takes more than the declared size plus one byte.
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

struct archive;
struct archive_entry;

namespace quillora::zip {

inline constexpr std::size_t kReadBlock = 64 * 1024;

struct Limits {
  std::uint64_t max_entries = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_total_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_ratio = 0;  // 0: no ratio check
  std::uint64_t ratio_grace_bytes = 0;
};

// Refusal texts; the corrupt text is followed by the reader's own reason.
struct Texts {
  std::string open_failed = "cannot open the ZIP archive";
  std::string corrupt_prefix = "damaged ZIP archive: ";
  std::string too_many_entries = "too many entries in the ZIP archive";
  std::string too_large = "the ZIP archive expands past its size limit";
};

enum class Order { Local, CentralDirectory };

// Thrown when the archive passes its entry-count or total-size cap; any other
// reader failure is a plain quillora::Error.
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

class Reader {
 public:
  Reader(const std::filesystem::path& file, Limits limits = {}, Texts texts = {}, Order order = Order::Local);
  Reader(std::string_view bytes, Limits limits = {}, Texts texts = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry, or nullptr at the end and on every call after it; throws
  // the corrupt text (with the reason) or the entry-count text.
  archive_entry* next();
  // The same without throwing: false with the reason in `error` on failure.
  bool try_next(archive_entry*& entry, std::string& error);

  // Streams the current entry to `sink`; false once the entry passes
  // `entry_cap` (the sink has then seen at most `entry_cap` bytes, and the
  // block past the cap is not counted against the totals). Throws the
  // corrupt text on a data error and the too-large text past the totals.
  bool read(std::uint64_t entry_cap, const std::function<void(std::string_view)>& sink);
  // One block of the current entry: bytes read, 0 at its end, -1 on error
  // (error_text() says why). Counted against nothing.
  std::int64_t read_block(char* out, std::size_t size);

  std::uint64_t entries() const { return entries_; }
  std::string error_text() const;

 private:
  struct Closer {
    void operator()(archive* a) const;
  };
  std::unique_ptr<archive, Closer> archive_;
  Limits limits_;
  Texts texts_;
  std::uint64_t archive_bytes_ = 0;
  std::uint64_t entries_ = 0;
  std::uint64_t total_ = 0;
  bool ended_ = false;  // the library has answered its end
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
};

inline constexpr unsigned kHostUnix = 3;

struct CentralDirectory {
  std::vector<CentralEntry> entries;
  std::uint64_t declared_count = 0;
};

// Throws ReadError with a reason when the records cannot be read or the
// file passes its bound; LimitError(`count_refused`) when the declared count
// passes its bound (checked before any record is read).
CentralDirectory read_central_directory(const std::filesystem::path& file, std::uint64_t max_file_bytes,
                                        std::uint64_t max_entries, std::string_view count_refused);

// Refusal texts of ArchiveFile::open_entry.
inline constexpr std::string_view kEntryEncrypted = "ZIP 条目已加密";
inline constexpr std::string_view kEntryMethod = "不支持的 ZIP 压缩方式";
inline constexpr std::string_view kEntryLocalHeader = "ZIP 本地文件头无效";
inline constexpr std::string_view kEntryPastEnd = "ZIP 条目超出文件末尾";

class ArchiveFile {
 public:
  // ReadError(file) when the file cannot be opened or sized.
  explicit ArchiveFile(const std::filesystem::path& path);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // As read_central_directory, over this file.
  CentralDirectory read_directory(std::uint64_t max_file_bytes, std::uint64_t max_entries,
                                  std::string_view count_refused) const;
  // Checks that the entry can be opened; returns where its data starts.
  // ReadError(entry) with one of the texts above.
  std::uint64_t open_entry(const CentralEntry& e) const;
  // Streams the entry's bytes, at most declared + 1; checks length and CRC
  // (ReadError data or size, bare English texts).
  void copy_entry(const CentralEntry& e, const std::function<void(std::string_view)>& sink) const;

 private:
  bool read_at(std::uint64_t offset, void* buf, std::size_t n) const;

  int fd_;
  std::uint64_t size_ = 0;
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
