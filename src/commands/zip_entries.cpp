/*
 * Finds a ZIP file's end record, parses its central directory and streams single entries while
 * counting and checksumming them. The calls have an order: read_end_record stores the count, size
 * and offset that read_directory needs, and the records it returns are what open_entry and
 * copy_entry take. Without the first call those fields are zero and the directory comes out empty.
 * Reads name their own offset, so the calls share no file position.
 */
#include "commands/zip_entries.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "core/error_text.h"

namespace quillora::commands::zip_entries {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kCentralRecord = 46;
constexpr std::size_t kLocalRecord = 30;
constexpr std::size_t kBlock = 64 * 1024;

[[noreturn]] void fail(ReadFailure kind, std::string text) { throw ZipReadError(kind, std::move(text)); }

// Assembles little-endian bytes one at a time, so neither the host's byte order nor the pointer's
// alignment matters: 0x50 0x4b gives 0x4b50.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

ArchiveFile::ArchiveFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) fail(ReadFailure::file, error_text::io_errno(errno));
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) {
    // The error is saved first because close may overwrite errno. The descriptor is closed by hand
    // because a constructor that throws never runs its destructor.
    const int err = errno;
    ::close(fd_);
    fail(ReadFailure::file, error_text::io_errno(err));
  }
  size_ = static_cast<std::uint64_t>(end);
}

ArchiveFile::~ArchiveFile() { ::close(fd_); }

// Fills the whole buffer or returns false; pread may deliver less than asked, so it loops. End of
// file counts as failure, and a request for 0 bytes succeeds.
bool ArchiveFile::read_at(std::uint64_t offset, void* buf, std::size_t n) const {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    offset += static_cast<std::uint64_t>(r);
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void ArchiveFile::read_end_record() {
  // The end record is 22 bytes plus a comment of at most 65535, so the last 65557 bytes must
  // contain it. A smaller file is read whole.
  const std::uint64_t tail = std::min<std::uint64_t>(size_, kEndRecord + 0xffff);
  std::string buf(tail, '\0');
  if (!read_at(size_ - tail, buf.data(), buf.size())) fail(ReadFailure::directory, "cannot read the end record");
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
  // Searches backwards, so the signature nearest the end wins. With a 100-byte tail, i starts at
  // 79 and the first position tested is 78, the last where 22 bytes fit. A tail under 22 bytes
  // skips the loop and fails below.
  for (std::size_t i = buf.size() >= kEndRecord ? buf.size() - kEndRecord + 1 : 0; i-- > 0;) {
    if (u32(b + i) != kEndSignature) continue;
    count_ = u16(b + i + 10);
    cd_size_ = u32(b + i + 12);
    cd_offset_ = u32(b + i + 16);
    // The directory must end at or before the end record, whose file offset is the right-hand
    // side. The sum is 64-bit so that it cannot wrap. This also bounds the buffer allocated in
    // read_directory.
    if (std::uint64_t{cd_offset_} + cd_size_ > size_ - tail + i)
      fail(ReadFailure::directory, "invalid central directory");
    return;
  }
  fail(ReadFailure::directory, "could not find end of central directory record");
}

std::vector<CdEntry> ArchiveFile::read_directory() {
  std::string dir(cd_size_, '\0');
  if (!read_at(cd_offset_, dir.data(), dir.size())) fail(ReadFailure::directory, "cannot read the central directory");
  const auto* b = reinterpret_cast<const unsigned char*>(dir.data());
  std::vector<CdEntry> out;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count_; ++i) {
    // The fixed 46 bytes must fit before any field is read; the variable part is checked once its
    // lengths are known.
    if (at + kCentralRecord > dir.size() || u32(b + at) != kCentralSignature)
      fail(ReadFailure::directory, "invalid central directory header");
    CdEntry e;
    e.made_by = u16(b + at + 4);
    e.flags = u16(b + at + 8);
    e.method = u16(b + at + 10);
    e.crc = u32(b + at + 16);
    e.compressed = u32(b + at + 20);
    e.size = u32(b + at + 24);
    const std::size_t name_len = u16(b + at + 28), extra = u16(b + at + 30), comment = u16(b + at + 32);
    e.external = u32(b + at + 38);
    e.local_offset = u32(b + at + 42);
    if (at + kCentralRecord + name_len + extra + comment > dir.size())
      fail(ReadFailure::directory, "invalid central directory header");
    e.name.assign(dir.data() + at + kCentralRecord, name_len);
    // The next record follows the name, extra field and comment: a 5-byte name with neither of the
    // others advances by 51.
    at += kCentralRecord + name_len + extra + comment;
    out.push_back(std::move(e));
  }
  return out;
}

