/*
 * Copies a chat archive into the session's work folder, checks its directory, stages attachments
 * of the permitted types and picks one text as the transcript, then builds a preview with a
 * duplicate look-up in the library database. Scanning takes no library lock and leaves results
 * both in its return value and in the session. The preview step takes the locks and relies on the
 * digest found while scanning, so it has to come second. Failures that end the import leave as
 * exceptions. Hashing the archive and parsing text entries overlap with the copying, each on
 * another thread.
 */
#include "wechat/archive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <fstream>
#include <optional>
#include <future>
#include <semaphore>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/zip.h"
#include "db/database.h"
#include "db/listings.h"
#include "platform/durable_file.h"
#include "platform/fd.h"
#include "platform/file_read.h"

namespace quillora::wechat {
namespace fs = std::filesystem;

namespace {

constexpr std::array kAttachmentTypes = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "heic", "heif",
                                         "avif", "mp4", "mov", "m4v", "webm", "mp3", "m4a", "wav",
                                         "aac", "ogg", "amr", "pdf", "doc", "docx", "ppt", "pptx",
                                         "xls", "xlsx", "txt", "csv", "zip"};

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }
// Must directly follow the failed system call, before anything else can change errno.
[[noreturn]] void fail_errno() { throw Error(error_text::io_errno(errno)); }

void write_all(int fd, const char* data, std::size_t size) {
  if (const auto ec = platform::durable_file::write_fully(fd, std::string_view(data, size)))
    throw Error(error_text::io_errno(ec.value()));
}

// Staged files take the mode of the note's resources, which the commit may
// link to them; the session's folder (0700) keeps them private meanwhile.
constexpr mode_t kStagedFileMode = 0644;

// Flushes and closes a staged copy.
void flush_and_close(platform::Fd& fd) {
  if (const auto ec = platform::durable_file::flush(fd.get())) throw Error(error_text::io_errno(ec.value()));
  // A close can still report a failed write, so its result counts as a failure of the copy too.
  if (const auto ec = fd.close()) throw Error(error_text::io_errno(ec.value()));
}

struct Copied {
  std::uint64_t size = 0;
  std::string sha256;
};

// SHA-256 of the blocks handed over, computed on a thread of its own while
// the next block is read and written. The two buffers take turns: next()
// waits until the hasher is done with the one it returns.
class PipelinedDigest {
 public:
  // The thread starts inside the constructor and uses the buffers, semaphores and digest at once,
  // which is why hasher_ is the last member: members are initialised in order of declaration.
  PipelinedDigest() : hasher_([this] { run(); }) {}
  PipelinedDigest(const PipelinedDigest&) = delete;
  PipelinedDigest& operator=(const PipelinedDigest&) = delete;
  ~PipelinedDigest() {
    // When an exception leaves the copy loop the hasher is still waiting for a block. Destroying a
    // joinable thread would end the program, so the input is closed and the thread joined first.
    if (hasher_.joinable()) (void)finish_hex();
  }

  std::span<char> next() {
    // Two permits stand for two buffers. A permit taken here comes back only after the hasher has
    // finished a block, so next() may be repeated once without a hand_over, as finish_hex does
    // after the last read. A further call would wait forever.
    free_.acquire();
    return buffers_[slot_];
  }
  // The first `size` bytes of the buffer next() returned; 0 ends the input.
  void hand_over(std::size_t size) {
    // The size is stored before the release, and the semaphore makes it visible to the hasher.
    // From then on the buffer belongs to the hasher until next() returns it again.
    sizes_[slot_] = size;
    slot_ ^= 1;
    filled_.release();
  }
  std::string finish_hex() {
    // Waits for a buffer so that the end mark does not overwrite a size the hasher has yet to
    // read. Can be called once, as it joins the thread; hex_ may be read only after that join.
    next();
    hand_over(0);
    hasher_.join();
    return hex_;
  }

 private:
  void run() {
    // Both sides start at slot 0 and alternate, so the hasher meets the blocks in the order they
    // were handed over.
    for (int slot = 0;; slot ^= 1) {
      filled_.acquire();
      if (sizes_[slot] == 0) break;
      digest_.update(std::string_view(buffers_[slot].data(), sizes_[slot]));
      free_.release();
    }
    hex_ = digest_.finish_hex();
  }

