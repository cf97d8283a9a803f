/*
 * Rolls back or completes the library side of a chat import from the record kept in its work
 * folder. pending_commit_json and parse_pending_commit are the two ends of that record, and
 * recover_chat_import acts on it: it finds out whether the note exists, confirms that the recorded
 * paths lie inside the library, then either hands over to index_written_note or removes the
 * resource folder. A repeated call ends early once the note has its row or the folder is gone.
 */
#include "wechat/recovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/note_rows.h"
#include "library/note_repository.h"
#include "library/trash_resources.h"
#include "wechat/chat_page.h"
#include "wechat/commit_journal.h"

namespace quillora::wechat {
namespace fs = std::filesystem;

namespace {

// Bound on the manifest and the note that a recovery reads back.
constexpr std::uintmax_t kMaxRecoveredBytes = 268'435'456;

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

bool exists_following(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string read_small_file(const fs::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(error_text::io_errno(errno));
  // One byte more than the limit is asked for, so that an oversized file shows itself: with a
  // limit of 16384, a file of 16384 bytes passes, while a longer one fills all 16385 and is
  // refused. A smaller file ends the read early without setting the bad bit, and the resize cuts
  // the buffer to what came.
  std::string bytes(static_cast<std::size_t>(limit) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw Error(error_text::io_errno(errno));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > limit) fail(kBadRecord);
  return bytes;
}

// The note's rows and the metadata that the commit would have written, read
// back from the chat manifest, which the commit writes before the note.
void index_written_note(db::Connection& conn, const fs::path& root, const fs::path& target) {
  if (db::queries::note_id_by_path(conn, path_text::path_to_text(target))) return;
  auto resources = trash_resources::note_resource_dir(target);
  if (!resources) throw Error(resources.error());
  Json metadata = Json::object();
  try {
    const Json manifest = json::parse_strict(read_small_file(resources->dir / kManifestFileName, kMaxRecoveredBytes));
    // The same three members that finish_chat_import stores, so a note indexed here carries the
    // metadata of a normal commit. A missing member makes at() throw, which ends as kBadRecord.
    metadata["chatName"] = manifest.at("chatName").get<std::string>();
    metadata["messageCount"] = manifest.at("messages").size();
    metadata["sourceSha256"] = manifest.at("sourceSha256").get<std::string>();
  } catch (const Json::exception&) {
    fail(kBadRecord);
  }
  const std::string content = read_small_file(target, kMaxRecoveredBytes);
  note_repository::index_imported_note(conn, target, content, root, kImportMetadataKey, metadata);
}

}  // namespace

std::string pending_commit_json(const PendingCommit& record) {
  const std::string root = record.root.string();
  const std::string target = record.target.string();
  if (!text::is_valid_utf8(root) || !text::is_valid_utf8(target))
    throw Error("path is not valid UTF-8 and cannot be written");
  Json j = Json::object();
  j["root"] = root;
  j["target"] = target;
  return j.dump();
}

PendingCommit parse_pending_commit(std::string_view text) {
  try {
    const Json value = json::parse_strict(text);
    json::require_record(value, "PendingCommit", 2, 2);
    const Json* root = json::record_field(value, 0, "root");
    const Json* target = json::record_field(value, 1, "target");
    if (!root || !target) fail(kBadRecord);
    return {fs::path(json::as_string(*root)), fs::path(json::as_string(*target))};
  } catch (const std::exception&) {
    // The refusal inside the try lands here too, so every malformed record gives the same text.
    fail(kBadRecord);
  }
}

void recover_chat_import(const fs::path& work_dir, db::Connection* conn) {
  const fs::path record_path = work_dir / kCommitRecordName;
  std::error_code ec;
  if (!fs::is_regular_file(record_path, ec)) return;
  const PendingCommit record = parse_pending_commit(read_small_file(record_path, kMaxCommitRecordBytes));
  fs::path root;
  try {
    // Resolved before the note is looked for: with the library away, a finished note would look
    // unwritten.
    root = path_policy::canonicalize(record.root);
  } catch (const std::exception&) {
    fail(kRootUnavailable);
  }
  const bool written = exists_following(record.target);
  // Without a connection a note on disk is left as it is, and this is no failure.
  if (written && !conn) return;
  if (!record.target.has_parent_path() || record.target.extension() != ".md") fail(kBadRecoveryPath);
  const fs::path parent = path_policy::canonicalize(record.target.parent_path());
  if (!path_policy::is_inside(parent, root)) fail(kBadRecoveryPath);
  if (written) return index_written_note(*conn, root, record.target);
  auto resources = trash_resources::note_resource_dir(record.target);
  if (!resources) throw Error(resources.error());
  if (!exists_following(resources->dir)) return;
  // The existence test above follows links, so lstat is needed to see that the folder itself is a
  // link, which is refused and not removed.
  struct stat st{};
  if (::lstat(resources->dir.c_str(), &st) != 0) throw Error(error_text::io_errno(errno));
  if (S_ISLNK(st.st_mode)) fail(kBadRecoveryResources);
  if (!path_policy::is_inside(path_policy::canonicalize(resources->dir), root)) fail(kBadRecoveryResources);
  fs::remove_all(resources->dir, ec);
  if (ec) throw Error(error_text::io(ec));
}

}  // namespace quillora::wechat
