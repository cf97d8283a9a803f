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

std::string_view final_component(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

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
  if (is_note_tag_sidecar_name(final_component(path))) return std::nullopt;
  return *remote;
}

using PhaseResult = std::expected<void, StoreError>;

PhaseResult fail(StoreError error) { return std::unexpected(std::move(error)); }

// What every phase of one round works on.
struct Round {
  const PhaseInputs& in;
  engine::LocalSnapshot& local;
  SyncResult& result;
  RoundProgress& progress;
  std::vector<std::string>& notices;
  ProgressSaver& saver;
};

// The remote history as the file phase reads it.
struct History {
  const EventSet& events;
  const HeadMap& heads;
};

// The target's baselines and pending intents.
struct PathRecords {
  BaselineMap baselines;
  std::map<std::string, std::string> baseline_heads;  // the heads text of each stored baseline
  std::vector<LocalIntent> intents;
  std::map<std::string, LocalIntent> latest;  // the newest intent of each path
};

// Whether the target is imported from the legacy protocol; a target that is
// not records the migration's discovery.
std::expected<bool, StoreError> discover_legacy(const PhaseInputs& in) {
  auto imported = load_target_legacy_imported(in.ctx, in.target_id);
  if (!imported) return std::unexpected(imported.error());
  if (!*imported)
    if (auto r = save_migration_progress(in.ctx, in.target_id, "discovery", 0, 0, std::nullopt); !r)
      return std::unexpected(r.error());
  return *imported;
}

PhaseResult ensure_remote_folders(const PhaseInputs& in) {
  for (const std::string_view dir : {std::string_view(), kObjectsDir, kEventsDir}) {
    auto made = in.frame.wait([&](std::stop_token stop) { return remote::ensure_dir(in.backend, dir, stop); });
    if (!made) return fail(made.error());
  }
  return {};
}

// One outbox row sent again; a row whose JSON does not parse is logged and dropped.
PhaseResult recover_entry(const Round& round, const Publisher& pub, const OutboxEntry& entry) {
  const PhaseInputs& in = round.in;
  auto change = parse_change(entry.event_json);
  if (!change) {
    insert_sync_log(in.ctx, entry.event_id, in.store, in.target_id, "outbox", "discarded", change.error());
    return delete_outbox_entry(in.ctx, in.target_id, entry.event_id);
  }
  round.progress.current_path = change->rel;
  if (auto r = recover_pending_commits(pub, in.target_id, entry.event_id, *change); !r)
    return fail(prefixed(std::string(kRecoverPrefix) + change->rel + "]: ", std::move(r.error())));
  if (entry.record_baseline)
    if (auto r = write_baseline(in.ctx, in.target_id, change->rel, change->hash, {entry.event_id}); !r) return r;
  // What waited from an earlier round went up in this one: it counts here.
  ++round.result.uploaded;
  ++round.progress.recovered;
  ++round.progress.processed;
  return round.saver.tick();
}

PhaseResult recover_outbox(const Round& round) {
  const PhaseInputs& in = round.in;
  auto entries = list_outbox_entries(in.ctx, in.target_id);
  if (!entries) return fail(entries.error());
  begin_round_phase(round.progress, "recovering", static_cast<std::uint32_t>(entries->size()));
  if (auto r = round.saver.save(); !r) return r;
  const Publisher pub{in.ctx, in.backend, &in.frame, in.root};
  for (const auto& entry : *entries)
    if (auto r = recover_entry(round, pub, entry); !r) return r;
  return {};
}

// The event map; the progress is the one the history step stored, whether
// it succeeded or not.
std::expected<EventSet, StoreError> load_history(const Round& round) {
  const PhaseInputs& in = round.in;
  begin_round_phase(round.progress, "remote", std::nullopt);
  if (auto r = round.saver.save(); !r) return std::unexpected(r.error());
  auto events = load_remote_history(in.ctx, in.frame, in.backend, in.store, in.target_id);
  if (auto stored = load_target_round_progress(in.ctx, in.target_id); stored && *stored) round.progress = **stored;
  return events;
}

