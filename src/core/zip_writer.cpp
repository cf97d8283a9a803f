/*
 * Streams a ZIP archive into a Sink while tracking each position itself. Headers, data and
 * compressed output go through put into out_buffer_, which is handed to the sink in batches;
 * offset_ counts all bytes put, so offset_ minus the buffer's size is what the sink already has.
 * begin_entry adds a record to entries_, write updates that last record, and end_entry goes back
 * to fill in the local header. finish turns the collected records into the central directory, so
 * the archive is readable only after it has run.
 */
#include "core/zip_writer.h"

#include <zlib.h>

#include <ctime>
#include <limits>

#include "core/error_text.h"

namespace quillora::zip_writer {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
// The high byte is the host system and the low byte the version times ten: 3 and 30 give 0x031e.
// Readers take the upper half of the external attributes as a Unix mode because of that 3.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 30;
constexpr std::uint16_t kNeededVersion = 20;
constexpr std::uint16_t kUtf8NameFlag = 1 << 11;
constexpr std::size_t kLocalHeaderBytes = 30;
// Signature (4) and version, flags, method, time and date (2 each) come first: 4 + 5 * 2 = 14. The
// CRC and both sizes follow without a gap, so one 12-byte write patches them.
constexpr std::size_t kCrcOffsetInLocal = 14;
constexpr std::size_t kOutChunk = 64 * 1024;
constexpr std::size_t kFlushAt = 256 * 1024;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxEntries = 0xffff;

void le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
// Low byte first whatever the host's byte order: 0x04034b50 comes out as 50 4b 03 04, "PK" and two
// more bytes.
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool has_non_ascii(std::string_view name) {
  // Read as unsigned: where char is signed, no value would ever reach 0x80.
  for (unsigned char c : name)
    if (c >= 0x80) return true;
  return false;
}

[[noreturn]] void fail_io(int err) { throw ZipWriteError(FailureKind::io, error_text::io_errno(err)); }
[[noreturn]] void fail_zip(std::string text) { throw ZipWriteError(FailureKind::zip, std::move(text)); }

z_stream* as_stream(void* p) { return static_cast<z_stream*>(p); }

}  // namespace

// Packs hours, minutes and half seconds into one word, and years since 1980, month and day into
// the other. 2024-05-17 13:45:31 gives time (13 << 11) | (45 << 5) | 15 = 28079 and date (44 << 9)
// | (5 << 5) | 17 = 22705; the odd second is lost.
DosTime dos_time_utc(std::chrono::system_clock::time_point tp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1980) return {0, (1 << 5) | 1};  // 1980-01-01 00:00:00
  // The year has seven bits, and 2107 - 1980 = 127 fills them. Month, day and time of day are
  // kept.
  if (year > 2107) year = 2107;
  DosTime out;
  out.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  out.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return out;
}

ZipWriter::ZipWriter(Sink sink, std::chrono::system_clock::time_point modified, Method method, int level)
    : sink_(std::move(sink)), time_(dos_time_utc(modified)), method_(method), level_(level) {}

// Frees the compressor of an entry that was never ended, as after an exception. It does not finish
// the archive: bytes still in out_buffer_ are dropped.
ZipWriter::~ZipWriter() {
  if (stream_) {
    deflateEnd(as_stream(stream_));
    delete as_stream(stream_);
  }
}

void ZipWriter::put(const void* data, std::size_t n) {
  out_buffer_.append(static_cast<const char*>(data), n);
  offset_ += n;
  if (out_buffer_.size() >= kFlushAt) flush_buffer();
}

void ZipWriter::flush_buffer() {
  if (out_buffer_.empty()) return;
  if (const int err = sink_.append(out_buffer_)) fail_io(err);
  // Cleared only once the sink has taken the bytes, since end_entry works out the flushed position
  // from the buffer's size.
  out_buffer_.clear();
}

void ZipWriter::begin_entry(std::string_view name) {
  if (finished_) fail_zip("ZIP 写入已结束");
  if (open_entry_) end_entry();
  if (name.empty() || name.size() > 0xffff) fail_zip("ZIP 条目名无效");
  if (entries_.size() >= kMaxEntries) fail_zip("ZIP 条目过多");
  // The central directory holds this offset in 32 bits, and finish narrows it without another
  // check.
  if (offset_ > kMax32) fail_zip("ZIP 文件超过 4 GB");
  Entry entry;
  entry.name = std::string(name);
  entry.header_offset = offset_;
  std::string header;
  le32(header, kLocalSignature);
  le16(header, kNeededVersion);
  le16(header, has_non_ascii(name) ? kUtf8NameFlag : 0);
  le16(header, static_cast<std::uint16_t>(method_));
  le16(header, time_.time);
  le16(header, time_.date);
  // CRC, compressed size and size, unknown until end_entry fills them in.
  le32(header, 0);
  le32(header, 0);
  le32(header, 0);
  le16(header, static_cast<std::uint16_t>(name.size()));
  le16(header, 0);
  header.append(name);
  put(header.data(), header.size());
  if (method_ == Method::Deflate) {
    auto* zs = new z_stream{};
    // Negative window bits select raw Deflate, without zlib's own header and checksum, as ZIP
    // requires. stream_ is set only after this succeeds, so the destructor never ends a stream
    // that was not set up.
    if (deflateInit2(zs, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete zs;
      fail_zip("Deflate 初始化失败");
    }
    stream_ = zs;
  }
  entries_.push_back(std::move(entry));
  open_entry_ = true;
}

void ZipWriter::deflate_chunk(std::string_view bytes, bool finish) {
  z_stream* zs = as_stream(stream_);
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs->avail_in = static_cast<uInt>(bytes.size());
  unsigned char out[kOutChunk];
  Entry& entry = entries_.back();
  for (;;) {
    zs->next_out = out;
    zs->avail_out = sizeof out;
    const int rc = deflate(zs, finish ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR is let through: it only says that a round could make no progress, and the test
    // below then ends the loop.
    if (rc == Z_STREAM_ERROR) fail_zip("Deflate 压缩失败");
    const std::size_t produced = sizeof out - zs->avail_out;
    put(out, produced);
    entry.compressed += produced;
    // A full output block may mean zlib holds more, so another round follows even with all input
    // taken. When finishing, only Z_STREAM_END proves that the last block is out.
    if (finish ? rc == Z_STREAM_END : (zs->avail_in == 0 && zs->avail_out != 0)) break;
  }
}

void ZipWriter::write(std::string_view bytes) {
  if (!open_entry_) fail_zip("没有打开的 ZIP 条目");
  Entry& entry = entries_.back();
  // zlib's crc32 and deflate take uInt lengths; feed at most 1 GiB at a time.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const std::string_view part = bytes.substr(0, kSlice);
    bytes.remove_prefix(part.size());
    // The CRC covers the uncompressed bytes and runs on across calls; an entry's initial 0 is also
    // crc32's starting value.
    entry.crc = static_cast<std::uint32_t>(
        crc32(entry.crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size())));
    entry.size += part.size();
    if (entry.size > kMax32) fail_zip("ZIP 条目超过 4 GB");
    if (method_ == Method::Deflate) {
      deflate_chunk(part, false);
    } else {
      put(part.data(), part.size());
      entry.compressed += part.size();
    }
  }
}

