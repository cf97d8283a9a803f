#include "sync/ledger/phases.h"

#include <chrono>
#include <exception>
#include <functional>
#include <set>

#include "library/library_metadata.h"
#include "sync/ledger/apply_order.h"
#include "sync/ledger/change.h"
#include "sync/ledger/change_graph.h"
#include "sync/ledger/conflicts.h"
#include "sync/ledger/event_intake.h"
#include "sync/ledger/file_sync.h"
#include "sync/ledger/intents.h"
#include "sync/ledger/legacy_migration.h"
#include "sync/ledger/object_prefetch.h"
#include "sync/ledger/outbox.h"
#include "sync/ledger/remote_history.h"
#include "sync/ledger/round_bookkeeping.h"

namespace quillora::sync::ledger {

using library::DistinctConflict;
using library::NoDistinctValue;
using library::single_distinct_value;

namespace fs = std::filesystem;

StoreError naming_path(const std::string& rel, StoreError error) {
  if (error.text.find(rel) == std::string::npos) error.text = rel + ": " + error.text;
  return error;
}

namespace {

bool is_note(std::string_view rel) {
  if (rel.size() < 3) return false;
  const auto ext = rel.substr(rel.size() - 3);
  return ext[0] == '.' && (ext[1] == 'm' || ext[1] == 'M') && (ext[2] == 'd' || ext[2] == 'D');
}

// Whether this target's log already told about this file with this text.
bool already_noted(const RoundContext& ctx, std::string_view target_id, const std::string& rel,
                   const std::string& text) {
  auto seen = with_writer(ctx, [&](db::Connection& conn) {
    auto st = conn.prepare_cached(
        "SELECT EXISTS(SELECT 1 FROM sync_log WHERE target_id=?1 AND file_path=?2 AND action='file_sync' AND "
        "status='not_portable' AND error_message=?3)");
    st->bind(1, std::string(target_id));
    st->bind(2, rel);
    st->bind(3, text);
    step_one(*st);
    return db::column_int64(*st, 0) != 0;
  });
  return seen && *seen;
}

// The notice for a local file left out for its name; logged once per target.
std::string note_not_portable(const PhaseInputs& in, const std::string& shown, std::string_view reason) {
  std::string text = std::string(kNotPortablePrefix) + shown + "（" + std::string(reason) + "）";
  if (!already_noted(in.ctx, in.target_id, shown, text))
    insert_sync_log(in.ctx, shown, in.store, in.target_id, "file_sync", "not_portable", text);
  return text;
}

Result<engine::LocalSnapshot> scan(local_operation::RoundFrame& frame, const fs::path& root) {
  return frame.wait([&](std::stop_token) -> Result<engine::LocalSnapshot> {
    try {
      return engine::scan_local_files(root);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
}

Result<bool> portable_tag_id_exists(const RoundContext& ctx, const std::string& uid) {
  return with_writer(ctx, [&](db::Connection& conn) {
    SQLite::Statement st(conn.sqlite(), "SELECT EXISTS(SELECT 1 FROM portable_tag_ids WHERE uid=?1)");
    st.bind(1, uid);
    step_one(st);
    return st.getColumn(0).getInt() != 0;
  });
}

Result<bool> load_vault_bootstrapped(const RoundContext& ctx, const fs::path& root) {
  return with_writer(ctx, [&](db::Connection& conn) { return library_metadata::vault_bootstrapped(conn, root); });
}

// The uid of "_quillora_library/tags/<uid>.json", or nothing for any other path.
std::optional<std::string> tag_definition_uid(const std::string& rel) {
  if (!rel.starts_with(kTagFolderPrefix) || !rel.ends_with(".json")) return std::nullopt;
  std::string uid = rel.substr(kTagFolderPrefix.size(), rel.size() - kTagFolderPrefix.size() - 5);
  if (!library_metadata::is_uuid_text(uid)) return std::nullopt;
  return uid;
}

// The round's progress lives here and reaches the database at each phase
// (save) and every kProgressBatchPaths paths or kProgressBatchTime (tick),
// so a path costs no commit of its own; a kill loses one batch at most.
// Unwound by an abandon, it stores what it holds before the yield is recorded.
class ProgressSaver {
 public:
  ProgressSaver(const RoundContext& ctx, std::string_view target_id, RoundProgress& progress)
      : ctx_(ctx), target_id_(target_id), progress_(progress), unwinding_(std::uncaught_exceptions()) {}
  ProgressSaver(const ProgressSaver&) = delete;
  ProgressSaver& operator=(const ProgressSaver&) = delete;
  ~ProgressSaver() {
    if (pending_ > 0 && std::uncaught_exceptions() > unwinding_) (void)save();
  }

  // Runs before every save, so what the save makes durable includes it.
  void before_save(std::function<void()> hook) { before_save_ = std::move(hook); }

  Result<void> save() {
    if (before_save_) before_save_();
    pending_ = 0;
    last_ = std::chrono::steady_clock::now();
    return store_target_round_progress(ctx_, target_id_, progress_);
  }
  Result<void> tick() {
    if (++pending_ < kProgressBatchPaths && std::chrono::steady_clock::now() - last_ < kProgressBatchTime) return {};
    return save();
  }

 private:
  const RoundContext& ctx_;
  std::string_view target_id_;
  RoundProgress& progress_;
  int unwinding_;
  std::uint32_t pending_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::function<void()> before_save_;
};

// The object a path is expected to take from the remote side: the heads
// agree on one content, and the local side holds neither it nor anything
// new since the baseline. Tag sidecars are merged, not taken, and are left out.
std::optional<std::string> expected_download(const std::string& path, const engine::LocalSnapshot& local,
                                             const HeadMap& heads, const EventSet& events,
                                             const BaselineMap& baselines) {
  const auto h = heads.find(path);
  if (h == heads.end()) return std::nullopt;
  const auto value = single_distinct_value(h->second, [&](const std::string& id) { return events.at(id).hash; });
  const auto* remote = std::get_if<std::string>(&value);
  if (!remote || *remote == kEmptyContentHash) return std::nullopt;
  const auto l = local.find(path);
  const std::optional<std::string> here = l == local.end() ? std::nullopt : std::optional(l->second);
  if (here == *remote) return std::nullopt;
  const auto b = baselines.find(path);
  if (b == baselines.end() ? here.has_value() : b->second != here) return std::nullopt;
  const auto slash = path.rfind('/');
  if (is_note_tag_sidecar_name(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1)))
    return std::nullopt;
  return *remote;
}

}  // namespace

void note_left_out_names(const PhaseInputs& in, const std::vector<engine::LeftOutName>& names,
                         std::vector<std::string>& notices) {
  for (const auto& name : names)
    notices.push_back(note_not_portable(in, name.shown, engine::left_out_reason(name.reason)));
}

std::expected<void, StoreError> run_ledger_phases(const PhaseInputs& in, engine::LocalSnapshot& local,
                                                  SyncResult& result, RoundProgress& progress,
                                                  std::vector<std::string>& notices) {
  using Outcome = std::expected<void, StoreError>;
  ProgressSaver saver(in.ctx, in.target_id, progress);
  auto save = [&]() { return saver.save(); };
  auto fail = [](StoreError error) { return Outcome(std::unexpected(std::move(error))); };

  auto imported = load_target_legacy_imported(in.ctx, in.target_id);
  if (!imported) return fail(imported.error());
  if (!*imported)
    if (auto r = save_migration_progress(in.ctx, in.target_id, "discovery", 0, 0, std::nullopt); !r) return r;

  for (const std::string_view dir : {std::string_view(), kObjectsDir, kEventsDir}) {
    auto made = in.frame.wait([&](std::stop_token stop) { return remote::ensure_dir(in.backend, dir, stop); });
    if (!made) return fail(made.error());
  }

  if (auto r = bind_legacy_tombstones(in.ctx, in.root); !r) return r;

  auto entries = list_outbox_entries(in.ctx, in.target_id);
  if (!entries) return fail(entries.error());
  begin_round_phase(progress, "recovering", static_cast<std::uint32_t>(entries->size()));
  if (auto r = save(); !r) return r;
  const Publisher pub{in.ctx, in.backend, &in.frame, in.root};
  for (const auto& entry : *entries) {
    auto change = parse_change(entry.event_json);
    if (!change) {
      insert_sync_log(in.ctx, entry.event_id, in.store, in.target_id, "outbox", "discarded", change.error());
      if (auto r = delete_outbox_entry(in.ctx, in.target_id, entry.event_id); !r) return r;
      continue;
    }
    progress.current_path = change->rel;
    if (auto r = recover_pending_commits(pub, in.target_id, entry.event_id, *change); !r)
      return fail(prefixed(std::string(kRecoverPrefix) + change->rel + "]: ", std::move(r.error())));
    if (entry.record_baseline)
      if (auto r = write_baseline(in.ctx, in.target_id, change->rel, change->hash, {entry.event_id}); !r) return r;
    // What waited from an earlier round went up in this one: it counts here.
    ++result.uploaded;
    ++progress.recovered;
    ++progress.processed;
    if (auto r = saver.tick(); !r) return r;
  }

  begin_round_phase(progress, "remote", std::nullopt);
  if (auto r = save(); !r) return r;
  auto events = load_remote_history(in.ctx, in.frame, in.backend, in.store, in.target_id);
  if (auto stored = load_target_round_progress(in.ctx, in.target_id); stored && *stored) progress = **stored;
  if (!events) return fail(events.error());

  if (!*imported) {
    begin_round_phase(progress, "migration", std::nullopt);
    if (auto r = save(); !r) return r;
  }
  if (auto r = migrate_legacy_target(MigrationInputs{in.ctx, in.backend, &in.frame, in.target_id, in.root}, *events); !r)
    return fail(std::move(r.error()));

  auto heads = compute_change_heads(*events);
  if (!heads) return fail(heads.error());

  // Tag definitions first shared by other devices seed this library's
  // bootstrap, so a tag it already has by name keeps their uid.
  auto bootstrapped = load_vault_bootstrapped(in.ctx, in.root);
  if (!bootstrapped) return fail(bootstrapped.error());
  std::vector<library_metadata::SeedTagFile> seeds;
  for (const auto& [rel, ids] : *heads) {
    const auto uid = tag_definition_uid(rel);
    if (!uid) continue;
    auto known = portable_tag_id_exists(in.ctx, *uid);
    if (!known) return fail(known.error());
    if (*known) continue;
    const auto value = single_distinct_value(ids, [&](const std::string& id) { return events->at(id).hash; });
    if (std::holds_alternative<NoDistinctValue>(value)) continue;
    if (std::holds_alternative<DistinctConflict>(value)) {
      if (*bootstrapped) continue;
      return fail(std::string(kTagDefinitionConflict));
    }
    progress.current_path = std::string(kCheckingSharedTags);
    if (auto r = save(); !r) return r;
    const std::string& hash = std::get<std::string>(value);
    auto bytes = in.frame.wait([&](std::stop_token stop) { return fetch_object(in.backend, hash, stop); });
    if (!bytes) return fail(bytes.error());
    seeds.push_back({*uid, std::move(*bytes)});
  }
  if (!*bootstrapped || !seeds.empty()) {
    if (!in.ctx.db || !in.ctx.db->writer || !in.ctx.db->writer->connection) return fail(std::string(kDbUnavailable));
    try {
      std::lock_guard lock(in.ctx.db->writer->mutex);
      library_metadata::ensure_bootstrapped(*in.ctx.db->writer->connection, in.root, seeds);
    } catch (const note_repository::RepositoryError& e) {
      return fail(e.message() + " [" + std::string(note_repository::kind_text(e.kind())) + "]");
    } catch (const std::exception& e) {
      return fail(std::string(e.what()));
    }
    auto rescanned = scan(in.frame, in.root);
    if (!rescanned) return fail(rescanned.error());
    local = std::move(*rescanned);
  }

  auto rows = load_baselines(in.ctx, in.target_id);
  if (!rows) return fail(rows.error());
  auto collected = collect_target_baselines(*rows);
  if (!collected) return fail(collected.error());
  const BaselineMap baselines = std::move(*collected);
  std::map<std::string, std::string> baseline_heads;
  for (auto& row : *rows) baseline_heads.insert_or_assign(std::move(row.rel_path), std::move(row.heads));
  rows->clear();
  auto intents = load_unacked_intents(in.ctx, in.root, in.target_id);
  if (!intents) return fail(intents.error());
  const auto latest = newest_intents(*intents);

  std::set<std::string> path_set;
  for (const auto& [p, h] : local) path_set.insert(p);
  for (const auto& [p, h] : *heads) path_set.insert(p);
  for (const auto& [p, b] : baselines) path_set.insert(p);
  for (const auto& [p, i] : latest) path_set.insert(p);
  std::vector<std::string> paths(path_set.begin(), path_set.end());
  sort_paths_for_apply(paths, StageContext{baselines, local, *heads, *events, latest, in.root});
  begin_round_phase(progress, "reconcile", static_cast<std::uint32_t>(paths.size()));
  if (auto r = save(); !r) return r;

  auto unsettled = load_unsettled_conflict_paths(in.ctx, in.target_id);
  if (!unsettled) return fail(unsettled.error());
  std::vector<PrefetchItem> downloads;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (auto hash = expected_download(paths[i], local, *heads, *events, baselines))
      downloads.push_back({i, paths[i], std::move(*hash)});
  ObjectPrefetch prefetch(in.backend, std::move(downloads), in.frame.stop_token());
  const std::uint32_t uploaded_before = result.uploaded;

  // Downloads are made durable in batches, before their rows and before any
  // progress save; publications are sent in batches, before any progress
  // save. A path whose batch step failed is booked as failed (or deferred)
  // then, like any per-file error.
  DownloadBatch batch;
  PublicationBatch publications;
  const FileSyncInputs batch_in{in.ctx,    in.backend, &in.frame, in.target_id, in.root,    local,   *heads,
                                *events, baselines,  nullptr,   nullptr,      &*unsettled, nullptr, nullptr};
  std::optional<StoreError> ending_error;  // the first booked failure that ends the round
  auto book_failure = [&](const std::string& path, StoreError error) {
    if (error.kind == StoreErrorKind::kDeferred) {
      ++result.skipped;
      ++progress.deferred;
      return;
    }
    ++progress.failed;
    insert_sync_log(in.ctx, path, in.store, in.target_id, "file_sync", "failed", error.text);
    if (ends_round(error.kind)) {
      if (!ending_error) ending_error = naming_path(path, std::move(error));
      return;
    }
    result.add_error(naming_path(path, std::move(error)));
  };
  auto book_downloads = [&](std::vector<BatchFailure> failures) {
    for (auto& f : failures) {
      --result.downloaded;
      --(is_note(f.rel) ? progress.downloaded_notes : progress.downloaded_resources);
      book_failure(f.rel, std::move(f.error));
    }
  };
  // Files in place, and their rows; the periodic commit leaves the rows to
  // gather until they are due themselves.
  auto commit_batch = [&](bool rows = true) {
    if (batch.size() > 0) book_downloads(place_download_batch(batch_in, batch));
    if (rows ? batch.unwritten() > 0 : batch.rows_due()) book_downloads(write_download_rows(batch_in, batch));
  };
  auto send_publications = [&] {
    if (publications.size() == 0) return;
    for (auto& f : publish_batch(batch_in, publications)) {
      --result.uploaded;
      --(f.removal ? progress.deleted : is_note(f.rel) ? progress.uploaded_notes : progress.uploaded_resources);
      book_failure(f.rel, std::move(f.error));
    }
  };
  auto commit_batches = [&] {
    commit_batch();
    send_publications();
  };
  saver.before_save(commit_batches);
  // An abandoned round leaves the batch uncommitted: its files not yet in
  // place go with it, the next round indexes those in place as it records them.
  struct Unhook {
    ProgressSaver& saver;
    ~Unhook() { saver.before_save({}); }
  } unhook{saver};

  for (std::size_t index = 0; index < paths.size(); ++index) {
    const std::string& path = paths[index];
    // Done with this path whichever way the body leaves it.
    struct Passed {
      ObjectPrefetch& prefetch;
      std::size_t index;
      ~Passed() { prefetch.passed(index); }
    } passed{prefetch, index};
    progress.current_path = path;
    // Remote changes with such names are refused on intake, so this is a
    // local file other systems cannot hold: skipped and told every round.
    if (const auto reason = non_portable_reason(path); reason && !heads->contains(path)) {
      ++progress.processed;
      ++result.skipped;
      notices.push_back(note_not_portable(in, path, *reason));
      for (const auto& i : *intents)
        if (i.rel_path == path)
          if (auto r = ack_intent(in.ctx, in.target_id, i.id); !r) return r;
      if (auto r = saver.tick(); !r) return r;
      continue;
    }
    // Tag files and sidecars are read against the notes already in place.
    if (const auto slash = path.rfind('/');
        tag_definition_uid(path) ||
        is_note_tag_sidecar_name(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1)))
      commit_batch();
    if (ending_error) break;
    const SyncResult before = result;
    const auto it = latest.find(path);
    const std::optional<LocalIntent> intent = it == latest.end() ? std::nullopt : std::optional(it->second);
    std::vector<std::string> also_removed;
    const FileSyncInputs fin{in.ctx,     in.backend, &in.frame,     in.target_id, in.root, local, *heads, *events,
                             baselines, &also_removed, &prefetch, &*unsettled, &baseline_heads, &batch,
                             &publications};
    const std::size_t batched_before = batch.size() + publications.size();
    auto settled = apply_file_changes(fin, path, intent, result);
    ++progress.processed;
    const bool note = is_note(path);
    if (result.uploaded > before.uploaded) {
      std::error_code ec;
      if (local.contains(path) || fs::exists(in.root / path, ec))
        ++(note ? progress.uploaded_notes : progress.uploaded_resources);
      else
        ++progress.deleted;
    }
    if (result.downloaded > before.downloaded) ++(note ? progress.downloaded_notes : progress.downloaded_resources);
    progress.deleted += result.deleted_remote - before.deleted_remote;
    progress.conflicts += result.conflicts - before.conflicts;
    if (settled) {
      progress.unchanged += result.skipped - before.skipped;
      bool acknowledge = *settled;
      // A batched download or publication is carried out before its intents are acknowledged.
      if (acknowledge && intent && batch.size() + publications.size() > batched_before) {
        const auto failed_before = progress.failed + progress.deferred;
        commit_batches();
        acknowledge = progress.failed + progress.deferred == failed_before;
      }
      if (acknowledge)
        for (const auto& i : *intents)
          if (i.rel_path == path)
            if (auto r = ack_intent(in.ctx, in.target_id, i.id); !r) return r;
    } else if (settled.error().kind == StoreErrorKind::kDeferred) {
      ++result.skipped;
      ++progress.deferred;
    } else {
      ++progress.failed;
      if (auto r = save(); !r) return r;
      insert_sync_log(in.ctx, path, in.store, in.target_id, "file_sync", "failed", settled.error().text);
      if (ends_round(settled.error().kind)) return fail(naming_path(path, std::move(settled.error())));
      result.add_error(naming_path(path, std::move(settled.error())));
    }
    if (batch.due() || batch.rows_due()) commit_batch(false);
    if (publications.due()) send_publications();
    if (auto r = saver.tick(); !r) return r;
    if (ending_error) break;
    // A remote deletion took the file, and for a note its resources, out of
    // the folder: the snapshot drops just those instead of a new scan.
    if (result.deleted_remote > before.deleted_remote) {
      local.erase(path);
      for (const auto& gone : also_removed) local.erase(gone);
    }
  }

  commit_batches();
  if (ending_error) return fail(std::move(*ending_error));

  // What this round published joins the history cache now rather than in the
  // next round, so a device that holds nothing yet reads it in one file.
  if (result.uploaded > uploaded_before) {
    auto cached = load_cached_events(in.ctx, in.target_id);
    if (!cached) return fail(cached.error());
    EventSet known;
    for (auto& [id, json] : *cached)
      if (auto change = parse_change(json)) known.emplace(std::move(id), std::move(*change));
    cached->clear();
    if (auto r = publish_history_cache(in.ctx, in.frame, in.backend, in.target_id, known); !r) return r;
  }
  return {};
}

}  // namespace quillora::sync::ledger
