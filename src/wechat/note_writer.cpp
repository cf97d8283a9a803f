#include "wechat/note_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "core/error.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/parallel.h"
#include "core/text.h"
#include "db/connection.h"
#include "index/conversion_request.h"
#include "index/converted_note.h"
#include "library/note_repository.h"
#include "library/portable_names.h"
#include "wechat/archive_reader.h"
#include "wechat/commit_journal.h"
#include "db/listings.h"

namespace quillora::wechat {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }
[[noreturn]] void fail_errno() { throw Error(error_text::io_errno(errno)); }

// Taken when anything is there, a dangling link included; only a missing
// entry is free.
bool name_taken(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  fail_errno();
}

fs::path free_note_file(const fs::path& folder, const std::string& base) {
  const fs::path plain = folder / portable_names::portable_file_name(base, "md");
  if (!name_taken(plain)) return plain;
  for (unsigned n = 1; n <= note_repository::kMaxNameCounter; ++n) {
    const fs::path candidate = folder / portable_names::portable_file_name(base, "md", n);
    if (!name_taken(candidate)) return candidate;
  }
  fail(kNoFreeChatName);
}

// Removes the resource folder unless released, then the empty folders above
// it that this import made, up to `made_from`, never the library root.
struct CreatedFolder {
  fs::path path;
  fs::path made_from{};
  fs::path root{};
  bool keep = false;
  ~CreatedFolder() {
    if (keep) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
    if (made_from.empty()) return;
    for (fs::path p = path.parent_path(); p != root && p.has_relative_path() && fs::remove(p, ignored) && p != made_from;)
      p = p.parent_path();
  }
};

// The outermost missing folder on the way to `dir`; empty when it exists.
fs::path first_missing(const fs::path& dir) {
  fs::path missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing = p;
    if (p == p.parent_path()) break;
  }
  return missing;
}

// The staged archive and attachments hashed again, on up to four threads;
// the failure reported is the one a check of them in turn would meet.
void verify_staging(ChatImportSession& session, const ParsedChatArchive& archive, const std::string& digest) {
  parallel::for_each_index(archive.attachments.size() + 1, 4, [&](std::size_t i) {
    if (i == 0) {
      if (document_import::read_file_sha256_limited(session.work_dir / "source.zip", kMaxArchiveBytes) != digest)
        fail(kArchiveChanged);
      return;
    }
    const auto& attachment = archive.attachments[i - 1];
    const fs::path file = session.work_dir / "media" / attachment.name;
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) fail_errno();
    if (S_ISLNK(st.st_mode)) fail(kAttachmentChanged);
    if (document_import::read_file_sha256_limited(file, kMaxEntryBytes) != attachment.sha256)
      fail(kAttachmentChanged);
  });
}

// The transcript the page shows whole when no message was parsed: the
// session keeps only its staged file, checked here like an attachment.
std::string staged_transcript(const ChatImportSession& session, const WechatChatAttachment& transcript) {
  const fs::path file = session.work_dir / "media" / transcript.name;
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) fail_errno();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != transcript.size) fail(kAttachmentChanged);
  std::ifstream in(file, std::ios::binary);
  if (!in) fail_errno();
  std::string bytes(static_cast<std::size_t>(transcript.size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::size_t>(in.gcount()) != bytes.size() || hash::sha256_hex(bytes) != transcript.sha256)
    fail(kAttachmentChanged);
  normalize_chat_text_in_place(bytes);
  return bytes;
}

}  // namespace

std::string chat_month_label(const ParsedChatArchive& archive) {
  const WechatChatMessage* earliest = nullptr;
  for (const auto& message : archive.messages)
    if (!earliest || message.time < earliest->time) earliest = &message;
  return earliest ? text::first_chars(earliest->time, 7) : std::string(kUnknownMonth);
}

db::NoteListItem run_chat_import(ChatImportSession& session, std::string_view chat_name_in, std::string_view folder_in,
                                 db::Connection& conn) {
  check_chat_import_active(session);
  // The note is one long row: the full-text tables hold its pending terms
  // until the row is written whole, and the pages it fills or walks would
  // otherwise stay cached beside them.
  const db::ScopedCacheSize lean(conn, 2048);
  std::shared_ptr<const ParsedChatArchive> shared;
  std::optional<WechatChatAttachment> transcript;
  {
    std::lock_guard lock(session.archive_mutex);
    if (!session.archive) fail(kPreviewFirst);
    shared = session.archive;
    transcript = session.transcript;
  }
  const ParsedChatArchive& archive = *shared;
  const std::string digest = session.digest();
  // The staging is checked on the thread that writes the files, before it
  // writes any. A failure before that is reported after the check, so that
  // a changed staging is what the page names whenever it is changed.
  const auto check_staging = [&] { verify_staging(session, archive, digest); };
  bool checked = false;
  std::string text;
  std::string chat_name;
  fs::path note_file;
  std::string link_prefix;
  fs::path resource_dir;
  std::optional<CreatedFolder> created;
  try {
    if (auto duplicate = find_chat_import_duplicates(conn, session.notes_root, digest)) {
      checked = true;
      check_staging();
      return *duplicate;
    }
    if (archive.messages.empty() && transcript) text = staged_transcript(session, *transcript);

    if (text::trim_white_space(chat_name_in).empty()) fail(kChatNameRequired);
    chat_name = sanitize_chat_name(chat_name_in);
    const std::string folder_text =
        text::trim_white_space(folder_in) + "/" + chat_name + "/" + chat_month_label(archive);
    // Made from here on when missing (the folder check creates the note's folders).
    const fs::path made_from = first_missing((session.notes_root / folder_text).lexically_normal());
    const fs::path folder = document_import::validate_import_folder(session.notes_root, folder_text);
    note_file = free_note_file(folder, chat_name + "-聊天-" + digest.substr(0, 12));

    const auto resources = document_import::make_resource_dir(
        note_file, session.notes_root, {.invalid = kBadResourceDir, .outside = kResourceDirOutside});
    created.emplace(resources.dir, made_from, session.notes_root);
    resource_dir = resources.dir;
    link_prefix = resources.rel;
  } catch (...) {
    if (!checked) check_staging();
    throw;
  }
  db::NoteListItem item = finish_chat_import(session, note_file, digest, chat_name, archive, std::move(text),
                                             resource_dir, conn, link_prefix, check_staging);
  created->keep = true;
  return item;
}

}  // namespace quillora::wechat
