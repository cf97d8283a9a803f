#include "wechat/commit_journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "db/connection.h"
#include "db/listings.h"
#include "library/note_repository.h"
#include "platform/durable_file.h"
#include "platform/fd.h"
#include "wechat/chat_page.h"
#include "wechat/recovery.h"

namespace quillora::wechat {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotice =
    "Quillora chat import notice\n"
    "\n"
    "The chat format support (reading exported chat transcripts and their\n"
    "attachments), the preserved copy of the original archive and the chat\n"
    "manifest (chat-manifest.json) beside this file are Quillora's own work.\n"
    "No outside project's code or design is included in this import, so no\n"
    "third-party licence applies to these files.\n"
    "\n"
    "The original archive is kept unchanged as original-<SHA-256>.zip; the\n"
    "manifest lists every attachment with its SHA-256 and size, and every\n"
    "message as it was parsed.\n";

std::string local_minutes() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
  return buffer;
}

db::NoteListItem read_back(db::Connection& conn, const std::string& id) {
  try {
    auto stmt = conn.prepare_cached(std::string(db::queries::kNoteListColumns) + "WHERE id=?1");
    stmt->bind(1, id);
    if (!stmt->executeStep()) throw Error(std::string(note_repository::kNoRowsText));
    return db::queries::read_note_list_item(*stmt, db::queries::NullColumns::refused);
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
}

namespace durable = platform::durable_file;

// The resource folder is new and empty, and the note that links it is written
// only after sync_resources; until then the recovery removes the folder
// whole. So its files are written in place, without a flush each.
void write_resource(const fs::path& target, const std::function<void(int)>& fill) {
  platform::Fd out = platform::open_path(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!out) throw durable::FileError(errno);
  fill(out.get());
  if (const auto ec = out.close()) throw durable::FileError(ec.value());
}

void copy_resource(const fs::path& source, const fs::path& target) {
  const platform::Fd in = platform::open_path(source, O_RDONLY);
  if (!in) throw durable::FileError(errno);
  write_resource(target, [&](int out) {
    for (;;) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw durable::FileError(errno);
      break;
    }
    std::array<char, 64 * 1024> block;
    for (;;) {
      const ssize_t n = ::read(in.get(), block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw durable::FileError(errno);
      }
      if (n == 0) return;
      durable::write_all(out, std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
  });
}

// The staged copies were flushed by the preview, so a second name for the
// same file needs only its folder entry, which sync_resources flushes; the
// session's removal of the staging then frees no data. Copied where the two
// folders cannot share a file (another file system, no hard links).
class ResourcePlacer {
 public:
  void place(const fs::path& staged, const fs::path& target) {
    if (linking_ && ::link(staged.c_str(), target.c_str()) == 0) return;
    linking_ = false;
    copy_resource(staged, target);
  }

 private:
  bool linking_ = true;
};

void write_resource(const fs::path& target, std::string_view data) {
  write_resource(target, [data](int fd) { durable::write_all(fd, data); });
}

// One flush of the file system for everything the commit wrote into the
// resource folder (and the folders above it), before the note is saved.
void sync_resources(const fs::path& resource_dir) {
  if (const auto ec = durable::flush_file_system(resource_dir)) throw durable::FileError(ec.value());
}

}  // namespace

std::string_view licence_notice() { return kNotice; }

std::string chat_manifest_json(const ParsedChatArchive& archive, std::string_view chat_name,
                               std::string_view imported_at, std::string_view source_name,
                               std::string_view archive_sha256) {
  Json manifest = Json::object();
  manifest["attachments"] = archive.attachments;
  manifest["chatName"] = chat_name;
  manifest["importedAt"] = imported_at;
  manifest["messages"] = archive.messages;
  manifest["schemaVersion"] = kManifestSchemaVersion;
  manifest["sourceName"] = source_name;
  manifest["sourceSha256"] = archive_sha256;
  manifest["warnings"] = archive.warnings;
  return json::sort_members(manifest).dump(2);
}

db::NoteListItem finish_chat_import(ChatImportSession& session, const fs::path& note_file,
                                    const std::string& archive_sha256, const std::string& chat_name,
                                    const ParsedChatArchive& archive, std::string text,
                                    const fs::path& resource_dir, db::Connection& conn,
                                    const std::string& link_prefix, const std::function<void()>& check_staging) {
  const std::string page = render_chat_page(archive, text, link_prefix, archive_sha256, session.source_name,
                                            chat_name, kLicenceFileName, local_minutes());
  std::string().swap(text);
  Json metadata = Json::object();
  metadata["chatName"] = chat_name;
  metadata["messageCount"] = archive.messages.size();
  metadata["sourceSha256"] = archive_sha256;

  // The note's row (its full-text rows above all) is the longest step: the
  // staging is checked, the files written and the note saved on a thread of
  // its own meanwhile. The rows are committed once both are done; a failure
  // of the files is the one reported, and stops the row's statement early.
  std::optional<note_repository::AtomicWrite> note;
  std::exception_ptr files_failed;
  std::optional<note_repository::ImportedNoteRows> rows;
  std::exception_ptr rows_failed;
  {
    const std::jthread files([&] {
      try {
        check_staging();
        durable::publish_file(session.work_dir / kCommitRecordName,
                              pending_commit_json({session.notes_root, note_file}));
        const std::string imported_at = time::rfc3339_utc(std::chrono::system_clock::now());
        ResourcePlacer placer;
        placer.place(session.work_dir / "source.zip", resource_dir / archive_copy_name(archive_sha256));
        for (const auto& attachment : archive.attachments) {
          check_chat_import_active(session);
          placer.place(session.work_dir / "media" / attachment.name, resource_dir / attachment.name);
        }
        write_resource(resource_dir / kManifestFileName,
                       chat_manifest_json(archive, chat_name, imported_at, session.source_name, archive_sha256));
        write_resource(resource_dir / kLicenceFileName, licence_notice());
        check_chat_import_active(session);
        sync_resources(resource_dir);
        note.emplace(note_repository::write_file_atomically(note_file, page));
      } catch (...) {
        files_failed = std::current_exception();
        sqlite3_interrupt(conn.handle());
      }
    });
    try {
      rows.emplace(conn, note_file, page, kImportMetadataKey, metadata);
    } catch (...) {
      rows_failed = std::current_exception();
    }
  }
  if (files_failed) std::rethrow_exception(files_failed);
  if (rows_failed) std::rethrow_exception(rows_failed);
  const auto saved = rows->commit(session.notes_root);
  note_repository::atomic_write_cleanup(*note);
  return read_back(conn, saved.id);
}

}  // namespace quillora::wechat