// Runs every round; only a target not yet imported shows the phase.
PhaseResult migrate(const Round& round, bool imported, EventSet& events) {
  const PhaseInputs& in = round.in;
  if (!imported) {
    begin_round_phase(round.progress, "migration", std::nullopt);
    if (auto r = round.saver.save(); !r) return r;
  }
  if (auto r = migrate_legacy_target(MigrationInputs{in.ctx, in.backend, &in.frame, in.target_id, in.root}, events); !r)
    return fail(std::move(r.error()));
  return {};
}

// Tag definitions first shared by other devices, unknown here: they seed this
// library's bootstrap, so a tag it already has by name keeps their uid.
std::expected<std::vector<library_metadata::SeedTagFile>, StoreError> shared_tag_definitions(const Round& round,
                                                                                          const History& history,
                                                                                          bool bootstrapped) {
  const PhaseInputs& in = round.in;
  std::vector<library_metadata::SeedTagFile> seeds;
  for (const auto& [rel, ids] : history.heads) {
    const auto uid = tag_definition_uid(rel);
    if (!uid) continue;
    auto known = portable_tag_id_exists(in.ctx, *uid);
    if (!known) return std::unexpected(known.error());
    if (*known) continue;
    const auto value = single_distinct_value(ids, [&](const std::string& id) { return history.events.at(id).hash; });
    if (std::holds_alternative<NoDistinctValue>(value)) continue;
    if (std::holds_alternative<DistinctConflict>(value)) {
      if (bootstrapped) continue;
      return std::unexpected(std::string(kTagDefinitionConflict));
    }
    round.progress.current_path = std::string(kCheckingSharedTags);
    if (auto r = round.saver.save(); !r) return std::unexpected(r.error());
    const std::string& hash = std::get<std::string>(value);
    auto bytes = in.frame.wait([&](std::stop_token stop) { return fetch_object(in.backend, hash, stop); });
    if (!bytes) return std::unexpected(bytes.error());
    seeds.push_back({*uid, std::move(*bytes)});
  }
  return seeds;
}