// Needs an open entry; both callers test open_entry_ first.
void ZipWriter::end_entry() {
  Entry& entry = entries_.back();
  if (method_ == Method::Deflate) {
    // Needed even when nothing was written: an empty Deflate entry still has a final block, so its
    // compressed size is not 0.
    deflate_chunk({}, true);
    deflateEnd(as_stream(stream_));
    delete as_stream(stream_);
    stream_ = nullptr;
  }
  open_entry_ = false;
  // Checked apart from the size, because data that does not compress grows slightly under Deflate.
  if (entry.compressed > kMax32) fail_zip("ZIP 条目超过 4 GB");
  std::string fields;
  le32(fields, entry.crc);
  le32(fields, static_cast<std::uint32_t>(entry.compressed));
  le32(fields, static_cast<std::uint32_t>(entry.size));
  const std::uint64_t at = entry.header_offset + kCrcOffsetInLocal;
  const std::uint64_t flushed = offset_ - out_buffer_.size();
  // With offset_ at 1000 and 400 bytes buffered, 600 are flushed; a header at 700 has its CRC at
  // 714, which is index 114 of the buffer.
  if (at >= flushed) {
    // The header is still in the buffer.
    out_buffer_.replace(static_cast<std::size_t>(at - flushed), fields.size(), fields);
    return;
  }
  flush_buffer();  // the header may straddle disk and buffer
  if (const int err = sink_.write_at(at, fields)) fail_io(err);
}

void ZipWriter::finish() {
  if (finished_) return;
  if (open_entry_) end_entry();
  if (offset_ > kMax32) fail_zip("ZIP 文件超过 4 GB");
  const std::uint64_t directory_start = offset_;
  std::string dir;
  for (const Entry& e : entries_) {
    le32(dir, kCentralSignature);
    le16(dir, kMadeByUnix);
    le16(dir, kNeededVersion);
    le16(dir, has_non_ascii(e.name) ? kUtf8NameFlag : 0);
    le16(dir, static_cast<std::uint16_t>(method_));
    le16(dir, time_.time);
    le16(dir, time_.date);
    le32(dir, e.crc);
    le32(dir, static_cast<std::uint32_t>(e.compressed));
    le32(dir, static_cast<std::uint32_t>(e.size));
    le16(dir, static_cast<std::uint16_t>(e.name.size()));
    le16(dir, 0);  // extra
    le16(dir, 0);  // comment
    le16(dir, 0);  // disk
    le16(dir, 0);  // internal attributes
    // 0100644 is 0x81a4, so the field becomes 0x81a40000; the constant is unsigned, which keeps
    // the shift well defined.
    le32(dir, kUnixFileMode << 16);
    le32(dir, static_cast<std::uint32_t>(e.header_offset));
    dir.append(e.name);
  }
  // Bounds the directory's end, so that its start and its size both fit the 32-bit fields of the
  // end record.
  if (directory_start + dir.size() > kMax32) fail_zip("ZIP 文件超过 4 GB");
  le32(dir, kEndSignature);
  le16(dir, 0);
  le16(dir, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same here.
  le16(dir, static_cast<std::uint16_t>(entries_.size()));
  le16(dir, static_cast<std::uint16_t>(entries_.size()));
  le32(dir, 0);  // the directory's size, set below
  le32(dir, static_cast<std::uint32_t>(directory_start));
  le16(dir, 0);
  // The directory size excludes the end record (22 bytes).
  const std::uint32_t directory_size = static_cast<std::uint32_t>(dir.size() - 22);
  // The size field follows the signature (4) and four 16-bit fields (8), hence 12. One entry named
  // "a.txt" makes a 46 + 5 = 51 byte directory, and 51 is stored at indexes 63 to 66.
  for (int i = 0; i < 4; ++i)
    dir[dir.size() - 22 + 12 + i] = static_cast<char>((directory_size >> (8 * i)) & 0xff);
  out_buffer_.append(dir);
  offset_ += dir.size();
  // Must come before the sink's finish, after which nothing more can be appended.
  flush_buffer();
  if (const int err = sink_.finish()) fail_io(err);
  finished_ = true;
}

}  // namespace quillora::zip_writer
