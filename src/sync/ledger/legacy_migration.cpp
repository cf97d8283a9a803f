/*
 * Moves a whole remote folder from the old manifest layout to the event ledger, and stores the
 * progress so that an interrupted run can continue. migrate_legacy_target hashes the old index
 * files into a snapshot, claims the remote with a fence file for that snapshot, collects candidate
 * paths from three sources and imports them one by one. It then reads the index and the listing
 * again, and marks the target as imported only if neither moved. The database functions at the end
 * keep the snapshot, progress and checkpoints, each under its own writer lock, so no transaction
 * spans the migration.
 */
#include "sync/ledger/legacy_migration.h"

#include "core/hash.h"
#include "core/json.h"
#include "sync/engine/sync_paths.h"
#include "sync/ledger/ledger_db.h"
#include "sync/ledger/outbox.h"
#include "sync/ledger/round_bookkeeping.h"

namespace quillora::sync::ledger {

namespace {

template <class Fn>
auto store_call(local_operation::RoundFrame* frame, Fn&& fn) {
  // The frame, when present, supplies the stop token. Otherwise the call gets a default token that
  // never requests a stop.
  if (frame) return frame->wait([&](std::stop_token stop) { return fn(stop); });
  return fn(std::stop_token{});
}

std::expected<std::string, StoreError> download(const remote::RemoteBackend& backend,
                                                local_operation::RoundFrame* frame, std::string_view path) {
  return store_call(frame, [&](std::stop_token stop) { return remote::download(backend, path, std::nullopt, stop); });
}

// Missing gives nothing.
Result<std::optional<std::string>> download_optional(const remote::RemoteBackend& backend,
                                                     local_operation::RoundFrame* frame, std::string_view path) {
  // There are three outcomes: the bytes, an empty optional for a file that does not exist, and an
  // error for everything else. Treating another failure as a missing file would give a snapshot of
  // a state the remote does not have.
  auto bytes = download(backend, frame, path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (is_not_found(bytes.error())) return std::optional<std::string>();
  return std::unexpected(std::move(bytes.error().text));
}

// Gives "c.json" for "a/b/c.json" and returns a path without a slash whole.
std::string last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> manifest_paths(std::string_view bytes) {
  const Json value = json::parse_strict(bytes);
  json::require_record(value, "Manifest", 1, 1);
  const Json* files = json::record_field(value, 0, "files");
  if (!files) throw json::ParseError("missing field `files`");
  if (!files->is_object()) throw json::invalid_type(*files, "a map");
  std::vector<std::string> out;
  for (const auto& [key, hash] : files->items()) {
    // The hash is not kept. The call is here for its type check, so a manifest with a value that
    // is not a string is refused instead of half read.
    json::as_string(hash);
    out.push_back(key);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> tombstones(std::string_view bytes) {
  const Json value = json::parse_strict(bytes);
  json::require_record(value, "Deleted", 1, 1);
  const Json* deleted = json::record_field(value, 0, "deleted");
  if (!deleted) throw json::ParseError("missing field `deleted`");
  if (!deleted->is_array()) throw json::invalid_type(*deleted, "a sequence");
  std::vector<std::pair<std::string, std::string>> out;
  for (const Json& entry : *deleted) {
    json::require_record(entry, "Tombstone", 1, 2);
    const Json* rel = json::record_field(entry, 0, "rel_path");
    if (!rel) throw json::ParseError("missing field `rel_path`");
    const Json* hash = json::record_field(entry, 1, "hash");
    // A tombstone without a hash gets an empty one, which build_legacy_changes treats as a
    // deletion that applies whatever the file contains.
    out.emplace_back(json::as_string(*rel), hash ? json::as_string(*hash) : std::string());
  }
  return out;
}

}  // namespace

// Step "枚举文件" and subject "/" give "旧数据迁移/枚举文件 [/]: " followed by the error text.
std::string legacy_step_error(std::string_view step, std::string_view subject, std::string_view error) {
  std::string out = "旧数据迁移/";
  out.append(step).append(" [").append(subject).append("]: ").append(error);
  return out;
}

// The text depends on the snapshot alone, so devices that see the same old state write the same
// bytes. The protocol number must stay in step with the one fence_accepted checks.
std::string fence_content(std::string_view snapshot) {
  return "{\"legacy_snapshot\":" + json_string(snapshot) + ",\"protocol\":4}";
}

bool fence_accepted(std::string_view content, std::string_view snapshot) {
  Json value;
  try {
    value = json::parse_strict(content);
  } catch (const json::ParseError&) {
    return false;
  }
  // find is used on the value below, so anything other than an object is turned away first.
  // Additional fields are ignored.
  if (!value.is_object()) return false;
  const auto protocol = value.find("protocol");
  const auto snap = value.find("legacy_snapshot");
  // The type is tested before the value is read, so a protocol stored as the string "4" is a
  // mismatch and not an exception.
  if (protocol == value.end() || !protocol->is_number_unsigned() || protocol->get<std::uint64_t>() != 4) return false;
  return snap != value.end() && snap->is_string() && snap->get<std::string>() == snapshot;
}

namespace {

// The legacy manifest and deleted log as read (nothing for a missing one),
// and the snapshot of exactly those bytes.
struct LegacyFiles {
  std::string snapshot;
  std::optional<std::string> manifest;
  std::optional<std::string> deleted;
};

Result<LegacyFiles> read_legacy_files(const remote::RemoteBackend& backend, local_operation::RoundFrame* frame) {
  LegacyFiles out;
  std::string joined;
  // The order is part of the result: the manifest's hash comes first, then the deleted log's.
  // Swapping them would change the snapshot and no longer match stored snapshots or existing
  // fences.
  for (const std::string_view path : {kLegacyManifest, kLegacyDeleted}) {
    auto bytes = download_optional(backend, frame, path);
    if (!bytes) return std::unexpected(bytes.error());
    // A missing file is hashed as empty text. The hash has to be taken before the next statement
    // moves the bytes out.
    joined += content_hash_hex(bytes->value_or(std::string()));
    (path == kLegacyManifest ? out.manifest : out.deleted) = std::move(*bytes);
  }
  out.snapshot = hash::sha256_hex(joined);
  return out;
}

}  // namespace

Result<std::string> compute_legacy_snapshot(const remote::RemoteBackend& backend, local_operation::RoundFrame* frame) {
  auto files = read_legacy_files(backend, frame);
  if (!files) return std::unexpected(files.error());
  // Only the hash is handed on, and the file contents are dropped. The migration uses this for its
  // second reading, where just the comparison matters.
  return std::move(files->snapshot);
}

Result<LegacyListing> list_legacy_remote(const remote::RemoteBackend& backend, local_operation::RoundFrame* frame) {
  auto entries = store_call(frame, [&](std::stop_token stop) { return remote::list_recursive(backend, "", stop); });
  if (!entries) return std::unexpected(legacy_step_error("枚举文件", "/", entries.error().text));
  LegacyListing out;
  for (auto& e : *entries) {
    if (e.is_dir) continue;
    // rel is a view into e.path, so e must stay unchanged until the key has been copied from it.
    std::string_view rel = e.path;
    while (rel.starts_with('/')) rel.remove_prefix(1);
    // One invalid path fails the whole listing, while the sync's own internal files are merely
    // left out.
    if (auto bad = validate_rel_path(rel)) return std::unexpected(*bad);
    if (engine::is_internal_sync_path(rel)) continue;
    // Two entries can meet once leading slashes are gone, as "/a.md" and "a.md" do. That is
    // refused, since keeping either one would hide the other.
    if (!out.emplace(std::string(rel), e).second) return std::unexpected(std::string(kListingDuplicate));
  }
  return out;
}

bool legacy_listing_changed(const LegacyListing& before, const LegacyListing& after) {
  // With equal sizes, finding each old path in the new listing proves that the path sets are the
  // same, so added files need no second loop.
  if (before.size() != after.size()) return true;
  for (const auto& [rel, a] : before) {
    const auto it = after.find(rel);
    if (it == after.end()) return true;
    const auto& b = it->second;
    if (a.size != b.size || a.modified != b.modified || a.content_tag != b.content_tag) return true;
  }
  return false;
}

// Runs again from the top after a failure. Events published before the failure stay in the
// caller's set, and saved checkpoints let finished paths be skipped. The caller must pass the
// ledger's known events, because they decide which paths still need importing.
std::expected<void, StoreError> migrate_legacy_target(const MigrationInputs& in, EventSet& events) {
  using U = std::unexpected<StoreError>;
  auto imported = load_target_legacy_imported(in.ctx, in.target_id);
  if (!imported) return U(imported.error());
  // A target already marked returns before any remote call or progress update.
  if (*imported) return {};
  if (auto r = save_migration_progress(in.ctx, in.target_id, "discovery", 0, 0, std::nullopt); !r) return r;

  // The manifest and deleted log are read once here and parsed from these
  // bytes; the read again at the end tells whether they changed meanwhile.
  auto legacy = read_legacy_files(in.backend, in.frame);
  if (!legacy) return U(legacy_step_error("读取索引", "旧版索引", legacy.error()));
  const std::string& s = legacy->snapshot;

  // The fence pins the legacy state this remote is migrated under.
  {
    const std::string fence_file = std::string(kLegacyFencesDir) + "/" + s + ".json";
    auto made = store_call(in.frame, [&](std::stop_token st) { return remote::ensure_dir(in.backend, kLegacyFencesDir, st); });
    if (!made) return U(made.error());
    bool accepted = false;
    // At most two passes. An empty directory in the first leads to an upload, and the second must
    // then find the fence by listing and read it back, so the upload's own success is not taken as
    // proof.
    for (int pass = 0; pass < 2 && !accepted; ++pass) {
      auto listed = store_call(in.frame,
                               [&](std::stop_token st) { return remote::list_recursive(in.backend, kLegacyFencesDir, st); });
      if (!listed) return U(listed.error());
      // Exactly one file, named after this snapshot, may be present. If two devices with different
      // snapshots both upload, the second pass lists two files and stops here.
      if (listed->size() > 1 || (listed->size() == 1 && (listed->front().is_dir ||
                                                        last_segment(listed->front().path) != s + ".json")))
        return U(std::string(kFenceForeign));
      if (listed->size() == 1) {
        auto content = download(in.backend, in.frame, fence_file);
        if (!content) return U(std::move(content.error().text));
        try {
          // Parsed only to tell damaged text from a readable fence with other content.
          // fence_accepted returns false for both, but the two have different error texts.
          json::parse_strict(*content);
        } catch (const json::ParseError&) {
          return U(std::string(kFenceInvalid));
        }
        if (!fence_accepted(*content, s)) return U(std::string(kFenceMismatch));
        accepted = true;
      } else if (pass == 0) {
        auto up = store_call(in.frame,
                             [&](std::stop_token st) { return remote::upload(in.backend, fence_file, fence_content(s), st); });
        if (!up) return U(up.error());
      } else {
        return U(std::string(kFenceUnlisted));
      }
    }
  }

  auto stored = load_legacy_snapshot(in.ctx, in.target_id);
  if (!stored) return U(stored.error());
  // A snapshot stored by an earlier attempt must equal the present one. Otherwise checkpoints and
  // events from two different old states could be mixed under one target.
  if (*stored && **stored != s) return U(std::string(kSnapshotMoved));
  if (auto r = save_legacy_snapshot(in.ctx, in.target_id, s); !r) return r;

  // LegacyWork holds ctx and backend by reference, so both must outlive it. Hashes may be reused
  // from object listings only when the backend's name is "baidu".
  LegacyWork work{in.ctx, in.backend, in.frame, in.target_id, in.root, remote::name(in.backend) == "baidu"};
  work.snapshot = s;

  const std::optional<std::string>& manifest = legacy->manifest;
  std::vector<std::string> files;
  if (manifest) {
    try {
      files = manifest_paths(*manifest);
    } catch (const json::ParseError& e) {
      return U(std::string(kManifestDamagedPrefix) + e.what());
    }
  }
  const std::optional<std::string>& deleted = legacy->deleted;
  std::vector<std::pair<std::string, std::string>> dead;
  if (deleted) {
    try {
      dead = tombstones(*deleted);
    } catch (const json::ParseError&) {
      return U(std::string(kDeletedDamaged));
    }
  }
  for (auto& [rel, hash] : dead) {
    if (auto bad = validate_rel_path(rel)) return U(*bad);
    if (engine::is_internal_sync_path(rel)) continue;
    // If the log names a path twice, the later entry's hash wins.
    work.deletions.insert_or_assign(rel, hash);
  }
  // The candidates are the union of tombstones, manifest and listing, because each source can name
  // paths the others lack. The set removes repeats, so a path found in all three is imported and
  // counted once, in sorted order.
  std::set<std::string> candidates;
  for (const auto& [rel, hash] : work.deletions) candidates.insert(rel);
  for (const auto& rel : files) {
    if (auto bad = validate_rel_path(rel)) return U(*bad);
    if (!engine::is_internal_sync_path(rel)) candidates.insert(rel);
  }

  auto listing = list_legacy_remote(in.backend, in.frame);
  if (!listing) return U(listing.error());
  work.listing = std::move(*listing);
  for (const auto& [rel, e] : work.listing) candidates.insert(rel);

  auto checkpoints = load_legacy_checkpoints(in.ctx, in.target_id);
  if (!checkpoints) return U(checkpoints.error());
  work.checkpoints = std::move(*checkpoints);

  // The nonce separates records made by an earlier takeover from ordinary changes. One ordinary
  // change is enough for import_legacy_path to skip its path, so old state does not compete with
  // newer ledger history.
  for (const auto& [id, change] : events) {
    if (change.nonce == kNonceLegacyImport || change.nonce == kNonceLegacyDelete)
      work.legacy_events[change.rel].push_back(change);
    else
      work.ledger_paths.insert(change.rel);
  }

  // Listing the objects is a further remote call, so it is made only if some listed path without a
  // checkpoint has earlier takeover events to compare with.
  if (work.baidu && needs_object_listing(work.listing, work.checkpoints, work.legacy_events)) {
    auto objects = store_call(in.frame, [&](std::stop_token st) { return remote::list_recursive(in.backend, kObjectsDir, st); });
    if (!objects) return U(legacy_step_error("恢复检查点", "内容对象目录", objects.error().text));
    for (auto& e : *objects)
      if (!e.is_dir) work.objects.insert_or_assign(last_segment(e.path), e);
  }

  work.total = static_cast<std::uint32_t>(candidates.size());
  if (auto r = save_migration_progress(in.ctx, in.target_id, "import", 0, work.total, std::nullopt); !r) return r;
  // import_legacy_path raises work.completed for each finished path, so a full pass ends with
  // completed equal to total. The first error stops the loop.
  for (const auto& rel : candidates)
    if (auto r = import_legacy_path(rel, work, events); !r) return r;
  if (auto r = save_migration_progress(in.ctx, in.target_id, "verify", work.completed, work.total, std::nullopt); !r)
    return r;

  // The imports may take long, and another device could write in the old layout meanwhile. Both
  // the index bytes and the file listing are compared, because a file can change without the index
  // changing. A difference leaves the target unmarked.
  auto again = compute_legacy_snapshot(in.backend, in.frame);
  if (!again) return U(again.error());
  if (*again != s) return U(std::string(kSnapshotChangedDuring));
  auto relisted = list_legacy_remote(in.backend, in.frame);
  if (!relisted) return U(relisted.error());
  if (legacy_listing_changed(work.listing, *relisted)) return U(std::string(kListingChangedDuring));

  if (auto r = mark_legacy_imported(in.ctx, in.target_id); !r) return r;
  return save_migration_progress(in.ctx, in.target_id, "complete", work.completed, work.total, std::nullopt);
}

// ---- database -------------------------------------------------------------

Result<void> save_migration_progress(const RoundContext& ctx, std::string_view target_id, std::string_view phase,
                                     std::uint32_t completed, std::uint32_t total,
                                     const std::optional<std::string>& current_path) {
  return with_writer(ctx, [&](db::Connection& conn) {
    // Each target has one row, which the conflict clause overwrites, so the table shows the latest
    // step and not a history.
    auto st = conn.prepare_cached(
        "INSERT INTO sync_migration_progress(target_id,state,phase,completed,total,current_path,updated_at) "
        "VALUES (?1,?2,?3,?4,?5,?6,datetime('now')) ON CONFLICT(target_id) DO UPDATE SET state=excluded.state,"
        "phase=excluded.phase,completed=excluded.completed,total=excluded.total,current_path=excluded.current_path,"
        "updated_at=excluded.updated_at");
    st->bind(1, std::string(target_id));
    // Only the phase "complete" gives the state "completed". "discovery", "import" and "verify"
    // are all stored as "running".
    st->bind(2, phase == "complete" ? "completed" : "running");
    st->bind(3, std::string(phase));
    st->bind(4, static_cast<std::int64_t>(completed));
    st->bind(5, static_cast<std::int64_t>(total));
    if (current_path)
      st->bind(6, *current_path);
    else
      st->bind(6);
    st->exec();
  });
}

Result<std::optional<std::string>> load_legacy_snapshot(const RoundContext& ctx, std::string_view target_id) {
  return with_writer(ctx, [&](db::Connection& conn) -> std::optional<std::string> {
    auto st = conn.prepare_cached("SELECT legacy_snapshot FROM sync_targets WHERE id=?1");
    st->bind(1, std::string(target_id));
    // An unknown target makes step_one throw, which the caller gets as a database failure. A known
    // target whose snapshot is still NULL gives an empty optional instead.
    step_one(*st);
    if (st->getColumn(0).isNull()) return std::nullopt;
    return st->getColumn(0).getString();
  });
}

Result<void> save_legacy_snapshot(const RoundContext& ctx, std::string_view target_id, std::string_view snapshot) {
  return with_writer(ctx, [&](db::Connection& conn) {
    // An UPDATE that matches no row still succeeds. migrate_legacy_target calls
    // load_legacy_snapshot first, which fails when the target's row is missing.
    auto st = conn.prepare_cached("UPDATE sync_targets SET legacy_snapshot=?1 WHERE id=?2");
    st->bind(1, std::string(snapshot));
    st->bind(2, std::string(target_id));
    st->exec();
  });
}

Result<void> mark_legacy_imported(const RoundContext& ctx, std::string_view target_id) {
  return with_writer(ctx, [&](db::Connection& conn) {
    auto st = conn.prepare_cached("UPDATE sync_targets SET legacy_imported=1 WHERE id=?1");
    st->bind(1, std::string(target_id));
    st->exec();
  });
}

Result<LegacyCheckpoints> load_legacy_checkpoints(const RoundContext& ctx, std::string_view target_id) {
  // Set inside the lambda and checked after it, so damaged JSON is reported with its own prefix
  // and not as a database failure.
  std::optional<std::string> damaged;
  auto rows = with_writer(ctx, [&](db::Connection& conn) {
    LegacyCheckpoints out;
    auto st = conn.prepare_cached(
        "SELECT rel_path,snapshot,fingerprint,event_ids FROM sync_legacy_checkpoints WHERE target_id=?1");
    st->bind(1, std::string(target_id));
    while (st->executeStep()) {
      LegacyCheckpoint cp{st->getColumn(1).getString(), st->getColumn(2).getString(), {}};
      try {
        const Json ids = json::parse_strict(st->getColumn(3).getString());
        if (!ids.is_array()) throw json::invalid_type(ids, "a sequence");
        for (const Json& id : ids) cp.event_ids.push_back(json::as_string(id));
      } catch (const json::ParseError& e) {
        damaged = std::string(kCheckpointDamagedPrefix) + e.what();
        // One damaged row ends the scan and fails the whole load, so the rows read before it are
        // not returned.
        break;
      }
      out.insert_or_assign(st->getColumn(0).getString(), std::move(cp));
    }
    return out;
  });
  if (rows && damaged) return std::unexpected(*damaged);
  return rows;
}

Result<void> save_legacy_checkpoint(const RoundContext& ctx, std::string_view target_id, std::string_view rel,
                                    std::string_view snapshot, const std::optional<std::string>& fingerprint,
                                    const std::vector<std::string>& event_ids) {
  // Without a fingerprint a later run would have nothing to compare, and checkpoint_current would
  // refuse the entry. Nothing is stored, and that counts as success.
  if (!fingerprint) return {};
  std::string ids = "[";
  // Two ids x and y become ["x","y"], and an empty list becomes []. load_legacy_checkpoints reads
  // this form back.
  for (std::size_t i = 0; i < event_ids.size(); ++i) ids += (i ? "," : "") + json_string(event_ids[i]);
  ids += "]";
  return with_writer(ctx, [&](db::Connection& conn) {
    auto st = conn.prepare_cached(
        "INSERT OR REPLACE INTO sync_legacy_checkpoints(target_id,rel_path,snapshot,fingerprint,event_ids) "
        "VALUES (?1,?2,?3,?4,?5)");
    st->bind(1, std::string(target_id));
    st->bind(2, std::string(rel));
    st->bind(3, std::string(snapshot));
    st->bind(4, *fingerprint);
    st->bind(5, ids);
    st->exec();
  });
}

}  // namespace quillora::sync::ledger