PhaseResult ensure_bootstrapped(const PhaseInputs& in, const std::vector<library_metadata::SeedTagFile>& seeds) {
  if (!in.ctx.db || !in.ctx.db->writer || !in.ctx.db->writer->connection) return fail(std::string(kDbUnavailable));
  try {
    std::lock_guard lock(in.ctx.db->writer->mutex);
    library_metadata::ensure_bootstrapped(*in.ctx.db->writer->connection, in.root, seeds);
  } catch (const note_repository::RepositoryError& e) {
    return fail(e.message() + " [" + std::string(note_repository::kind_text(e.kind())) + "]");
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  return {};
}

// The folder's portable tag metadata, bootstrapped once (and again for new
// shared definitions); the folder is scanned again after it.
PhaseResult bootstrap_portable_metadata(const Round& round, const History& history) {
  auto bootstrapped = load_vault_bootstrapped(round.in.ctx, round.in.root);
  if (!bootstrapped) return fail(bootstrapped.error());
  auto seeds = shared_tag_definitions(round, history, *bootstrapped);
  if (!seeds) return fail(std::move(seeds.error()));
  if (*bootstrapped && seeds->empty()) return {};
  if (auto r = ensure_bootstrapped(round.in, *seeds); !r) return r;
  auto rescanned = scan(round.in.frame, round.in.root);
  if (!rescanned) return fail(rescanned.error());
  round.local = std::move(*rescanned);
  return {};
}

std::expected<PathRecords, StoreError> load_path_records(const PhaseInputs& in) {
  auto rows = load_baselines(in.ctx, in.target_id);
  if (!rows) return std::unexpected(rows.error());
  auto collected = collect_target_baselines(*rows);
  if (!collected) return std::unexpected(collected.error());
  PathRecords records;
  records.baselines = std::move(*collected);
  for (auto& row : *rows) records.baseline_heads.insert_or_assign(std::move(row.rel_path), std::move(row.heads));
  rows->clear();
  auto intents = load_unacked_intents(in.ctx, in.root, in.target_id);
  if (!intents) return std::unexpected(intents.error());
  records.intents = std::move(*intents);
  records.latest = newest_intents(records.intents);
  return records;
}

// Every path the round knows, each once, in apply order; the phase
// "reconcile" counts them.
std::expected<std::vector<std::string>, StoreError> begin_reconcile(const Round& round, const History& history,
                                                                    const PathRecords& records) {
  std::set<std::string> path_set;
  for (const auto& [p, h] : round.local) path_set.insert(p);
  for (const auto& [p, h] : history.heads) path_set.insert(p);
  for (const auto& [p, b] : records.baselines) path_set.insert(p);
  for (const auto& [p, i] : records.latest) path_set.insert(p);
  std::vector<std::string> paths(path_set.begin(), path_set.end());
  sort_paths_for_apply(paths, StageContext{records.baselines, round.local, history.heads, history.events,
                                           records.latest, round.in.root});
  begin_round_phase(round.progress, "reconcile", static_cast<std::uint32_t>(paths.size()));
  if (auto r = round.saver.save(); !r) return std::unexpected(r.error());
  return paths;
}

// The file phase: each path through apply_file_changes, its outcome booked in
// the progress and the result. Downloads are made durable in batches, before
// their rows and before any progress save; publications are sent in batches,
// before any progress save. A path whose batch step failed is booked as
// failed (or deferred) then, like any per-file error.
class FilePhase {
 public:
  FilePhase(const Round& round, const History& history, const PathRecords& records,
            const std::vector<std::string>& paths, const std::set<std::string>& unsettled)
      : round_(round),
        in_(round.in),
        history_(history),
        records_(records),
        paths_(paths),
        unsettled_(unsettled),
        prefetch_(in_.backend, expected_downloads(), in_.frame.stop_token()),
        batch_in_{in_.ctx,          in_.backend, &in_.frame, in_.target_id, in_.root, round.local, history.heads,
                  history.events, records.baselines, nullptr, nullptr, &unsettled, nullptr, nullptr} {}

  PhaseResult run() {
    round_.saver.before_save([this] { commit_batches(); });
    // An abandoned round leaves the batch uncommitted: its files not yet in
    // place go with it, the next round indexes those in place as it records them.
    struct Unhook {
      ProgressSaver& saver;
      ~Unhook() { saver.before_save({}); }
    } unhook{round_.saver};
    for (std::size_t index = 0; index < paths_.size(); ++index) {
      auto go_on = sync_path(index);
      if (!go_on) return std::unexpected(std::move(go_on.error()));
      if (!*go_on) break;
    }
    commit_batches();
    if (ending_error_) return fail(std::move(*ending_error_));
    return {};
  }

 private:
  std::vector<PrefetchItem> expected_downloads() const {
    std::vector<PrefetchItem> downloads;
    for (std::size_t i = 0; i < paths_.size(); ++i)
      if (auto hash = expected_download(paths_[i], round_.local, history_.heads, history_.events, records_.baselines))
        downloads.push_back({i, paths_[i], std::move(*hash)});
    return downloads;
  }

  // False once a booked failure ends the round.
  std::expected<bool, StoreError> sync_path(std::size_t index) {
    const std::string& path = paths_[index];
    // Done with this path whichever way it leaves.
    struct Passed {
      ObjectPrefetch& prefetch;
      std::size_t index;
      ~Passed() { prefetch.passed(index); }
    } passed{prefetch_, index};
    round_.progress.current_path = path;
    // Remote changes with such names are refused on intake, so this is a
    // local file other systems cannot hold: skipped and told every round.
    if (const auto reason = non_portable_reason(path); reason && !history_.heads.contains(path)) {
      if (auto r = skip_non_portable(path, *reason); !r) return std::unexpected(std::move(r.error()));
      return true;
    }
    // Tag files and sidecars are read against the notes already in place.
    if (tag_definition_uid(path) || is_note_tag_sidecar_name(final_component(path))) commit_downloads();
    if (ending_error_) return false;
    const SyncResult before = round_.result;
    const auto latest = records_.latest.find(path);
    const std::optional<LocalIntent> intent =
        latest == records_.latest.end() ? std::nullopt : std::optional(latest->second);
    std::vector<std::string> also_removed;
    const FileSyncInputs fin{in_.ctx,           in_.backend,   &in_.frame,  in_.target_id, in_.root,
                             round_.local,      history_.heads, history_.events, records_.baselines, &also_removed,
                             &prefetch_,        &unsettled_,   &records_.baseline_heads, &batch_, &publications_};
    const std::size_t batched_before = batched();
    auto settled = apply_file_changes(fin, path, intent, round_.result);
    count_transfers(path, before);
    if (auto r = book_path(path, std::move(settled), intent.has_value(), batched_before, before); !r)
      return std::unexpected(std::move(r.error()));
    if (batch_.due() || batch_.rows_due()) commit_downloads(false);
    if (publications_.due()) send_publications();
    if (auto r = round_.saver.tick(); !r) return std::unexpected(StoreError(std::move(r.error())));
    if (ending_error_) return false;
    // A remote deletion took the file, and for a note its resources, out of
    // the folder: the snapshot drops just those instead of a new scan.
    if (round_.result.deleted_remote > before.deleted_remote) {
      round_.local.erase(path);
      for (const auto& gone : also_removed) round_.local.erase(gone);
    }
    return true;
  }

  PhaseResult skip_non_portable(const std::string& path, std::string_view reason) {
    ++round_.progress.processed;
    ++round_.result.skipped;
    round_.notices.push_back(note_not_portable(in_, path, reason));
    if (auto r = acknowledge_intents(path); !r) return r;
    return round_.saver.tick();
  }

  PhaseResult acknowledge_intents(const std::string& path) {
    for (const auto& intent : records_.intents)
      if (intent.rel_path == path)
        if (auto r = ack_intent(in_.ctx, in_.target_id, intent.id); !r) return r;
    return {};
  }

  void count_transfers(const std::string& path, const SyncResult& before) {
    RoundProgress& progress = round_.progress;
    const SyncResult& result = round_.result;
    ++progress.processed;
    const bool note = is_note(path);
    if (result.uploaded > before.uploaded) {
      std::error_code ec;
      if (round_.local.contains(path) || fs::exists(in_.root / path, ec))
        ++(note ? progress.uploaded_notes : progress.uploaded_resources);
      else
        ++progress.deleted;
    }
    if (result.downloaded > before.downloaded) ++(note ? progress.downloaded_notes : progress.downloaded_resources);
    progress.deleted += result.deleted_remote - before.deleted_remote;
    progress.conflicts += result.conflicts - before.conflicts;
  }

  PhaseResult book_path(const std::string& path, std::expected<bool, StoreError> settled, bool has_intent,
                        std::size_t batched_before, const SyncResult& before) {
    if (!settled) return book_path_failure(path, std::move(settled.error()));
    round_.progress.unchanged += round_.result.skipped - before.skipped;
    bool acknowledge = *settled;
    // A batched download or publication is carried out before its intents are acknowledged.
    if (acknowledge && has_intent && batched() > batched_before) {
      const auto failed_before = round_.progress.failed + round_.progress.deferred;
      commit_batches();
      acknowledge = round_.progress.failed + round_.progress.deferred == failed_before;
    }
    if (!acknowledge) return {};
    return acknowledge_intents(path);
  }

  // A failure of the path itself: stored and logged at once, and it ends the
  // round here when its kind does.
  PhaseResult book_path_failure(const std::string& path, StoreError error) {
    if (error.kind == StoreErrorKind::kDeferred) {
      ++round_.result.skipped;
      ++round_.progress.deferred;
      return {};
    }
    ++round_.progress.failed;
    if (auto r = round_.saver.save(); !r) return r;
    insert_sync_log(in_.ctx, path, in_.store, in_.target_id, "file_sync", "failed", error.text);
    if (ends_round(error.kind)) return fail(naming_path(path, std::move(error)));
    round_.result.add_error(naming_path(path, std::move(error)));
    return {};
  }

  // A failure of a batch step: the first that ends the round is kept for its end.
  void book_batch_failure(const std::string& path, StoreError error) {
    if (error.kind == StoreErrorKind::kDeferred) {
      ++round_.result.skipped;
      ++round_.progress.deferred;
      return;
    }
    ++round_.progress.failed;
    insert_sync_log(in_.ctx, path, in_.store, in_.target_id, "file_sync", "failed", error.text);
    if (ends_round(error.kind)) {
      if (!ending_error_) ending_error_ = naming_path(path, std::move(error));
      return;
    }
    round_.result.add_error(naming_path(path, std::move(error)));
  }

  void book_downloads(std::vector<BatchFailure> failures) {
    for (auto& f : failures) {
      --round_.result.downloaded;
      --(is_note(f.rel) ? round_.progress.downloaded_notes : round_.progress.downloaded_resources);
      book_batch_failure(f.rel, std::move(f.error));
    }
  }

  // Files in place, and their rows; the periodic commit leaves the rows to
  // gather until they are due themselves.
  void commit_downloads(bool rows = true) {
    if (batch_.size() > 0) book_downloads(place_download_batch(batch_in_, batch_));
    if (rows ? batch_.unwritten() > 0 : batch_.rows_due()) book_downloads(write_download_rows(batch_in_, batch_));
  }

  void send_publications() {
    if (publications_.size() == 0) return;
    RoundProgress& progress = round_.progress;
    for (auto& f : publish_batch(batch_in_, publications_)) {
      --round_.result.uploaded;
      --(f.removal ? progress.deleted : is_note(f.rel) ? progress.uploaded_notes : progress.uploaded_resources);
      book_batch_failure(f.rel, std::move(f.error));
    }
  }

  void commit_batches() {
    commit_downloads();
    send_publications();
  }

  std::size_t batched() const { return batch_.size() + publications_.size(); }

  const Round& round_;
  const PhaseInputs& in_;
  const History& history_;
  const PathRecords& records_;
  const std::vector<std::string>& paths_;
  const std::set<std::string>& unsettled_;
  ObjectPrefetch prefetch_;
  DownloadBatch batch_;
  PublicationBatch publications_;
  const FileSyncInputs batch_in_;
  std::optional<StoreError> ending_error_;  // the first booked batch failure that ends the round
};

// What this round published joins the history cache now rather than in the
// next round, so a device that holds nothing yet reads it in one file.
PhaseResult publish_round_history(const PhaseInputs& in) {
  auto cached = load_cached_events(in.ctx, in.target_id);
  if (!cached) return fail(cached.error());
  EventSet known;
  for (auto& [id, json] : *cached)
    if (auto change = parse_change(json)) known.emplace(std::move(id), std::move(*change));
  cached->clear();
  return publish_history_cache(in.ctx, in.frame, in.backend, in.target_id, known);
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
  ProgressSaver saver(in.ctx, in.target_id, progress);
  const Round round{in, local, result, progress, notices, saver};
  auto imported = discover_legacy(in);
  if (!imported) return fail(std::move(imported.error()));
  if (auto r = ensure_remote_folders(in); !r) return r;
  if (auto r = bind_legacy_tombstones(in.ctx, in.root); !r) return r;
  if (auto r = recover_outbox(round); !r) return r;
  auto events = load_history(round);
  if (!events) return fail(std::move(events.error()));
  if (auto r = migrate(round, *imported, *events); !r) return r;
  auto heads = compute_change_heads(*events);
  if (!heads) return fail(heads.error());
  const History history{*events, *heads};
  if (auto r = bootstrap_portable_metadata(round, history); !r) return r;
  auto records = load_path_records(in);
  if (!records) return fail(std::move(records.error()));
  auto paths = begin_reconcile(round, history, *records);
  if (!paths) return fail(std::move(paths.error()));
  auto unsettled = load_unsettled_conflict_paths(in.ctx, in.target_id);
  if (!unsettled) return fail(unsettled.error());
  const std::uint32_t uploaded_before = result.uploaded;
  if (auto r = FilePhase(round, history, *records, *paths, *unsettled).run(); !r) return r;
  if (result.uploaded > uploaded_before) return publish_round_history(in);
  return {};
}

}  // namespace quillora::sync::ledger