  std::array<std::vector<char>, 2> buffers_{std::vector<char>(kCopyBlock), std::vector<char>(kCopyBlock)};
  std::array<std::size_t, 2> sizes_{};
  int slot_ = 0;
  std::counting_semaphore<2> free_{2};
  std::counting_semaphore<2> filled_{0};
  hash::Sha256 digest_;
  std::string hex_;
  std::thread hasher_;
};

// The archive copy: hashed while it is written, bounded by the archive cap.
std::string copy_archive(ChatImportSession& session, const fs::path& source, const fs::path& target) {
  const platform::Fd in = platform::open_path(source, O_RDONLY);
  if (!in) fail_errno();
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) fail_errno();
  // Refuses an oversized file before anything is copied. The running total in the loop covers a
  // source that grows during the copy.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxArchiveBytes) fail(kArchiveTooLarge);
  platform::Fd out = platform::open_path(target, O_WRONLY | O_CREAT | O_TRUNC, kStagedFileMode);
  if (!out) fail_errno();
  PipelinedDigest digest;
  std::uint64_t total = 0;
  if (session.cancelled.load()) fail(kCancelledOrTimedOut);
  for (;;) {
    if (session.expired()) fail(kCancelledOrTimedOut);
    // Blocks while the hasher still works on this buffer, which limits the copy to two blocks in
    // memory.
    const std::span<char> block = digest.next();
    ssize_t n;
    while ((n = ::read(in.get(), block.data(), block.size())) < 0 && errno == EINTR) {
    }
    if (n < 0) throw Error(std::string(kReadFailedPrefix) + error_text::io_errno(errno));
    // Leaves the loop holding an unused buffer; finish_hex then takes the second permit and
    // thereby waits for the last full block.
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxArchiveBytes) fail(kPastSizeLimit);
    write_all(out.get(), block.data(), static_cast<std::size_t>(n));
    // Only the n bytes just read are passed on; the rest of the buffer may hold bytes of an
    // earlier block.
    digest.hand_over(static_cast<std::size_t>(n));
    if (session.cancelled.load()) fail(kCancelledOrTimedOut);
  }
  std::string hex = digest.finish_hex();
  flush_and_close(out);
  return hex;
}

// Stops as soon as more bytes come out than the entry declares.
Copied copy_chat_entry(const zip::Archive& archive, const zip::CentralEntry& entry, int out,
                       ChatImportSession& session) {
  hash::Sha256 digest;
  Copied copied;
  if (session.cancelled.load()) fail(kCancelledOrTimedOut);
  try {
    archive.copy_entry(entry, [&](std::string_view block) {
      if (session.expired()) fail(kCancelledOrTimedOut);
      // Counted and compared before the write, so excess bytes do not reach the disk. If an entry
      // declares 100 bytes and two blocks of 64 arrive, the second brings the count to 128 and
      // fails unwritten. An entry that ends short is left to the caller's comparison.
      copied.size += block.size();
      if (copied.size > kMaxEntryBytes) fail(kPastSizeLimit);
      if (copied.size > entry.uncompressed_size) fail(kLengthMismatch);
      write_all(out, block.data(), block.size());
      digest.update(block);
      if (session.cancelled.load()) fail(kCancelledOrTimedOut);
    });
  } catch (const zip::ReadError& e) {
    if (e.kind() == zip::ReadFailure::size) fail(kLengthMismatch);
    throw Error(std::string(kReadFailedPrefix) + e.what());
  }
  copied.sha256 = digest.finish_hex();
  return copied;
}

