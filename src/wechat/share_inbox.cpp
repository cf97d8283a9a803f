/*
 * Lists pending shares, checks one before its import and records the import afterwards, with the
 * store's readers behind every manifest and receipt. The receipt carries the state: an item
 * without a matching one is pending, and once each item of a batch has one, the batch folder is
 * renamed into the completed folder. Completion writes the receipt before it deletes the payload,
 * so a stop in between leaves an item that is marked done. Nothing is kept in memory between
 * calls.
 */
#include "wechat/share_inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "platform/dirs.h"
#include "platform/durable_file.h"
#include "platform/fd.h"
#include "db/listings.h"

namespace quillora::wechat {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

bool stat_follow(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

}  // namespace

fs::path share_inbox_root(const std::optional<fs::path>& override_root) {
  return override_root ? *override_root : platform::dirs::user_local_dir() / kInboxRelative;
}

OrderedJson list_share_inbox(const fs::path& root) {
  ShareScan scan = scan_share_inbox(root);
  std::sort(scan.items.begin(), scan.items.end(), [](const PendingShareItem& a, const PendingShareItem& b) {
    return std::tie(a.created_at, a.batch_id, a.item_id) < std::tie(b.created_at, b.batch_id, b.item_id);
  });
  OrderedJson items = OrderedJson::array();
  for (const auto& item : scan.items) {
    OrderedJson j;
    j["batchId"] = item.batch_id;
    j["itemId"] = item.item_id;
    j["displayName"] = item.display_name;
    j["byteCount"] = item.byte_count;
    j["createdAt"] = item.created_at;
    items.push_back(std::move(j));
  }
  OrderedJson listing;
  listing["items"] = std::move(items);
  listing["errors"] = scan.errors;
  return listing;
}

PreparedShareItem prepare_share_item(const fs::path& root, std::string_view batch_id, std::string_view item_id) {
  check_share_id(item_id);
  const ShareBatch batch = load_share_batch(root, kReadyFolder, batch_id);
  const ShareInboxItem* item = find_share_item(batch.manifest, item_id);
  if (!item) fail(kShareItemMissing);
  if (has_share_receipt(batch.folder, *item)) fail(kShareAlreadyDone);
  const fs::path payload = batch.folder / item->file_name;
  struct stat st{};
  // The size comes from the opened descriptor, so it belongs to the same file whose kind was just
  // checked.
  if (const platform::Fd fd = open_share_entry(payload, false); ::fstat(fd.get(), &st) != 0)
    throw Error(error_text::io_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) != item->byte_count) fail(kShareLengthMismatch);
  // load_share_batch checks the root and what lies below it; this covers up to two folders above.
  // For .../Quillora/ShareInbox/v1 these are ShareInbox and Quillora, and the loop ends early at
  // the top of the file system.
  fs::path above = root;
  for (int level = 0; level < 2 && above.has_parent_path() && above.parent_path() != above; ++level) {
    above = above.parent_path();
    check_share_entry(above, true);
  }
  // Both paths are resolved, so a link higher up changes them alike and the comparison stays
  // meaningful.
  const fs::path canonical_root = path_policy::canonicalize(root);
  const fs::path canonical_payload = path_policy::canonicalize(payload);
  if (!path_policy::is_inside(canonical_payload, canonical_root)) fail(kShareOutsideInbox);
  return {canonical_payload, *item};
}

void write_share_receipt(const fs::path& temp, const fs::path& receipt, std::string_view sha256,
                         const db::NoteListItem& note) {
  Json j = Json::object();
  j["sha256"] = sha256;
  j["noteId"] = note.id;
  j["completedAt"] = time::rfc3339_utc(std::chrono::system_clock::now());
  platform::durable_file::write_new_file(temp, j.dump(), 0600);
  struct stat st{};
  // lstat sees a link itself, so a link or folder under the receipt's name is refused before the
  // rename.
  if (::lstat(receipt.c_str(), &st) == 0) check_share_entry(receipt, false);
  // A plain rename replaces an old receipt in one step.
  if (const auto ec = platform::durable_file::rename_entry(temp, receipt)) fail(error_text::io_errno(ec.value()));
  platform::durable_file::sync_folder(receipt.parent_path());
}

void complete_share_item(const fs::path& root, std::string_view batch_id, std::string_view item_id,
                         std::string_view sha256, const db::NoteListItem& note) {
  check_share_id(batch_id);
  check_share_id(item_id);
  struct stat st{};
  // A batch gone from the ready folder may have been completed earlier: a repeated call succeeds
  // if the sum and the receipt still match, and fails otherwise.
  if (!stat_follow(root / kReadyFolder / batch_id, st)) {
    const ShareBatch done = load_share_batch(root, kCompletedFolder, batch_id);
    const ShareInboxItem* item = find_share_item(done.manifest, item_id);
    if (item && item->sha256 == sha256 && has_share_receipt(done.folder, *item)) return;
    fail(kReceiptMismatch);
  }
  const ShareBatch batch = load_share_batch(root, kReadyFolder, batch_id);
  const ShareInboxItem* item = find_share_item(batch.manifest, item_id);
  if (!item) fail(kShareItemMissing);
  if (item->sha256 != sha256) fail(kShareSumMismatch);
  const fs::path receipt = batch.folder / ("receipt-" + std::string(item_id) + ".json");
  // A valid receipt is kept with its noteId, so a call repeated after a stop goes on with the
  // payload and the move.
  if (!has_share_receipt(batch.folder, *item)) {
    const fs::path temp = batch.folder / ("receipt-" + uuid::new_v4() + ".tmp");
    try {
      write_share_receipt(temp, receipt, sha256, note);
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
  }
  const fs::path payload = batch.folder / item->file_name;
  // The receipt already marks the item done, so a payload that fails the check is left in place
  // without an error.
  if (stat_follow(payload, st)) {
    try {
      check_share_entry(payload, false);
      ::unlink(payload.c_str());
    } catch (const std::exception&) {
    }
  }
  // With three items, completing the first two returns here and the third moves the batch.
  for (const auto& each : batch.manifest.items)
    if (!has_share_receipt(batch.folder, each)) return;
  const fs::path completed = root / kCompletedFolder;
  std::error_code ec;
  fs::create_directories(completed, ec);
  if (ec) throw Error(error_text::io(ec));
  check_share_entry(completed, true);
  if (const auto moved = platform::durable_file::rename_entry(batch.folder, completed / batch_id))
    fail(error_text::io_errno(moved.value()));
  platform::durable_file::sync_folder(completed);
}

}  // namespace quillora::wechat
