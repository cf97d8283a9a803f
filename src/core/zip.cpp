/*
 * Reads a ZIP archive from its tail: finds the end record, walks the central directory into
 * entries, and streams an entry's data through a decoder while counting and checksumming the
 * output. read_directory() yields the entries that open_entry() and copy_entry() take; sizes, CRC
 * and method come from there, and the local header serves only to find where the data starts.
 * Archive bytes are read through Archive::read_at(), which keeps each read inside the source. The
 * decompression libraries sit behind Decoder, so one loop serves them all. Names stay raw bytes
 * until the decode functions turn them into UTF-8.
 */
#include "core/zip.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/error.h"
#include "core/text.h"

namespace quillora::zip {
namespace fs = std::filesystem;

// ---- the central directory -------------------------------------------------

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kEndRecordBytes = 22;
// The comment length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557 bytes
// before the end of the archive.
constexpr std::size_t kMaxCommentBytes = 0xFFFF;
constexpr std::size_t kCentralRecordBytes = 46;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kLocalRecordBytes = 30;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// ZIP stores numbers lowest byte first, so the bytes 50 4B 05 06 read as 0x06054b50. Going byte by
// byte needs no alignment, and the casts before the shifts keep the top byte out of an int's sign
// bit.
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

[[noreturn]] void bad(const std::string& why) { throw ReadError(ReadFailure::directory, why); }
[[noreturn]] void fail(ReadFailure kind, std::string_view text) { throw ReadError(kind, std::string(text)); }
// Applies the ZIP64 extra field to the values that are saturated.
void apply_zip64(CentralEntry& entry, std::string_view extra, bool size_full, bool compressed_full,
                 bool offset_full) {
  // Extra data is a run of fields, each a 16-bit id, a 16-bit length and that many bytes. One to
  // three bytes left at the end cannot hold a field header and are ignored.
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data() + at);
    const std::uint16_t id = u16(p);
    const std::uint16_t len = u16(p + 2);
    if (at + 4 + len > extra.size()) bad("bad extra field");
    if (id == 0x0001) {
      // The ZIP64 field holds just the values whose 32-bit slots were saturated, in this order and
      // without gaps. When the offset alone is saturated it is the first eight bytes, so taking a
      // size first would read the wrong value.
      std::size_t pos = 0;
      auto take = [&](std::uint64_t& value) {
        if (pos + 8 > len) bad("bad ZIP64 extra field");
        value = u64(p + 4 + pos);
        pos += 8;
      };
      if (size_full) take(entry.uncompressed_size);
      if (compressed_full) take(entry.compressed_size);
      if (offset_full) take(entry.local_header_offset);
      return;
    }
    at += 4 + len;
  }
  // A saturated value is a placeholder, so without the field the real one is unknown. An entry
  // with nothing saturated passes here unchanged.
  if (size_full || compressed_full || offset_full) bad("missing ZIP64 extra field");
}

}  // namespace

bool CentralEntry::is_regular_file() const {
  if (raw_name.ends_with('/')) return false;
  const std::uint32_t type = unix_type();
  // A stored Unix type decides alone: 0x8000 is a regular file, so a symbolic link (0xA000) is
  // refused whatever its DOS attributes say. The DOS attribute counts only when there is no Unix
  // type.
  if (type != 0) return type == 0x8000;
  return (external_attributes & 0x10) == 0;  // the DOS folder attribute
}

Archive Archive::of_bytes(std::string_view bytes) {
  // The lambda holds the view, not a copy of the bytes, and checks no bounds itself; it relies on
  // Archive::read_at() having done so.
  return Archive(Source{bytes.size(), [bytes](std::uint64_t offset, void* buf, std::size_t n) {
                          std::memcpy(buf, bytes.data() + offset, n);
                          return true;
                        }});
}

bool Archive::read_at(std::uint64_t offset, void* buf, std::size_t n) const {
  // Compares n with what is left instead of adding offset and n, because offsets taken from the
  // archive could make the sum wrap around.
  if (offset > source_.size || n > source_.size - offset) return false;
  return source_.read_at(offset, buf, n);
}