std::uint64_t ArchiveFile::open_entry(const CdEntry& e) {
  // Bit 0 of the flags marks encryption. Of the methods, only 0 (stored) and 8 (Deflate) can be
  // read here.
  if (e.flags & 1) fail(ReadFailure::entry, "ZIP 条目已加密");
  if (e.method != 0 && e.method != 8) fail(ReadFailure::entry, "不支持的 ZIP 压缩方式");
  unsigned char h[kLocalRecord];
  if (!read_at(e.local_offset, h, sizeof h) || u32(h) != kLocalSignature)
    fail(ReadFailure::entry, "ZIP 本地文件头无效");
  // The name and extra lengths come from the local header, since its extra field may differ in
  // length from the central one. An entry at offset 100 with a 5-byte name and no extra has its
  // data at 135.
  const std::uint64_t data = std::uint64_t{e.local_offset} + kLocalRecord + u16(h + 26) + u16(h + 28);
  if (data + e.compressed > size_) fail(ReadFailure::entry, "ZIP 条目超出文件末尾");
  return data;
}

// The sink receives blocks before the length and checksum are known, so a caller must discard what
// it got if this throws.
void ArchiveFile::copy_entry(const CdEntry& e, const std::function<void(std::string_view)>& sink) {
  std::uint64_t in_at = open_entry(e);
  std::uint64_t in_left = e.compressed;
  // One byte beyond the declared size is enough to prove an entry too long. For a declared size of
  // 10, a longer entry stops at 11 bytes and fails the size check, however much more it holds.
  const std::uint64_t cap = std::uint64_t{e.size} + 1;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  std::string in(kBlock, '\0'), out(kBlock, '\0');
  const auto emit = [&](const char* p, std::size_t n) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, cap - produced));
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
    produced += n;
    sink(std::string_view(p, n));
  };
  const auto read_block = [&] {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left, kBlock));
    if (!read_at(in_at, in.data(), n)) fail(ReadFailure::data, "read error");
    in_at += n;
    in_left -= n;
    return n;
  };
  // The input buffer never changes size, so its pointer is valid whichever argument is evaluated
  // first.
  if (e.method == 0) {
    while (in_left > 0 && produced < cap) emit(in.data(), read_block());
  } else {
    z_stream zs{};
    // Negative window bits select raw Deflate, because ZIP entries carry no zlib header or
    // trailer.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) fail(ReadFailure::data, "inflate init failed");
    // Frees the inflate state on every way out, including an exception from the sink.
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&zs};
    int rc = Z_OK;
    while (rc != Z_STREAM_END && produced < cap) {
      if (zs.avail_in == 0) {
        if (in_left == 0) fail(ReadFailure::data, "unexpected end of compressed data");
        const std::size_t n = read_block();
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      // Z_BUF_ERROR only means that no progress was possible; the next round supplies more input,
      // or fails when none is left.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        fail(ReadFailure::data, zs.msg ? zs.msg : "invalid compressed data");
      emit(out.data(), out.size() - zs.avail_out);
    }
  }
  // Length is judged before the checksum, so an entry of the wrong length reports a size failure
  // even though its CRC would differ too.
  if (produced != e.size) fail(ReadFailure::size, "size mismatch");
  if (crc != e.crc) fail(ReadFailure::data, "invalid checksum");
}

}  // namespace quillora::commands::zip_entries