// Covers the C0 range, DEL and the C1 range, on code points rather than bytes; the bytes 0x80 to
// 0x9F also occur inside ordinary multi-byte characters.
bool has_control(std::string_view name) {
  for (char32_t c : text::to_u32(name))
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

std::string trim_slashes(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return std::string(name);
}

// An empty part arises from a leading or doubled slash, so "/a" and "a//b" are refused along with
// "." and "..". Trailing slashes must be trimmed beforehand, or each folder entry would fail.
bool has_bad_part(std::string_view trimmed) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = trimmed.find('/', start);
    const std::string_view part = trimmed.substr(start, slash == std::string_view::npos ? trimmed.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool allowed_file_type(const zip::CentralEntry& entry) {
  if (entry.host_system() != zip::kHostUnix) return true;
  // Unix hosts keep the file mode in the upper 16 bits. 0x81A40000 gives 0x81A4 and, masked,
  // 0x8000, a regular file; 0x4000 is a folder and 0 means no type was recorded. A symbolic link,
  // 0xA000, is refused, as are devices.
  const std::uint32_t type = (entry.external_attributes >> 16) & 0xF000;
  return type == 0 || type == 0x8000 || type == 0x4000;
}

// The first pass: every entry's name and record, then the declared sizes.
std::vector<std::string> check_entries(ChatImportSession& session, const zip::CentralDirectory& dir) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  std::uint64_t sum = 0;
  std::uint64_t previous_offset = 0;
  const std::vector<std::optional<std::string>> decoded = zip::decode_entry_names(dir);
  for (const auto& entry : dir.entries) {
    check_chat_import_active(session);
    // Offsets must rise strictly, so two records cannot point at the same local header. The first
    // entry is exempt because its offset may be 0.
    if (entry.index > 0 && entry.local_header_offset <= previous_offset)
      throw Error(std::string(kUnreadablePrefix) + "entries are not stored in central directory order");
    previous_offset = entry.local_header_offset;
    if (entry.raw_name.size() > kMaxEntryNameBytes) fail(kUnsafeArchive);
    const std::optional<std::string>& name = decoded[entry.index];
    if (!name) fail(kUnsafeArchive);
    const std::string trimmed = trim_slashes(*name);
    if (trimmed.empty() || name->find_first_of("\\:") != std::string::npos || has_control(*name) ||
        name->find('\0') != std::string::npos || has_bad_part(trimmed))
      fail(kUnsafeArchive);
    // Names are compared in lower case and without trailing slashes, so "A.txt" and "a.txt" clash,
    // and so do a folder "x/" and a file "x". This uniqueness is what lets scan_chat_archive later
    // find an attachment by its original name.
    if (!seen.insert(text::to_lower_full(trimmed)).second) fail(kUnsafeArchive);
    // Method 0 is stored and 8 is deflate.
    if (entry.encrypted() || (entry.method != 0 && entry.method != 8) || !allowed_file_type(entry))
      fail(kUnsafeArchive);
    // An unsigned sum that wraps comes out smaller than before. Without this test a huge declared
    // size could bring the total back under the limit below.
    if (sum + entry.uncompressed_size < sum) fail(kBadArchiveSize);
    sum += entry.uncompressed_size;
    if (entry.uncompressed_size > kMaxEntryBytes || sum > kMaxExpandedBytes) fail(kEntryTooLarge);
    names.push_back(*name);
  }
  return names;
}

// One text entry that may become the transcript. The failure value has a meaning only while
// messages is empty.
struct Candidate {
  WechatChatAttachment file;
  std::string text;
  std::optional<std::vector<WechatChatMessage>> messages;
  ChatParseFailure failure = ChatParseFailure::unrecognised;
};

// The staged copy of `size` bytes, read whole into `bytes`; false when it
// cannot be read, has another size or is not UTF-8.
bool read_text_file(const fs::path& path, std::uint64_t size, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Sets the length to the bytes actually read, so a short file shows up as a size mismatch. The
  // peek afterwards catches a file longer than expected.
  bytes.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* data, std::size_t n) {
    in.read(data, static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount());
  });
  return bytes.size() == size && in.peek() == std::ifstream::traits_type::eof() && text::is_valid_utf8(bytes);
}

// A text entry read back, normalized and parsed on a thread of its own while
// the next entries are staged. Its buffer is taken by the staging thread, so
// that the text lives in that thread's heap like the rest of the preview.
struct TextRead {
  Candidate candidate;
  bool readable = false;
};

