/*
 * Brings one path of an old sync folder into the event ledger by working out its content hash,
 * building the matching changes and publishing those not yet known. import_legacy_path drives the
 * rest and shares its state through LegacyWork, whose maps must be filled before the first call.
 * It tries the cheapest answer first: a path the ledger already covers, then a current checkpoint,
 * then a hash from an earlier event, and last a download. Published changes are added to the
 * caller's event set, and the checkpoint is written after them.
 */
#include "sync/ledger/legacy_import.h"

#include "sync/engine/sync_paths.h"
#include "sync/ledger/legacy_migration.h"
#include "sync/ledger/outbox.h"

namespace quillora::sync::ledger {

namespace {

template <class Fn>
auto store_call(local_operation::RoundFrame* frame, Fn&& fn) {
  // With a frame, the work runs through its wait and gets that stop token. Without one, a default
  // stop_token is passed, which can never request a stop.
  if (frame) return frame->wait([&](std::stop_token stop) { return fn(stop); });
  return fn(std::stop_token{});
}

const remote::RemoteEntry* find_entry(const std::map<std::string, remote::RemoteEntry>& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

bool checkpoint_current(const LegacyWork& work, const std::string& rel, const std::optional<std::string>& fp,
                        const EventSet& events) {
  if (!fp) return false;
  const auto it = work.checkpoints.find(rel);
  if (it == work.checkpoints.end()) return false;
  const LegacyCheckpoint& cp = it->second;
  // A match of snapshot and fingerprint is not enough. The events it lists must also exist in the
  // ledger under the same path, or the path is imported again.
  if (cp.snapshot != work.snapshot || cp.fingerprint != *fp || cp.event_ids.empty()) return false;
  for (const auto& id : cp.event_ids) {
    const auto ev = events.find(id);
    if (ev == events.end() || ev->second.rel != rel) return false;
  }
  return true;
}

}  // namespace

std::vector<Change> build_legacy_changes(std::string_view rel, const std::optional<std::string>& hash,
                                         const std::optional<std::string>& deletion) {
  std::vector<Change> out;
  if (hash) out.push_back(Change{kProtocol, std::string(rel), hash, {}, std::string(kNonceLegacyImport)});
  // A deletion counts if there is no file, if its hash is empty, or if it names the file's present
  // content. With file hash A and deletion hash B, the file changed after the deletion, so only
  // the import record is made.
  if (deletion && (!hash || deletion->empty() || *deletion == *hash)) {
    Change del{kProtocol, std::string(rel), std::nullopt, {}, std::string(kNonceLegacyDelete)};
    // The parent is named only when the deletion is known to refer to this content. With an empty
    // deletion hash, both records stand without parents.
    if (hash && !deletion->empty()) del.parents.push_back(change_event_id(out.front()));
    out.push_back(std::move(del));
  }
  return out;
}

bool needs_object_listing(const LegacyListing& listing, const LegacyCheckpoints& checkpoints,
                          const LegacyEventLists& legacy_events) {
  for (const auto& [rel, entry] : listing) {
    // A path with a checkpoint does not call for the listing, even if the checkpoint later proves
    // stale. import_legacy_path can still fall back to a download.
    if (checkpoints.contains(rel)) continue;
    const auto it = legacy_events.find(rel);
    if (it == legacy_events.end() || it->second.empty()) continue;
    if (remote_entry_fingerprint(&entry)) return true;
  }
  return false;
}

bool object_matches_legacy_file(bool baidu, const remote::RemoteEntry* legacy, const remote::RemoteEntry* object) {
  if (!baidu) return false;
  const auto a = remote_entry_fingerprint(legacy);
  const auto b = remote_entry_fingerprint(object);
  return a && b && *a == *b;
}

Result<void> import_legacy_path(const std::string& rel, LegacyWork& work, EventSet& events) {
  // Saved before the work starts, so the stored progress names the path being handled if a later
  // step fails.
  if (auto r = save_migration_progress(work.ctx, work.target_id, "import", work.completed, work.total, rel); !r)
    return r;
  if (work.ledger_paths.contains(rel)) {
    ++work.completed;
    return {};
  }
  if (auto bad = validate_rel_path(rel)) return std::unexpected(*bad);
  if (engine::is_internal_sync_path(rel)) return std::unexpected(std::string(kReservedPathPrefix) + rel);

  const remote::RemoteEntry* entry = find_entry(work.listing, rel);
  const auto fingerprint = remote_entry_fingerprint(entry);
  if (checkpoint_current(work, rel, fingerprint, events)) {
    ++work.completed;
    return {};
  }

  std::optional<std::string> hash;
  std::optional<std::string> payload;
  bool reuse = false;
  if (fingerprint) {
    if (const auto it = work.legacy_events.find(rel); it != work.legacy_events.end())
      for (const Change& c : it->second) {
        if (!c.hash) continue;
        if (object_matches_legacy_file(work.baidu, entry, find_entry(work.objects, *c.hash))) {
          hash = c.hash;
          reuse = true;
          break;
        }
      }
  }
  if (!reuse) {
    auto bytes = store_call(work.frame, [&](std::stop_token stop) {
      return remote::download(work.backend, rel, std::nullopt, stop);
    });
    if (bytes) {
      hash = content_hash_hex(*bytes);
      payload = std::move(*bytes);
    } else if (!is_not_found(bytes.error()) || entry) {
      return std::unexpected(legacy_step_error("下载旧文件", rel, bytes.error().text));
    }
  }

  const auto deletion = work.deletions.find(rel);
  const auto changes = build_legacy_changes(
      rel, hash, deletion == work.deletions.end() ? std::nullopt : std::optional<std::string>(deletion->second));
  const Publisher pub{work.ctx, work.backend, work.frame, work.root};
  std::vector<std::string> ids;
  // The import record comes first in the list, so it is published before a deletion that names it
  // as parent.
  for (const Change& change : changes) {
    std::string id = change_event_id(change);
    ids.push_back(id);
    if (events.contains(id)) continue;
    // A reused hash comes with no downloaded bytes, so no body is passed.
    const std::optional<std::string> body = change.hash && !reuse ? payload : std::nullopt;
    if (auto r = publish_change(pub, work.target_id, change, body, false); !r)
      return std::unexpected(legacy_step_error(reuse ? "提交删除记录" : "提交并校验", rel, r.error().text));
    events.emplace(std::move(id), change);
  }
  // The ids include changes that were already in the event set. The checkpoint is saved only after
  // every change is in the ledger, so a failed publish leaves the path to be tried again.
  if (auto r = save_legacy_checkpoint(work.ctx, work.target_id, rel, work.snapshot, fingerprint, ids); !r) return r;
  ++work.completed;
  return {};
}

}  // namespace quillora::sync::ledger