CentralDirectory Archive::read_directory(std::uint64_t max_file_bytes, std::uint64_t max_entries,
                                             std::string_view count_refused) const {
  const std::uint64_t size = source_.size;
  if (size > max_file_bytes) bad("archive too large");
  if (size < kEndRecordBytes) bad("no end of central directory record");
  const auto read_range = [&](std::uint64_t offset, std::uint64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    if (offset > size || length > size - offset || !read_at(offset, bytes.data(), bytes.size()))
      bad("truncated archive");
    return bytes;
  };

  const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndRecordBytes + kMaxCommentBytes);
  const std::string tail = read_range(size - tail_size, tail_size);
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<std::size_t> end_at;
  // Searches backwards and accepts a signature only when its comment length reaches exactly the
  // end of the archive, which rules out most signatures that merely occur inside a comment. In a
  // 100-byte archive with a 5-byte comment the record is found at 73, since 73 + 22 + 5 = 100.
  for (std::size_t i = tail.size() - kEndRecordBytes + 1; i-- > 0;) {
    if (u32(t + i) == kEndSignature && i + kEndRecordBytes + u16(t + i + 20) == tail.size()) {
      end_at = i;
      break;
    }
  }
  if (!end_at) bad("no end of central directory record");
  const unsigned char* end = t + *end_at;
  if (u16(end + 4) != 0 || u16(end + 6) != 0) bad("multi-volume archives are not supported");
  std::uint64_t count = u16(end + 10);
  std::uint64_t dir_size = u32(end + 12);
  std::uint64_t dir_offset = u32(end + 16);
  // With a single volume, the entry count of this volume and the total count must agree.
  if (u16(end + 8) != count) bad("inconsistent entry counts");

  const std::uint64_t end_offset = size - tail_size + *end_at;
  std::uint64_t dir_end_limit = end_offset;
  // One saturated field is enough for the ZIP64 record to supply all three values. Its locator
  // fills the 20 bytes just before the end record and holds the offset of the ZIP64 record at byte
  // 8.
  if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
    if (end_offset < 20) bad("missing ZIP64 locator");
    const std::string locator = read_range(end_offset - 20, 20);
    const auto* l = reinterpret_cast<const unsigned char*>(locator.data());
    if (u32(l) != kZip64LocatorSignature) bad("missing ZIP64 locator");
    const std::uint64_t z64_offset = u64(l + 8);
    if (z64_offset > size || size - z64_offset < 56) bad("bad ZIP64 end record");
    const std::string z64 = read_range(z64_offset, 56);
    const auto* z = reinterpret_cast<const unsigned char*>(z64.data());
    if (u32(z) != kZip64EndSignature) bad("bad ZIP64 end record");
    count = u64(z + 32);
    if (u64(z + 24) != count) bad("inconsistent entry counts");
    dir_size = u64(z + 40);
    dir_offset = u64(z + 48);
    // The ZIP64 record follows the directory, so the directory must end before it, a tighter bound
    // than the ordinary end record.
    dir_end_limit = z64_offset;
  }
  CentralDirectory result;
  result.declared_count = count;
  // Comes before the reserve below, so the caller's bound on the count also bounds the memory set
  // aside for entries.
  if (count > max_entries) throw LimitError(std::string(count_refused));
  // The directory ends where the end records begin.
  if (dir_offset > dir_end_limit || dir_size > dir_end_limit - dir_offset) bad("central directory outside the archive");
  // A record takes at least 46 bytes, so 10 entries need a directory of 460 bytes or more.
  if (count * kCentralRecordBytes > dir_size) bad("central directory too small for its entries");

  const std::string dir = read_range(dir_offset, dir_size);
  const auto* d = reinterpret_cast<const unsigned char*>(dir.data());
  std::size_t at = 0;
  result.entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + kCentralRecordBytes > dir.size()) bad("truncated central directory");
    const unsigned char* r = d + at;
    if (u32(r) != kCentralSignature) bad("bad central directory record");
    CentralEntry entry;
    entry.index = static_cast<std::size_t>(i);
    entry.version_made_by = u16(r + 4);
    entry.flags = u16(r + 8);
    entry.method = u16(r + 10);
    entry.crc32 = u32(r + 16);
    entry.compressed_size = u32(r + 20);
    entry.uncompressed_size = u32(r + 24);
    const std::size_t name_len = u16(r + 28);
    const std::size_t extra_len = u16(r + 30);
    const std::size_t comment_len = u16(r + 32);
    entry.external_attributes = u32(r + 38);
    entry.local_header_offset = u32(r + 42);
    entry.utf8_flag = (entry.flags & 0x0800) != 0;
    // Name, extra field and comment follow the fixed 46 bytes. With lengths 8, 0 and 0 the record
    // is 54 bytes long, and the next one starts right after it. The whole length is checked before
    // the name or the extra field is read.
    const std::size_t record = kCentralRecordBytes + name_len + extra_len + comment_len;
    if (at + record > dir.size()) bad("truncated central directory");
    entry.raw_name.assign(dir.data() + at + kCentralRecordBytes, name_len);
    apply_zip64(entry, std::string_view(dir.data() + at + kCentralRecordBytes + name_len, extra_len),
                entry.uncompressed_size == 0xFFFFFFFF, entry.compressed_size == 0xFFFFFFFF,
                entry.local_header_offset == 0xFFFFFFFF);
    // Tested after apply_zip64() has put in the real offset. This is only a range check;
    // open_entry() looks at the header itself.
    if (entry.local_header_offset >= size) bad("local header outside the archive");
    result.entries.push_back(std::move(entry));
    at += record;
  }
  return result;
}

