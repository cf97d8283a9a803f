/*
 * Turns a staged import.zip into library notes by first rewriting it as a restricted restore.zip.
 * ArchiveFile parses the ZIP and streams its entry data; validate_notes_zip checks every directory
 * record before writing, then repacks the plain notes and attachments under one new folder, and
 * import_zip_archive receives only that result. The command does all this inside one local
 * operation with the library-switch mutex held, so the library cannot change between the check and
 * the import.
 */
#include "commands/archive_import.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <set>

#include "access/path_policy.h"
#include "commands/archive_export_commands.h"
#include "commands/file_commands_frame.h"
#include "commands/import_commands.h"
#include "commands/import_paths.h"
#include "commands/notes_archive.h"
#include "core/error.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "core/zip_writer.h"
#include "shell/command_args.h"
#include "sync/local_operation.h"

namespace quillora::commands {

namespace fs = std::filesystem;
using shell::CommandContext;
using shell::CommandEntry;
using shell::CommandMode;

namespace {

constexpr std::string_view kLibrarySwitchedImport = "笔记库已切换，请重新导入";
constexpr std::string_view kBadToken = "导入任务无效";
constexpr std::string_view kFolderTaken = "导入目录重名，请重新选择文件";
constexpr std::string_view kNotAZip = "请选择有效的 ZIP 笔记包";
constexpr std::string_view kTooManyEntries = "ZIP 文件数量超过 20000，请分批导入";
constexpr std::string_view kOutsidePath = "ZIP 含越界路径，已停止导入";
constexpr std::string_view kDuplicatePath = "ZIP 含重复文件路径，已停止导入";
constexpr std::string_view kSymlink = "ZIP 含符号链接，已停止导入";
constexpr std::string_view kTooLarge = "解压内容超过 1 GB，请分批导入";
constexpr std::string_view kNoteTooLarge = "单篇笔记超过 16 MB";
constexpr std::string_view kNoNotes = "ZIP 中没有可导入的笔记";
constexpr std::string_view kBadPath = "ZIP 路径无效";
constexpr std::string_view kSizeMismatch = "ZIP 文件大小校验失败";
constexpr std::string_view kImportName = "import.zip";
constexpr std::string_view kRestoreName = "restore.zip";
constexpr std::string_view kImportFolderPrefix = "导入-";

// Values as u32 reads them, low byte first: 0x06054b50 stands in the file as the bytes 50 4b 05
// 06.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// Sizes in bytes of the fixed part of each record; names, extra fields and comments of variable
// length follow it.
constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kCentralRecord = 46;
constexpr std::size_t kLocalRecord = 30;
constexpr std::size_t kBlock = 64 * 1024;

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// ZIP fields are little-endian and may be unaligned, hence the bytewise reads: 50 4b gives 0x4b50.
// The caller must have checked that the bytes exist.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift, because 0x80 or more shifted by 24 as an int
// would reach the sign bit.
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// One central-directory record, as declared.
struct CdEntry {
  std::string name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t external = 0;
  std::uint32_t local_offset = 0;
};

// A read-only ZIP file: the central directory and each entry's data. The
// entry data is inflated here (stored and Deflate), so every byte that comes
// out is counted against the declared size.
class ArchiveFile {
 public:
  explicit ArchiveFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) fail(notes_archive::io_error_text({errno, std::generic_category()}));
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) fail(notes_archive::io_error_text({errno, std::generic_category()}));
    size_ = static_cast<std::uint64_t>(end);
  }
  ~ArchiveFile() { ::close(fd_); }
  // The object owns its descriptor; a copy would close it twice.
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // The end record's entry count, directory size and offset; kNotAZip when
  // there is none.
  void read_end_record() {
    // The record's comment is at most 65535 bytes long, so the record starts within the last 65557
    // bytes. A smaller file is read whole.
    const std::uint64_t tail = std::min<std::uint64_t>(size_, kEndRecord + 0xffff);
    std::string buf(tail, '\0');
    if (!read_at(size_ - tail, buf.data(), buf.size())) fail(kNotAZip);
    const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
    // Searches backwards, so the signature nearest the end wins. A 100-byte buffer is tried first
    // at i = 78; one shorter than 22 bytes skips the loop and ends in kNotAZip.
    for (std::size_t i = buf.size() >= kEndRecord ? buf.size() - kEndRecord + 1 : 0; i-- > 0;) {
      if (u32(b + i) != kEndSignature) continue;
      count_ = u16(b + i + 10);
      cd_size_ = u32(b + i + 12);
      cd_offset_ = u32(b + i + 16);
      end_at_ = size_ - tail + i;
      // The directory must end at or before the end record, which also bounds the buffer
      // read_directory allocates by the file's size. The sum is made in 64 bits because two 32-bit
      // values can overflow 32.
      if (static_cast<std::uint64_t>(cd_offset_) + cd_size_ > end_at_) fail(kNotAZip);
      return;
    }
    fail(kNotAZip);
  }
  std::uint64_t declared_count() const { return count_; }

  // Needs read_end_record first, which sets the count, size and offset used here. Entries come
  // back in directory order.
  std::vector<CdEntry> read_directory() {
    std::string dir(cd_size_, '\0');
    if (!read_at(cd_offset_, dir.data(), dir.size())) fail(kNotAZip);
    const auto* b = reinterpret_cast<const unsigned char*>(dir.data());
    std::vector<CdEntry> out;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count_; ++i) {
      // The fixed part must fit before its fields are read; the variable part is checked below,
      // once its lengths are known.
      if (at + kCentralRecord > dir.size() || u32(b + at) != kCentralSignature) fail(kNotAZip);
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
      if (at + kCentralRecord + name_len + extra + comment > dir.size()) fail(kNotAZip);
      e.name.assign(dir.data() + at + kCentralRecord, name_len);
      // A record with an 8-byte name and neither extra field nor comment advances by 54 bytes.
      at += kCentralRecord + name_len + extra + comment;
      out.push_back(std::move(e));
    }
    return out;
  }

  // Where the entry's data starts; throws the reason it cannot be opened.
  std::uint64_t open_entry(const CdEntry& e) {
    // Bit 0 marks encryption. Methods 0 and 8, stored and Deflate, are the two that copy_entry can
    // read.
    if (e.flags & 1) fail("ZIP 条目已加密");
    if (e.method != 0 && e.method != 8) fail("不支持的 ZIP 压缩方式");
    unsigned char h[kLocalRecord];
    if (!read_at(e.local_offset, h, sizeof h) || u32(h) != kLocalSignature) fail("ZIP 本地文件头无效");
    // The local header has its own name and extra lengths, which may differ from the directory's.
    // With offset 100, name 8 and extra 4, the data starts at 100 + 30 + 8 + 4 = 142.
    const std::uint64_t data = std::uint64_t{e.local_offset} + kLocalRecord + u16(h + 26) + u16(h + 28);
    if (data + e.compressed > size_) fail("ZIP 条目超出文件末尾");
    return data;
  }

  // Streams the entry's bytes to sink, at most declared + 1; throws
  // zip_verify_error on damage and kSizeMismatch on a wrong length.
  template <class Sink>
  void copy_entry(const CdEntry& e, Sink&& sink) {
    std::uint64_t in_at = open_entry(e);
    std::uint64_t in_left = e.compressed;
    // The one byte beyond the declared size exposes an overlong entry: for size 10, output stops
    // at 11 and the length check below fails, however much more the data would expand to.
    const std::uint64_t cap = std::uint64_t{e.size} + 1;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    std::string in(kBlock, '\0'), out(kBlock, '\0');
    // Clamps to the cap, then adds the bytes to the checksum and passes the same bytes on. The
    // sink gets them before the final checks, so after a throw its output must be discarded.
    const auto emit = [&](const char* p, std::size_t n) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, cap - produced));
      crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
      produced += n;
      sink(std::string_view(p, n));
    };
    if (e.method == 0) {
      while (in_left > 0 && produced < cap) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left, kBlock));
        if (!read_at(in_at, in.data(), n)) fail(zip_verify_error("read error"));
        in_at += n;
        in_left -= n;
        emit(in.data(), n);
      }
    } else {
      z_stream zs{};
      // Negative window bits select raw Deflate, as ZIP data carries no zlib header.
      if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) fail(zip_verify_error("inflate init failed"));
      // Frees the inflate state on every way out, including a throw from the sink.
      struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
      } end{&zs};
      int rc = Z_OK;
      while (rc != Z_STREAM_END && produced < cap) {
        // Refilled only when used up, since inflate can stop on a full output buffer with input
        // still waiting.
        if (zs.avail_in == 0) {
          if (in_left == 0) fail(zip_verify_error("unexpected end of compressed data"));
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left, kBlock));
          if (!read_at(in_at, in.data(), n)) fail(zip_verify_error("read error"));
          in_at += n;
          in_left -= n;
          zs.next_in = reinterpret_cast<Bytef*>(in.data());
          zs.avail_in = static_cast<uInt>(n);
        }
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that this call made no progress; the next turn brings fresh output
        // space and, if needed, more input.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
          fail(zip_verify_error(zs.msg ? zs.msg : "invalid compressed data"));
        emit(out.data(), out.size() - zs.avail_out);
      }
    }
    // Checked before the checksum, so an entry cut off at the cap is reported as a wrong size.
    if (produced != e.size) fail(kSizeMismatch);
    if (crc != e.crc) fail(zip_verify_error("invalid checksum"));
  }

 private:
  // Reads exactly n bytes or returns false. pread may deliver fewer, so the rest is asked for
  // again; an interrupted call is retried, while end of file and other errors both give false.
  bool read_at(std::uint64_t offset, void* buf, std::size_t n) const {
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

  int fd_;
  std::uint64_t size_ = 0;
  std::uint64_t count_ = 0;
  std::uint32_t cd_size_ = 0;
  std::uint32_t cd_offset_ = 0;
  std::uint64_t end_at_ = 0;
};

