/*
 * Loads share batches from disk and decides which of their items are still pending. A batch is
 * read from the outside in: its id is checked before it becomes part of a path, the folders are
 * opened one by one, and the manifest is read under a size cap, parsed for shape and then checked
 * against the limits. The scan repeats this for the ready batches and drops items that have a
 * valid receipt. A broken batch costs the scan an error text, not the whole listing.
 */
#include "wechat/share_inbox_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/error.h"
#include "core/error_text.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"

namespace quillora::wechat {
namespace {

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// Reads at most kMaxRecordBytes + 1 bytes.
std::string read_record(int fd) {
  // The extra byte lets callers tell a full record from an oversized one: a file of 65,536 bytes
  // is accepted, while any longer one yields 65,537 bytes and is refused without being read whole.
  std::string bytes(kMaxRecordBytes + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(error_text::io_errno(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

// The index must be the key's position in the list given to strict_record, since the array form
// has no names.
const Json& field(const Json& record, std::size_t index, std::string_view name) {
  const Json* value = json::record_field(record, index, name);
  if (!value) throw json::ParseError("missing field");
  return *value;
}

Json strict_record(std::string_view text, std::string_view name, std::initializer_list<std::string_view> keys) {
  Json value = json::parse_strict(text);
  json::require_record(value, name, keys.size(), keys.size());
  if (value.is_object()) json::reject_unknown_fields(value, keys);
  return value;
}

// Uppercase is refused because sums are later compared as plain text.
bool lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Works on code points, not bytes: the UTF-8 form of 分 is E5 88 86, whose last two bytes would
// fall into the 0x7F to 0x9F range.
bool has_control(std::string_view text) {
  for (char32_t c : text::to_u32(text))
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

std::optional<ShareReceipt> parse_receipt(std::string_view text) {
  try {
    const Json r = strict_record(text, "ShareReceipt", {"sha256", "noteId", "completedAt"});
    return ShareReceipt{json::as_string(field(r, 0, "sha256")), json::as_string(field(r, 1, "noteId")),
                        json::as_string(field(r, 2, "completedAt"))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string manifest_json(const ShareInboxManifest& manifest) {
  Json items = Json::array();
  for (const auto& item : manifest.items) {
    Json j = Json::object();
    j["id"] = item.id;
    j["displayName"] = item.display_name;
    j["fileName"] = item.file_name;
    j["sha256"] = item.sha256;
    j["byteCount"] = item.byte_count;
    items.push_back(std::move(j));
  }
  Json j = Json::object();
  j["version"] = manifest.version;
  j["id"] = manifest.id;
  j["createdAt"] = manifest.created_at;
  j["items"] = std::move(items);
  return j.dump();
}

// Comparing with the rewritten form refuses other spellings the parser may accept. An id that
// passes has only hex digits and hyphens, so it cannot add a path level, and a batch has just one
// valid name.
bool is_share_id(std::string_view id) {
  const auto parsed = uuid::parse(id);
  return parsed && uuid::to_hyphenated(*parsed) == id;
}

void check_share_id(std::string_view id) {
  if (!is_share_id(id)) fail(kBadShareId);
}

platform::Fd open_share_entry(const fs::path& path, bool folder) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; with it the open returns and the
  // kind check below refuses the entry.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
  platform::Fd fd = platform::open_path(path, flags);
  if (!fd) {
    // Saved first, because lstat may overwrite errno.
    const int err = errno;
    struct stat st{};
    // A link (ELOOP), or a file where a folder belongs (ENOTDIR).
    if (err == ELOOP || err == ENOTDIR) {
      if (::lstat(path.c_str(), &st) == 0) fail(kLinkOrSpecial);
    }
    throw Error(std::string(kUnreadableSharePrefix) + error_text::io_errno(err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw Error(std::string(kUnreadableSharePrefix) + error_text::io_errno(errno));
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) fail(kLinkOrSpecial);
  // The flag was needed only for the open; file reads go on in the normal blocking mode.
  if (!folder) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void check_share_entry(const fs::path& path, bool folder) { (void)open_share_entry(path, folder); }

// An offset must stay below a full day: 23:59 is 1439 minutes and passes, 24:00 is 1440 and does
// not.
bool is_rfc3339(std::string_view text) {
  const auto parsed = time::parse_rfc3339_with_offset(text);
  return parsed && parsed->offset_minutes > -24 * 60 && parsed->offset_minutes < 24 * 60;
}

// Checks shape and types only, and turns every failure into one text; the limits are left to
// check_manifest.
ShareInboxManifest parse_manifest(std::string_view text) {
  try {
    const Json m = strict_record(text, "ShareInboxManifest", {"version", "id", "createdAt", "items"});
    ShareInboxManifest manifest;
    manifest.version = json::as_u32(field(m, 0, "version"));
    manifest.id = json::as_string(field(m, 1, "id"));
    manifest.created_at = json::as_string(field(m, 2, "createdAt"));
    const Json& items = field(m, 3, "items");
    if (!items.is_array()) throw json::invalid_type(items, "a sequence");
    for (const Json& raw : items) {
      json::require_record(raw, "ShareInboxItem", 5, 5);
      if (raw.is_object()) json::reject_unknown_fields(raw, {"id", "displayName", "fileName", "sha256", "byteCount"});
      manifest.items.push_back({json::as_string(field(raw, 0, "id")), json::as_string(field(raw, 1, "displayName")),
                                json::as_string(field(raw, 2, "fileName")), json::as_string(field(raw, 3, "sha256")),
                                json::as_u64(field(raw, 4, "byteCount"))});
    }
    return manifest;
  } catch (const std::exception&) {
    fail(kManifestBroken);
  }
}

void check_manifest(const ShareInboxManifest& manifest, std::string_view batch_id) {
  if (manifest.version != 1 || manifest.id != batch_id || manifest.items.empty() ||
      manifest.items.size() > kMaxBatchItems || manifest.created_at.size() > kMaxCreatedAtBytes ||
      !is_rfc3339(manifest.created_at))
    fail(kBatchInvalid);
  std::set<std::string> seen;
  // Cannot overflow: 16 items of 268,435,456 bytes make 4,294,967,296, far below the 64-bit limit.
  std::uint64_t total = 0;
  for (const auto& item : manifest.items) {
    check_share_id(item.id);
    // Ids must be unique because payloads and receipts are named after them, and the fixed file
    // name keeps a manifest from pointing at another path.
    if (!seen.insert(item.id).second || item.file_name != item.id + ".zip") fail(kItemInvalid);
    const std::string& name = item.display_name;
    // The limit counts code points, so 240 Chinese characters pass although they take 720 bytes.
    // The ending is compared without case, so "Chat.ZIP" passes too.
    if (name.empty() || text::code_point_count(name) > kMaxDisplayNameChars || has_control(name) ||
        !text::ascii_lower(name).ends_with(".zip"))
      fail(kItemInvalid);
    if (!lower_hex64(item.sha256) || item.byte_count < 1 || item.byte_count > kMaxItemBytes) fail(kItemInvalid);
    total += item.byte_count;
  }
  // Two items of the largest size reach exactly 536,870,912 bytes and pass; one byte more is
  // refused.
  if (total > kMaxBatchBytes) fail(kBatchTooLarge);
}

ShareBatch load_share_batch(const fs::path& root, std::string_view state_folder, std::string_view batch_id) {
  check_share_id(batch_id);
  const fs::path state = root / state_folder;
  const fs::path folder = state / batch_id;
  // O_NOFOLLOW covers only the last part of a path, so each level needs its own check.
  check_share_entry(root, true);
  check_share_entry(state, true);
  check_share_entry(folder, true);
  const platform::Fd manifest = open_share_entry(folder / kManifestName, false);
  const std::string bytes = read_record(manifest.get());
  if (bytes.size() > kMaxRecordBytes) fail(kManifestTooLarge);
  ShareBatch batch{folder, parse_manifest(bytes)};
  check_manifest(batch.manifest, batch_id);
  return batch;
}

// The pointer refers into the manifest and is valid only while its items stay unchanged; null
// means no such item.
const ShareInboxItem* find_share_item(const ShareInboxManifest& manifest, std::string_view item_id) {
  for (const auto& item : manifest.items)
    if (item.id == item_id) return &item;
  return nullptr;
}

bool has_share_receipt(const fs::path& batch_folder, const ShareInboxItem& item) {
  try {
    const platform::Fd receipt = open_share_entry(batch_folder / ("receipt-" + item.id + ".json"), false);
    const std::string bytes = read_record(receipt.get());
    if (bytes.size() > kMaxRecordBytes) return false;
    const auto parsed = parse_receipt(bytes);
    // The sum must equal the manifest's, so a receipt for other content leaves the item pending.
    return parsed && parsed->sha256 == item.sha256 && !parsed->note_id.empty() && is_rfc3339(parsed->completed_at);
  } catch (const std::exception&) {
    return false;
  }
}

ShareScan scan_share_inbox(const fs::path& root) {
  ShareScan scan;
  struct stat st{};
  // An inbox that does not exist yet gives an empty scan, not an error.
  if (::stat(root.c_str(), &st) != 0) return scan;
  check_share_entry(root, true);
  const fs::path ready = root / kReadyFolder;
  if (::stat(ready.c_str(), &st) != 0) return scan;
  check_share_entry(ready, true);
  std::error_code ec;
  fs::directory_iterator it(ready, ec);
  if (ec) throw Error(error_text::io(ec));
  // Only names that can be batches count towards the cap, taken in name order.
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::string name = text::lossy_utf8(it->path().filename().string());
    if (is_share_id(name)) names.push_back(std::move(name));
  }
  // A failed increment ends the loop, so its error is picked up here.
  if (ec) throw Error(error_text::io(ec));
  // Directory order is unspecified; sorting before the cut makes repeated scans choose the same
  // 256 batches.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxScannedBatches) names.resize(kMaxScannedBatches);
  for (const auto& name : names) {
    ShareBatch batch;
    try {
      batch = load_share_batch(root, kReadyFolder, name);
    } catch (const std::exception& e) {
      // Texts beyond the sixteenth are dropped, but the remaining batches are still scanned.
      if (scan.errors.size() < kMaxScanErrors) scan.errors.push_back(name + ": " + e.what());
      continue;
    }
    for (const auto& item : batch.manifest.items)
      if (!has_share_receipt(batch.folder, item))
        scan.items.push_back({name, item.id, item.display_name, item.byte_count, batch.manifest.created_at});
  }
  return scan;
}

}  // namespace quillora::wechat