namespace {

// One entry's decompressor: run() takes what it can of the input, writes at
// most `out_n` bytes and sets `out_n` to their count; true at the stream's end.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual bool run(const char*& in, std::size_t& in_n, char* out, std::size_t& out_n) = 0;
};

// One call of a decompressor whose stream has next_in, avail_in, next_out
// and avail_out; the input and output are moved on by what it used.
template <class Stream, class Code>
auto step(Stream& s, const char*& in, std::size_t& in_n, char* out, std::size_t& out_n, Code code) {
  // The casts take their types from the stream's own members, because the libraries differ in
  // pointer type, constness and counter width. Narrowing the counts loses nothing, as copy_entry()
  // passes at most kReadBlock bytes each way.
  s.next_in = reinterpret_cast<decltype(s.next_in)>(const_cast<char*>(in));
  s.avail_in = static_cast<decltype(s.avail_in)>(in_n);
  s.next_out = reinterpret_cast<decltype(s.next_out)>(out);
  s.avail_out = static_cast<decltype(s.avail_out)>(out_n);
  const auto rc = code();
  in += in_n - s.avail_in;
  in_n = s.avail_in;
  // avail_out is now the unused room: with 65536 offered and 60000 left, out_n becomes 5536, the
  // bytes written.
  out_n -= s.avail_out;
  return rc;
}

class Inflate final : public Decoder {
 public:
  Inflate() {
    // Negative window bits select raw Deflate, since a ZIP entry has no zlib header or trailer
    // around its data.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) fail(ReadFailure::data, "inflate init failed");
  }
  ~Inflate() override { inflateEnd(&z_); }
  bool run(const char*& in, std::size_t& in_n, char* out, std::size_t& out_n) override {
    const int rc = step(z_, in, in_n, out, out_n, [&] { return inflate(&z_, Z_NO_FLUSH); });
    // Z_BUF_ERROR only says that no progress was possible, as when copy_entry() calls again
    // without input to collect leftover output. A stall with input at hand is caught there.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      fail(ReadFailure::data, z_.msg ? z_.msg : "invalid compressed data");
    return rc == Z_STREAM_END;
  }

 private:
  z_stream z_{};
};

class Bunzip final : public Decoder {
 public:
  Bunzip() {
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) fail(ReadFailure::data, "bzip2 init failed");
  }
  ~Bunzip() override { BZ2_bzDecompressEnd(&s_); }
  bool run(const char*& in, std::size_t& in_n, char* out, std::size_t& out_n) override {
    const int rc = step(s_, in, in_n, out, out_n, [&] { return BZ2_bzDecompress(&s_); });
    // bzip2 returns BZ_OK even for a call without progress, so there is no counterpart of
    // Z_BUF_ERROR to let through.
    if (rc != BZ_OK && rc != BZ_STREAM_END) fail(ReadFailure::data, "invalid bzip2 data");
    return rc == BZ_STREAM_END;
  }

 private:
  bz_stream s_{};
};