bool is_sep(char c) { return c == '/' || c == '\\'; }

// False for a name that leaves the archive: NUL, a root, drive or "//"
// prefix, or ".." below the top.
bool has_enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && is_sep(name[0])) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  // Counts the folders below the top: "a/../b" goes 1, 0, 1 and passes, while "a/../../b" goes 1,
  // 0, -1 and is refused. Empty parts and "." change nothing.
  long depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_sep(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// Gives names one separator style, so that "a\b.md" and "a/b.md" are handled alike.
std::string slashed(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The high byte of made_by is the host system, 3 for Unix, in which case the upper half of
// external holds the file mode. A mode of 0120777 masked with 0170000 leaves 0120000, a symbolic
// link.
bool is_unix_symlink(const CdEntry& e) {
  return (e.made_by >> 8) == 3 && e.external != 0 && ((e.external >> 16) & 0170000) == 0120000;
}

bool is_folder_entry(std::string_view name) { return !name.empty() && is_sep(name.back()); }

// Kept by the repack: a plain file of a note or attachment type.
bool repack_keeps(const CdEntry& e) {
  // A false result makes the repack skip the entry; it does not stop the import.
  if (!has_enclosed_name(e.name) || is_folder_entry(e.name)) return false;
  const std::string name = slashed(e.name);
  if (!notes_archive::is_plain_library_path(name)) return false;
  return is_note_file_extension(name) || is_importable_attachment(name);
}

}  // namespace

// The first loop refuses the whole archive for one bad entry, even an entry the repack would skip.
// Only when all have passed is restore created and written, with folder_name as the top folder of
// each kept entry.
void validate_notes_zip(const fs::path& archive_path, const fs::path& restore, const std::string& folder_name) {
  ArchiveFile archive(archive_path);
  archive.read_end_record();
  // Checked before the directory is loaded and its records are built.
  if (archive.declared_count() > kMaxArchiveEntries) fail(kTooManyEntries);
  const std::vector<CdEntry> entries = archive.read_directory();

  std::set<std::string> keys;
  std::uint64_t total = 0;
  std::uint64_t notes = 0;
  for (const CdEntry& e : entries) {
    archive.open_entry(e);
    if (!has_enclosed_name(e.name)) fail(kOutsidePath);
    // The key ignores case and separator style: "Notes\A.md" and "notes/a.md" both become
    // "notes/a.md", which a case-insensitive file system would hold as one file.
    if (!keys.insert(text::to_lower_full(text::lossy_utf8(slashed(e.name)))).second) fail(kDuplicatePath);
    if (is_unix_symlink(e)) fail(kSymlink);
    // Declared sizes are enough for this limit, because copy_entry refuses a repacked entry whose
    // data has another length.
    total += e.size;
    if (total > kMaxArchiveBytes) fail(kTooLarge);
    if (is_note_file_extension(slashed(e.name)) && !is_folder_entry(e.name)) {
      if (e.size > kMaxArchiveNoteBytes) fail(kNoteTooLarge);
      // Only a note the repack keeps can be imported.
      if (repack_keeps(e)) ++notes;
    }
  }
  if (notes == 0) fail(kNoNotes);

  try {
    // Stored writes the entries uncompressed, so restore.zip can be much larger than the archive
    // it comes from.
    zip_writer::ZipWriter writer(restore, std::chrono::system_clock::now(), zip_writer::Method::Stored);
    for (const CdEntry& e : entries) {
      archive.open_entry(e);
      if (!has_enclosed_name(e.name)) fail(kBadPath);
      if (!repack_keeps(e)) continue;
      writer.begin_entry(folder_name + "/" + slashed(e.name));
      archive.copy_entry(e, [&](std::string_view bytes) { writer.write(bytes); });
    }
    writer.finish();
  } catch (const zip_writer::ZipWriteError& e) {
    // An io failure keeps its own message; the other kinds are worded by zip_error_text.
    fail(e.kind() == zip_writer::FailureKind::io ? std::string(e.what()) : notes_archive::zip_error_text(e));
  }
}

// Eight characters of a new UUID follow the time stamp to keep apart imports that share a stamp.
std::string import_folder_name() {
  return std::string(kImportFolderPrefix) + time::file_stamp(std::chrono::system_clock::now()) + "-" +
         uuid::new_v4().substr(0, 8);
}

namespace {

Json import_local_notes_archive(CommandContext& ctx, const Json& args) {
  const auto root = shell::required_arg<std::string>(ctx, args, "root");
  const auto token = shell::required_arg<std::string>(ctx, args, "token");
  const auto policy = file_frame::policy_of(ctx);
  const auto db = file_frame::db_of(ctx);

  const fs::path trusted = policy->notes_root();
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(fs::path(root), ec);
  if (ec) throw Error(notes_archive::io_error_text(ec));
  // Refuses early, before waiting for any lock; the root is compared again below.
  if (!path_policy::same_path(canonical_root, trusted)) fail(kLibrarySwitchedImport);
  const auto parsed = uuid::parse(token);
  // Only canonical UUID text survives the round trip, so the token can add just one plain folder
  // name to exports_dir().
  if (!parsed || uuid::to_hyphenated(*parsed) != token) fail(kBadToken);
  const fs::path staging = exports_dir() / token;

  // The local operation comes first and the switch mutex second, the same order as in the notes
  // export; opposite orders could leave the two waiting for each other.
  const ImportSummary summary = sync::local_operation::run_local_operation([&] {
    std::unique_lock library(policy->switch_mutex());
    const auto current = policy->trusted_root();
    // The library may have been switched while this call waited for the locks.
    if (!current || !path_policy::same_path(*current, trusted)) fail(kLibrarySwitchedImport);
    const std::string folder = import_folder_name();
    // The name must be free, or the imported notes would mix with a folder already there.
    if (file_frame::exists_no_follow(*current / folder)) fail(kFolderTaken);
    const fs::path restore = staging / kRestoreName;
    // restore.zip is ours: it goes whatever the outcome.
    struct RemoveRestore {
      fs::path path;
      ~RemoveRestore() {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
    } cleanup{restore};
    // Runs after cleanup is declared, so a partly written restore.zip is removed when validation
    // throws. import.zip itself is left in the staging folder.
    validate_notes_zip(staging / kImportName, restore, folder);
    return import_zip_archive(restore, *current, *db);
  });
  return summary;
}

}  // namespace

std::vector<CommandEntry> archive_import_commands() {
  return {{"import_local_notes_archive", CommandMode::Async, import_local_notes_archive}};
}

}  // namespace quillora::commands