std::string last_component(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

std::optional<std::string> chat_attachment_extension(std::string_view name) {
  const std::string component = last_component(name);
  const std::size_t dot = component.rfind('.');
  // The dot must not come first, so ".txt" has no extension. In ".." the last dot is at position
  // 1, which is why that name is tested separately. "photo.JPG" gives "jpg", and "a." gives an
  // empty extension that is not in the list.
  if (dot == std::string::npos || dot == 0 || component == "..") return std::nullopt;
  const std::string ext = text::ascii_lower(component.substr(dot + 1));
  for (std::string_view type : kAttachmentTypes)
    if (ext == type) return ext;
  return std::nullopt;
}

ParsedChatArchive scan_chat_archive(ChatImportSession& session, const fs::path& source) {
  const fs::path copy = session.work_dir / "source.zip";
  // Everything after this reads the copy, so the digest describes the very bytes that are parsed
  // even if the source changes meanwhile.
  const std::string digest = copy_archive(session, source, copy);
  {
    std::lock_guard lock(session.sha_mutex);
    session.archive_sha256 = digest;
  }

  std::optional<zip::Archive> archive;
  try {
    archive.emplace(platform::zip_file_source(copy));
  } catch (const zip::ReadError& e) {
    throw Error(error_text::io_errno(e.code()));
  }
  zip::CentralDirectory dir;
  try {
    dir = archive->read_directory(kMaxArchiveBytes, kMaxChatEntries, kEntryCount);
  } catch (const Error& e) {
    // The entry count message is passed on unchanged; other errors get the prefix for an
    // unreadable archive.
    if (std::string_view(e.what()) == kEntryCount) throw;
    throw Error(std::string(kUnreadablePrefix) + e.what());
  }
  if (dir.entries.empty()) fail(kEntryCount);
  const std::vector<std::string> names = check_entries(session, dir);

  const fs::path media = session.work_dir / "media";
  // Fails if the folder already exists, so a work folder serves for one scan only.
  if (::mkdir(media.c_str(), 0700) != 0) fail_errno();
  ParsedChatArchive result;
  std::vector<Candidate> candidates;
  // A deque, because the worker holds references into its element and emplace_back leaves
  // references to existing elements valid, which a vector would not.
  std::deque<TextRead> texts;
  // The future from std::async waits in its destructor. Being destroyed before texts, it keeps a
  // worker from writing into freed elements when an exception ends the loop.
  std::vector<std::future<void>> reading;  // after `texts`: ended before they go
  std::size_t skipped = 0;
  for (std::size_t j = 0; j < dir.entries.size(); ++j) {
    check_chat_import_active(session);
    const auto& record = dir.entries[j];
    const std::string& name = names[j];
    if (name.ends_with('/')) continue;
    const auto ext = chat_attachment_extension(name);
    if (!ext) {
      // Folder entries have already been passed over, so the count in the warning covers files of
      // other types only.
      ++skipped;
      continue;
    }
    // A stored entry holds exactly its uncompressed bytes.
    if (record.method == 0 && record.compressed_size != record.uncompressed_size) fail(kLengthMismatch);
    // The staged name is built from the position and a listed extension, so no part of the
    // archive's own name reaches the file system. Entry 12, "a/b.JPG", becomes "media-12.jpg".
    const std::string file_name = "media-" + std::to_string(j) + "." + *ext;
    const fs::path target = media / file_name;
    platform::Fd out = platform::open_path(target, O_WRONLY | O_CREAT | O_TRUNC, kStagedFileMode);
    if (!out) fail_errno();
    const Copied copied = copy_chat_entry(*archive, record, out.get(), session);
    if (copied.size != record.uncompressed_size) fail(kLengthMismatch);
    // The file is complete and closed before a worker opens it by name.
    flush_and_close(out);
    result.attachments.push_back({name, file_name, copied.sha256, copied.size});
    // A longer text is not considered as transcript but remains an attachment.
    if (*ext == "txt" && copied.size <= kMaxChatTextBytes) {
      if (!reading.empty()) reading.back().wait();  // one at a time
      TextRead& read = texts.emplace_back();
      Candidate& c = read.candidate;
      // A copy, since the attachments vector may move its elements while the worker still reads
      // the size.
      c.file = result.attachments.back();
      // Allocates on this thread; the worker's resize to the same size then fits the reserved
      // capacity.
      c.text.reserve(static_cast<std::size_t>(copied.size));
      reading.push_back(std::async(std::launch::async, [&read, &c, target] {
        if (!read_text_file(target, c.file.size, c.text)) return;
        normalize_chat_text_in_place(c.text);
        c.messages = parse_chat_messages(c.text, &c.failure);
        read.readable = true;
      }));
    }
  }
  // Besides waiting, get() rethrows an exception from a worker. Only after this loop may the
  // candidates be read or moved.
  for (auto& done : reading) done.get();
  for (TextRead& read : texts)
    if (read.readable) candidates.push_back(std::move(read.candidate));

  // Compares in order: parsed at all, named kChatTextName, number of messages, length of the
  // normalized text. A parsed file of that name with 2 messages thus beats another with 500, while
  // an unparsed one loses to any parsed file.
  auto key = [](const Candidate& c) {
    return std::make_tuple(c.messages.has_value(), last_component(c.file.original) == kChatTextName,
                           c.messages ? c.messages->size() : std::size_t{0}, c.text.size());
  };
  // The sort is ascending and the last element is chosen. As it is stable, of two equal candidates
  // the one later in the archive wins.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Candidate& a, const Candidate& b) { return key(a) < key(b); });
  result.warnings.emplace_back(kWarnDuplicates);
  result.warnings.emplace_back(kWarnTimes);
  std::optional<WechatChatAttachment> transcript;
  if (candidates.empty()) {
    result.warnings.emplace_back(kWarnNoText);
  } else {
    Candidate& chosen = candidates.back();
    // The transcript is shown as text and not also listed as an attachment; other texts stay
    // listed. This has to precede the move below, which empties the name being compared.
    std::erase_if(result.attachments,
                  [&](const WechatChatAttachment& a) { return a.original == chosen.file.original; });
    transcript = std::move(chosen.file);
    result.text = std::move(chosen.text);
    if (chosen.messages)
      result.messages = std::move(*chosen.messages);
    else
      result.warnings.emplace_back(chosen.failure == ChatParseFailure::too_many_headers ? kWarnTooManyMessages
                                                                                        : kWarnUnparsed);
  }
  if (skipped > 0) result.warnings.push_back(std::to_string(skipped) + std::string(kWarnSkippedSuffix));

  check_chat_import_active(session);
  {
    // The session gets its own copy, without the text. It is filled before the lock is taken, so
    // the lock covers just two assignments, and a reader holding archive_mutex sees the archive
    // and its transcript change together.
    auto kept = std::make_shared<ParsedChatArchive>();
    kept->messages = result.messages;
    kept->attachments = result.attachments;
    kept->warnings = result.warnings;
    std::lock_guard lock(session.archive_mutex);
    session.archive = std::move(kept);
    session.transcript = std::move(transcript);
  }
  return result;
}

ChatImportPreview build_chat_preview(path_policy::PathPolicy& policy, db::DbState& db, const std::string& id,
                                     ChatImportSession& session, const ParsedChatArchive& archive,
                                     const std::optional<ShareSource>& share) {
  // Held until the return, so the library cannot be switched between the root check and the
  // database look-up. The order is switch mutex, writer mutex, then sha_mutex; code taking several
  // of them has to keep it to avoid a deadlock.
  std::lock_guard library(policy.switch_mutex());
  const auto trusted = policy.trusted_root();
  if (!trusted || !path_policy::same_path(*trusted, session.notes_root)) fail(kLibrarySwitched);
  std::lock_guard writer(db.writer->mutex);
  std::optional<db::NoteListItem> duplicate;
  if (share) {
    duplicate = find_chat_import_duplicates(*db.writer->connection, session.notes_root, share->sha256);
  } else {
    std::lock_guard sha(session.sha_mutex);
    duplicate = find_chat_import_duplicates(*db.writer->connection, session.notes_root, session.archive_sha256);
  }
  ChatImportPreview preview = summarize_chat_preview(id, session.source_name, archive, std::move(duplicate));
  if (share) {
    preview.source_name = share->name;
    // Repeated endings are removed as well: "trip.zip.zip" becomes "trip". The source name shown
    // keeps them.
    std::string chat = share->name;
    while (chat.ends_with(".zip")) chat.resize(chat.size() - 4);
    while (chat.ends_with(".ZIP")) chat.resize(chat.size() - 4);
    preview.chat_name = chat;
  }
  return preview;
}

ChatImportPreview run_chat_preview(path_policy::PathPolicy& policy, db::DbState& db, const std::string& id,
                                   const fs::path& source, ChatImportSession& session) {
  // The long scan runs before any library lock is taken; a library switched in the meantime is
  // noticed by the root check in build_chat_preview.
  const ParsedChatArchive archive = scan_chat_archive(session, source);
  return build_chat_preview(policy, db, id, session, archive, std::nullopt);
}

ChatImportPreview run_share_chat_preview(path_policy::PathPolicy& policy, db::DbState& db, const std::string& id,
                                         const fs::path& source, const ShareSource& share,
                                         ChatImportSession& session) {
  const ParsedChatArchive archive = scan_chat_archive(session, source);
  // Compared after the scan, which sets the session's digest, and before the preview, which
  // searches for duplicates by the share's checksum.
  if (session.digest() != share.sha256) fail(kShareChecksum);
  return build_chat_preview(policy, db, id, session, archive, share);
}

}  // namespace quillora::wechat