// xz streams (method 95), and LZMA (method 14): the entry's own header (a
// version, the size of the properties, the properties) is turned into the
// header of the plain LZMA format, with the declared size unless the entry
// ends with a marker.
class Unxz final : public Decoder {
 public:
  explicit Unxz(std::optional<std::uint64_t> lzma_size) : lzma_size_(lzma_size) {
    // No size selects the xz format, which carries its own header. A size, even UINT64_MAX for an
    // unknown one, selects the plain LZMA format and the header rewriting in run().
    const lzma_ret rc = lzma_size ? lzma_alone_decoder(&s_, UINT64_MAX) : lzma_stream_decoder(&s_, UINT64_MAX, 0);
    if (rc != LZMA_OK) fail(ReadFailure::data, "lzma init failed");
    header_done_ = !lzma_size;
  }
  ~Unxz() override { lzma_end(&s_); }
  bool run(const char*& in, std::size_t& in_n, char* out, std::size_t& out_n) override {
    if (!header_done_) {
      // The entry's header may be split across calls, so it is gathered byte by byte. Bytes 2 and
      // 3 give the length of the properties; with 5 of them the header is complete at 4 + 5 = 9
      // bytes.
      while (in_n > 0 && !header_done_) {
        header_ += *in++;
        --in_n;
        if (header_.size() >= 4 && header_.size() == 4u + u16(reinterpret_cast<const unsigned char*>(header_.data()) + 2))
          start_alone();
      }
      if (!header_done_) {
        // No output yet, but input was consumed, and copy_entry() accepts that as progress.
        out_n = 0;
        return false;
      }
    }
    if (!prefix_.empty()) {
      // The made-up header goes first, on its own; it makes no output.
      const char* header = prefix_.data();
      std::size_t header_n = prefix_.size();
      std::size_t room = out_n;
      const lzma_ret rc = step(s_, header, header_n, out, room, [&] { return lzma_code(&s_, LZMA_RUN); });
      // After step(), room is the count of bytes written, so this demands that the whole header
      // was taken and that nothing came out.
      if (header_n != 0 || room != 0 || rc != LZMA_OK) fail(ReadFailure::data, "invalid LZMA header");
      prefix_.clear();
    }
    const lzma_ret rc = step(s_, in, in_n, out, out_n, [&] { return lzma_code(&s_, LZMA_RUN); });
    if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR) fail(ReadFailure::data, "invalid LZMA data");
    return rc == LZMA_STREAM_END;
  }

 private:
  void start_alone() {
    const std::string props = header_.substr(4);
    // The plain LZMA header has room for exactly five property bytes before the size.
    if (props.size() != 5) fail(ReadFailure::data, "invalid LZMA header");
    prefix_ = props;
    const std::uint64_t size = lzma_size_.value_or(UINT64_MAX);
    // Appends the size as eight bytes, lowest first, which makes a header of 13 bytes: 1000
    // becomes E8 03 and six zeros. UINT64_MAX, eight times FF, tells the decoder that the size is
    // unknown and an end marker closes the data.
    for (int i = 0; i < 8; ++i) prefix_ += static_cast<char>((size >> (8 * i)) & 0xFF);
    header_done_ = true;
  }

  lzma_stream s_ = LZMA_STREAM_INIT;
  std::optional<std::uint64_t> lzma_size_;
  bool header_done_ = true;
  std::string header_;
  std::string prefix_;
};

class Unzstd final : public Decoder {
 public:
  Unzstd() : d_(ZSTD_createDStream()) {
    if (d_ == nullptr) fail(ReadFailure::data, "zstd init failed");
  }
  ~Unzstd() override { ZSTD_freeDStream(d_); }
  bool run(const char*& in, std::size_t& in_n, char* out, std::size_t& out_n) override {
    // zstd reports positions inside its buffers instead of moving pointers, so step() does not fit
    // and the caller's values are updated by hand.
    ZSTD_inBuffer src{in, in_n, 0};
    ZSTD_outBuffer dst{out, out_n, 0};
    const std::size_t rc = ZSTD_decompressStream(d_, &dst, &src);
    if (ZSTD_isError(rc)) fail(ReadFailure::data, ZSTD_getErrorName(rc));
    in += src.pos;
    in_n -= src.pos;
    out_n = dst.pos;
    // Zero means that a frame is fully decoded and flushed. Any other value that is no error is a
    // hint about the next input size, so decoding goes on.
    return rc == 0;
  }

 private:
  ZSTD_DStream* d_;
};

// The compression methods read here.
enum Method : std::uint16_t { kStored = 0, kDeflate = 8, kBzip2 = 12, kLzma = 14, kZstd = 93, kXz = 95 };

// Must match the cases of decoder_for() plus kStored: open_entry() refuses the rest, which is why
// copy_entry() can use its decoder without a null check.
bool known_method(std::uint16_t method) {
  return method == kStored || method == kDeflate || method == kBzip2 || method == kLzma || method == kZstd ||
         method == kXz;
}

std::unique_ptr<Decoder> decoder_for(const CentralEntry& e) {
  switch (e.method) {
    case kDeflate: return std::make_unique<Inflate>();
    case kBzip2: return std::make_unique<Bunzip>();
    // General-purpose bit 1: the data ends with an end marker.
    case kLzma:
      // Both cases pass a size, because an empty optional would select xz.
      return std::make_unique<Unxz>((e.flags & 0x2) != 0 ? std::optional<std::uint64_t>(UINT64_MAX)
                                                          : std::optional<std::uint64_t>(e.uncompressed_size));
    case kZstd: return std::make_unique<Unzstd>();
    case kXz: return std::make_unique<Unxz>(std::nullopt);
    default: return nullptr;
  }
}

}  // namespace

void require_stored_or_deflate(const CentralEntry& e) {
  if (e.method != kStored && e.method != kDeflate) fail(ReadFailure::entry, kEntryMethod);
}

std::uint64_t Archive::open_entry(const CentralEntry& e) const {
  if (e.encrypted()) fail(ReadFailure::entry, kEntryEncrypted);
  if (!known_method(e.method)) fail(ReadFailure::entry, kEntryMethod);
  unsigned char h[kLocalRecordBytes];
  if (!read_at(e.local_header_offset, h, sizeof h) || u32(h) != kLocalSignature)
    fail(ReadFailure::entry, kEntryLocalHeader);
  // The local header has its own name and extra lengths, which may differ from the central ones,
  // so the data start is worked out from these. A header at 100 with an 8-byte name and no extra
  // field puts the data at 100 + 30 + 8 = 138.
  const std::uint64_t data = e.local_header_offset + kLocalRecordBytes + u16(h + 26) + u16(h + 28);
  if (data > source_.size || e.compressed_size > source_.size - data) fail(ReadFailure::entry, kEntryPastEnd);
  return data;
}

void Archive::copy_entry(const CentralEntry& e, const std::function<void(std::string_view)>& sink) const {
  std::uint64_t in_at = open_entry(e);
  std::uint64_t in_left = e.compressed_size;
  // One byte past the declared size is enough to prove the data too long: a declared size of 10
  // gives a cap of 11, and an eleventh byte fails the check at the end. For the largest value the
  // + 1 would wrap to 0, so it is left out.
  const std::uint64_t cap = e.uncompressed_size == std::numeric_limits<std::uint64_t>::max()
                                ? e.uncompressed_size
                                : e.uncompressed_size + 1;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  std::string in(kReadBlock, '\0'), out(kReadBlock, '\0');
  const auto emit = [&](const char* p, std::size_t n) {
    // Cutting the block to what the cap still allows keeps produced from passing cap, so the
    // subtraction cannot wrap.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, cap - produced));
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
    produced += n;
    // The sink receives data before length and CRC are known, so what it collected counts only
    // once copy_entry() has returned without throwing.
    sink(std::string_view(p, n));
  };
  const auto read_block = [&] {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left, kReadBlock));
    if (!read_at(in_at, in.data(), n)) fail(ReadFailure::data, "read error");
    in_at += n;
    in_left -= n;
    return n;
  };
  if (e.method == kStored) {
    while (in_left > 0 && produced < cap) emit(in.data(), read_block());
  } else {
    const std::unique_ptr<Decoder> decoder = decoder_for(e);
    const char* next = in.data();
    std::size_t available = 0;
    bool ended = false;
    bool out_full = false;  // the decoder may hold more output without new input
    while (!ended && produced < cap) {
      // New input is read only when the old is used up and the last call left room in the output
      // block. After a full block the decoder is called again first, even with no input, to fetch
      // what it may still hold.
      if (available == 0 && !out_full) {
        if (in_left == 0) fail(ReadFailure::data, "unexpected end of compressed data");
        available = read_block();
        next = in.data();
      }
      std::size_t n = out.size();
      const std::size_t before = available;
      ended = decoder->run(next, available, out.data(), n);
      // Input at hand, none of it taken and nothing written: the next round would be the same,
      // without end. When before is 0 an empty call is normal; it clears out_full, and the next
      // round reads a block.
      if (!ended && n == 0 && available == before && before != 0) fail(ReadFailure::data, "invalid compressed data");
      out_full = n == out.size();
      emit(out.data(), n);
    }
  }
  // Length is judged before the CRC, so data that is cut off or too long is reported as a size
  // failure, not as a bad checksum.
  if (produced > e.uncompressed_size) fail(ReadFailure::size, kDataLonger);
  if (produced < e.uncompressed_size) fail(ReadFailure::size, kDataShorter);
  if (crc != e.crc32) fail(ReadFailure::data, kDataChecksum);
}

namespace {

std::optional<std::string> from_gb18030(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open("GB18030", &status);
  if (U_FAILURE(status)) return std::nullopt;
  // The converter's default is to put a substitute character for bytes it cannot read. Stopping
  // makes them an error, which lets the callers use this function as a test for GB18030.
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // No GB18030 byte yields more than one UTF-16 unit (four bytes give at most two), so the buffer
  // is large enough for any input.
  std::u16string wide(bytes.size() * 2 + 2, u'\0');
  const int32_t n = ucnv_toUChars(conv, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                  static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return std::nullopt;
  wide.resize(static_cast<std::size_t>(n));
  // A UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes four for its two
  // units. The extra byte leaves room for a terminator.
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, reinterpret_cast<const UChar*>(wide.data()),
              n, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Valid UTF-8 with a character of three bytes or more (U+0800 on: CJK among
// them), which GBK text seldom forms by chance; its two-byte pairs it often does.
bool has_wide_utf8(std::string_view bytes) {
  // In valid UTF-8 a byte from 0xE0 on can only lead a sequence of three or four bytes. The test
  // means nothing for other bytes, so the caller checks validity first.
  return std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xE0; });
}

}  // namespace

std::optional<std::string> decode_entry_name(const CentralEntry& entry) {
  if (text::is_valid_utf8(entry.raw_name)) return entry.raw_name;
  // The flag promises UTF-8, so bytes that break the promise are not tried as GB18030.
  if (entry.utf8_flag) return std::nullopt;
  return from_gb18030(entry.raw_name);
}

std::vector<std::optional<std::string>> decode_entry_names(const CentralDirectory& dir) {
  bool any_flagged = false;
  bool not_utf8 = false;
  bool wide_utf8 = false;
  bool all_gb18030 = true;
  // This pass only gathers evidence. No name is decoded until all have been seen, because a single
  // name can settle how the others are read.
  for (const CentralEntry& entry : dir.entries) {
    if (entry.utf8_flag) {
      any_flagged = true;
      continue;
    }
    // ASCII reads the same either way, so such a name says nothing about the code page.
    if (is_ascii(entry.raw_name)) continue;
    if (!text::is_valid_utf8(entry.raw_name))
      not_utf8 = true;
    else if (has_wide_utf8(entry.raw_name))
      wide_utf8 = true;
    if (!from_gb18030(entry.raw_name)) all_gb18030 = false;
  }
  // The unflagged names of one archive share one code page: GB18030 when one
  // of them is no UTF-8, or when the archive shows no sign of UTF-8 at all
  // (no flagged entry, no character past two bytes) and GB18030 reads them all.
  const bool legacy = not_utf8 || (!any_flagged && !wide_utf8 && all_gb18030);
  std::vector<std::optional<std::string>> names;
  names.reserve(dir.entries.size());
  for (const CentralEntry& entry : dir.entries) {
    if (entry.utf8_flag || is_ascii(entry.raw_name) || !legacy) {
      names.push_back(decode_entry_name(entry));
      continue;
    }
    auto name = from_gb18030(entry.raw_name);
    // Another name may have made the archive count as GB18030 while this one cannot be read so;
    // valid UTF-8 is then kept as it is. A name that fits neither still gets an empty slot, so
    // positions match those of dir.entries.
    if (!name && text::is_valid_utf8(entry.raw_name)) name = entry.raw_name;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace quillora::zip
