/*
 * Publishes change events through an outbox table: the row is stored first, then the object and
 * after it the event are uploaded and read back, and one transaction records the result and
 * removes the row. PublicationSteps holds the store side as single requests, so
 * recover_pending_commits can run one row and publish_together many, with the database work
 * between the object and event stages. A publication that fails on the way leaves its row, from
 * which it can be started again.
 */
#include "sync/ledger/outbox.h"

#include <atomic>
#include <thread>

#include "core/hash.h"
#include "library/sync_intents.h"
#include "sync/ledger/conflicts.h"
#include "sync/ledger/event_intake.h"
#include "sync/ledger/targets.h"

namespace quillora::sync::ledger {

namespace {

// Runs a store call inside a wait of the round frame, or directly.
template <class Fn>
auto store_call(const Publisher& pub, Fn&& fn) {
  // The frame hands its own stop token to the call; without a frame the empty token can never
  // request a stop.
  if (pub.frame) return pub.frame->wait([&](std::stop_token stop) { return fn(stop); });
  return fn(std::stop_token{});
}

Result<void> check_vault(const Publisher& pub) {
  auto binding = ensure_vault_id(pub.ctx, pub.root);
  if (!binding) return std::unexpected(binding.error());
  return {};
}

// fetch_object with the store's kind; content of another hash is kOther.
std::expected<std::string, StoreError> read_object(const remote::RemoteBackend& backend, std::string_view hash,
                                                   std::stop_token stop) {
  // kObjectPut sends no object for this hash, so the read is answered here without a request.
  // Otherwise the read back would depend on an object this code does not upload.
  if (hash == kEmptyContentHash) return std::string();
  auto bytes = remote::download(backend, object_path(hash), std::nullopt, stop);
  if (!bytes) return bytes;
  if (hash::sha256_hex(*bytes) != hash) {
    return std::unexpected(StoreError{StoreErrorKind::kOther, std::string(kObjectMismatch)});
  }
  return bytes;
}

}  // namespace

std::string content_hash_hex(std::string_view bytes) { return hash::sha256_hex(bytes); }

std::expected<std::string, StoreError> fetch_object(const remote::RemoteBackend& backend, std::string_view hash,
                                                    std::stop_token stop) {
  return read_object(backend, hash, std::move(stop));
}

// The row is written before the first store call, so a later failure still leaves the change and
// its payload in the outbox.
std::expected<void, StoreError> publish_change(const Publisher& pub, std::string_view target_id, const Change& change,
                            const std::optional<std::string>& payload, bool record_baseline) {
  const std::string id = change_event_id(change);
  if (auto r = insert_outbox_entry(pub.ctx, target_id, id, canonical_change_json(change), payload, record_baseline);
      !r)
    return r;
  return recover_pending_commits(pub, target_id, id, change);
}

PublicationSteps::PublicationSteps(std::string event_id, Change change, OutboxObjectState state)
    : event_id_(std::move(event_id)), change_(std::move(change)), state_(std::move(state)) {
  // A change without a hash has no object and starts at the event. A change with a hash and
  // object_ready unset goes through kObjectPut, kObjectRead, kEventPut and kEventRead; with
  // object_ready set, a good check leads straight to kEventPut.
  step_ = !change_.hash ? Step::kEventPut : state_.object_ready ? Step::kObjectCheck : Step::kObjectPut;
}

// A failed publication also reports kDone here, so callers have to ask failed() to tell it from a
// finished one.
PublicationSteps::Stage PublicationSteps::stage() const {
  switch (step_) {
    case Step::kObjectCheck:
    case Step::kObjectPut:
    case Step::kObjectRead:
      return Stage::kObject;
    case Step::kEventPut:
    case Step::kEventRead:
      return Stage::kEvent;
    case Step::kDone:
      break;
  }
  return Stage::kDone;
}

void PublicationSteps::next_request(const remote::RemoteBackend& backend, std::stop_token stop) {
  if (error_) return;
  // publish_together runs this on its own threads, where an escaping exception would end the
  // process; it becomes the error of this row instead.
  try {
    step(backend, stop);
  } catch (const std::exception& e) {
    error_ = StoreError(std::string(e.what()));
    step_ = Step::kDone;
  }
}

void PublicationSteps::step(const remote::RemoteBackend& backend, const std::stop_token& stop) {
  auto failed = [&](StoreError e) {
    error_ = std::move(e);
    step_ = Step::kDone;
  };
  switch (step_) {
    case Step::kObjectCheck: {
      // Marked as sent: missing or other bytes are sent again from the payload.
      auto got = read_object(backend, *change_.hash, stop);
      if (got) {
        step_ = Step::kEventPut;
      } else if (is_not_found(got.error()) || got.error().text == kObjectMismatch) {
        // Only a missing object or wrong bytes lead to a new upload. Another error, such as a lost
        // connection, says nothing about the object and ends the publication.
        step_ = Step::kObjectPut;
      } else {
        failed(std::move(got.error()));
      }
      return;
    }
    case Step::kObjectPut: {
      const std::string& h = *change_.hash;
      if (!state_.payload) return failed(std::string(kPayloadMissing));
      // The payload is hashed before it is sent, so a row whose bytes do not match the change
      // never reaches the store under that object path.
      if (content_hash_hex(*state_.payload) != h) return failed(std::string(kPayloadMismatch));
      if (h != kEmptyContentHash)
        if (auto up = remote::upload(backend, object_path(h), *state_.payload, stop); !up)
          return failed(std::move(up.error()));
      step_ = Step::kObjectRead;
      return;
    }
    case Step::kObjectRead: {
      if (auto got = read_object(backend, *change_.hash, stop); !got) return failed(std::move(got.error()));
      step_ = Step::kEventPut;
      return;
    }
    case Step::kEventPut: {
      // By now the content named by the change has been read back with the right hash, so the
      // event does not go up ahead of its object.
      if (auto up = remote::upload(backend, event_path(event_id_), canonical_change_json(change_), stop); !up)
        return failed(std::move(up.error()));
      step_ = Step::kEventRead;
      return;
    }
    case Step::kEventRead: {
      auto back = remote::download(backend, event_path(event_id_), kMaxEventBytes, stop);
      if (!back) return failed(std::move(back.error()));
      auto parsed = parse_change(*back);
      if (!parsed) return failed(std::string(kEventReadBackInvalid));
      // The comparison is between parsed changes, not raw bytes.
      if (*parsed != change_) return failed(std::string(kEventReadBackDiffers));
      step_ = Step::kDone;
      return;
    }
    case Step::kDone:
      return;
  }
}

// Makes the checks due before the first request. The root saved for the target must equal the key
// of pub.root, and the vault id must pass, before the outbox row is read; a folder that was
// switched therefore sends nothing.
std::expected<PublicationSteps, StoreError> begin_publication(const Publisher& pub, std::string_view target_id,
                                                              std::string_view event_id, const Change& change) {
  auto key = load_target_root(pub.ctx, target_id);
  if (!key) return std::unexpected(key.error());
  if (*key != library::sync_root_key(pub.root)) return std::unexpected(std::string(kVaultSwitched));
  if (auto v = check_vault(pub); !v) return std::unexpected(v.error());
  auto state = load_outbox_entry(pub.ctx, target_id, event_id);
  if (!state) return std::unexpected(state.error());
  return PublicationSteps(std::string(event_id), change, std::move(*state));
}

std::expected<void, StoreError> recover_pending_commits(const Publisher& pub, std::string_view target_id,
                                                        std::string_view event_id, const Change& change) {
  auto steps = begin_publication(pub, target_id, event_id, change);
  if (!steps) return std::unexpected(std::move(steps.error()));
  // Each request is a wait of its own.
  auto run = [&](PublicationSteps::Stage stage) {
    // The stage can take several requests: a check that finds the object missing is followed by
    // the upload and the read back, three waits in all.
    while (!steps->failed() && steps->stage() == stage)
      store_call(pub, [&](std::stop_token stop) { steps->next_request(pub.backend, stop); });
  };
  run(PublicationSteps::Stage::kObject);
  if (steps->failed()) return std::unexpected(*steps->error());
  // Saved before the event is tried, so if the event fails, the next run starts with kObjectCheck
  // and need not upload the object again.
  if (steps->object_newly_ready())
    if (auto m = mark_object_ready(pub.ctx, target_id, event_id); !m) return m;
  // The object stage may have taken long, so the vault is checked again before the event makes the
  // change visible in the store.
  if (auto v = check_vault(pub); !v) return v;
  run(PublicationSteps::Stage::kEvent);
  if (steps->failed()) return std::unexpected(*steps->error());
  return commit_published_event(pub.ctx, target_id, event_id, change, steps->record_baseline());
}

// Entry i of the result belongs to rows[i]; an empty entry means that row was published and
// committed. A row that fails on its own does not stop the others.
std::vector<std::optional<StoreError>> publish_together(const Publisher& pub, std::string_view target_id,
                                                        const std::vector<std::pair<std::string, Change>>& rows) {
  using Stage = PublicationSteps::Stage;
  std::vector<std::optional<StoreError>> out(rows.size());
  std::vector<std::optional<PublicationSteps>> steps(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto begun = begin_publication(pub, target_id, rows[i].first, rows[i].second);
    if (begun)
      steps[i].emplace(std::move(*begun));
    else
      out[i] = std::move(begun.error());
  }
  // A failed row leaves the steps with its error.
  auto settle_failures = [&] {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (steps[i] && steps[i]->failed()) {
        out[i] = *steps[i]->error();
        steps[i].reset();
      }
  };
  // One wait per step of the stage: the rows' requests of that step at once.
  auto run = [&](Stage stage) {
    for (;;) {
      std::vector<PublicationSteps*> due;
      // Collected anew for each pass, because rows advance at different speeds. With one row at
      // kObjectCheck and one at kObjectPut, the first pass checks and uploads; in the second, the
      // first row has left the stage if its object was good, while the other reads back.
      for (auto& s : steps)
        if (s && !s->failed() && s->stage() == stage) due.push_back(&*s);
      if (due.empty()) return;
      store_call(pub, [&](std::stop_token stop) {
        std::atomic<std::size_t> next{0};
        auto work = [&] {
          // fetch_add gives each index to one thread, so no PublicationSteps is used by two
          // threads at once. With 3 rows due, the indexes 0, 1 and 2 are worked on and any higher
          // one ends its loop.
          for (std::size_t k; (k = next.fetch_add(1)) < due.size();) due[k]->next_request(pub.backend, stop);
        };
        // Declared after next and work so that it is destroyed, and its threads joined, before the
        // state they refer to goes away.
        std::vector<std::jthread> threads;
        // Counting starts at 1 because the current thread works too: 3 due rows need at most two
        // extra threads.
        for (std::size_t t = 1; t < std::min(due.size(), kPublishThreads); ++t) threads.emplace_back(work);
        work();
      });
    }
  };
  run(Stage::kObject);
  settle_failures();
  bool any = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!steps[i]) continue;
    if (steps[i]->object_newly_ready())
      if (auto m = mark_object_ready(pub.ctx, target_id, rows[i].first); !m) {
        out[i] = std::move(m.error());
        steps[i].reset();
        continue;
      }
    any = true;
  }
  // One check covers all rows still in progress. If it fails, they all get its error and leave, so
  // the event stage finds nothing due.
  if (any)
    if (auto v = check_vault(pub); !v)
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (steps[i]) {
          out[i] = v.error();
          steps[i].reset();
        }
  run(Stage::kEvent);
  settle_failures();
  // Each row commits in a transaction of its own, so rows already committed stay so when a later
  // one fails.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (steps[i])
      if (auto c = commit_published_event(pub.ctx, target_id, rows[i].first, rows[i].second, steps[i]->record_baseline());
          !c)
        out[i] = std::move(c.error());
  return out;
}

Result<std::vector<OutboxEntry>> list_outbox_entries(const RoundContext& ctx, std::string_view target_id) {
  return with_writer(ctx, [&](db::Connection& conn) {
    std::vector<OutboxEntry> out;
    // The query sets no order, so callers must not rely on the sequence of the entries.
    auto st = conn.prepare_cached(
        "SELECT event_id,event_json,record_baseline FROM sync_target_outbox WHERE target_id=?1");
    st->bind(1, std::string(target_id));
    while (st->executeStep())
      out.push_back({db::column_text(*st, 0), db::column_text(*st, 1), db::column_int64(*st, 2) != 0});
    return out;
  });
}

Result<void> insert_outbox_entry(const RoundContext& ctx, std::string_view target_id, std::string_view event_id,
                                 std::string_view event_json, const std::optional<std::string>& payload,
                                 bool record_baseline) {
  return with_writer_unflushed(ctx, [&](db::Connection& conn) {
    // On a key conflict the existing row stays as it is, with its payload and object_ready, so
    // progress already recorded is not reset.
    auto st = conn.prepare_cached(
        "INSERT OR IGNORE INTO sync_target_outbox(target_id,event_id,event_json,payload,record_baseline) VALUES "
        "(?1,?2,?3,?4,?5)");
    st->bind(1, std::string(target_id));
    st->bind(2, std::string(event_id));
    st->bind(3, std::string(event_json));
    // No payload is stored as NULL and an empty one as a zero-length blob; load_outbox_entry tells
    // them apart by that.
    if (payload)
      st->bind(4, payload->data(), static_cast<int>(payload->size()));
    else
      st->bind(4);
    st->bind(5, record_baseline ? 1 : 0);
    st->exec();
  });
}

Result<OutboxObjectState> load_outbox_entry(const RoundContext& ctx, std::string_view target_id,
                                            std::string_view event_id) {
  return with_writer(ctx, [&](db::Connection& conn) {
    auto st = conn.prepare_cached(
        "SELECT object_ready,payload,record_baseline FROM sync_target_outbox WHERE target_id=?1 AND event_id=?2");
    st->bind(1, std::string(target_id));
    st->bind(2, std::string(event_id));
    step_one(*st);
    OutboxObjectState s;
    s.object_ready = db::column_int64(*st, 0) != 0;
    const auto col = st->getColumn(1);
    // NULL leaves the payload unset, which kObjectPut reports as kPayloadMissing if it has to
    // upload.
    if (!col.isNull()) s.payload = std::string(static_cast<const char*>(col.getBlob()), static_cast<std::size_t>(col.getBytes()));
    s.record_baseline = db::column_int64(*st, 2) != 0;
    return s;
  });
}

Result<void> mark_object_ready(const RoundContext& ctx, std::string_view target_id, std::string_view event_id) {
  return with_writer_unflushed(ctx, [&](db::Connection& conn) {
    auto st = conn.prepare_cached("UPDATE sync_target_outbox SET object_ready=1 WHERE target_id=?1 AND event_id=?2");
    st->bind(1, std::string(target_id));
    st->bind(2, std::string(event_id));
    st->exec();
  });
}

// Removes the row alone, leaving the event cache, file baseline and conflicts untouched.
// commit_published_event does its own delete, inside its transaction.
Result<void> delete_outbox_entry(const RoundContext& ctx, std::string_view target_id, std::string_view event_id) {
  return with_writer(ctx, [&](db::Connection& conn) {
    auto st = conn.prepare_cached("DELETE FROM sync_target_outbox WHERE target_id=?1 AND event_id=?2");
    st->bind(1, std::string(target_id));
    st->bind(2, std::string(event_id));
    st->exec();
  });
}

Result<void> commit_published_event(const RoundContext& ctx, std::string_view target_id, std::string_view event_id,
                                    const Change& change, bool record_baseline) {
  return with_writer_unflushed(ctx, [&](db::Connection& conn) {
    // Cache, baseline or conflict, and outbox change together. If a statement throws before the
    // commit, the rollback keeps the outbox row and the event can be published again.
    db::Transaction tx(conn);
    const std::string heads = heads_json({std::string(event_id)});
    {
      SQLite::Statement st(conn.sqlite(),
                           "INSERT OR REPLACE INTO sync_event_cache(target_id,event_id,event_json) VALUES (?1,?2,?3)");
      st.bind(1, std::string(target_id));
      st.bind(2, std::string(event_id));
      st.bind(3, canonical_change_json(change));
      st.exec();
    }
    // With record_baseline the published change becomes the file's last known state, its event the
    // only head, and a missing hash is stored as NULL. Without it the baseline stays, and only a
    // conflict on this path resolved as keep_remote is pointed at the new event; if there is none,
    // the update changes nothing.
    if (record_baseline) {
      SQLite::Statement st(conn.sqlite(),
                           "INSERT OR REPLACE INTO sync_target_files(target_id,rel_path,last_hash,heads) VALUES "
                           "(?1,?2,?3,?4)");
      st.bind(1, std::string(target_id));
      st.bind(2, change.rel);
      if (change.hash)
        st.bind(3, *change.hash);
      else
        st.bind(3);
      st.bind(4, heads);
      st.exec();
    } else {
      SQLite::Statement st(conn.sqlite(),
                           "UPDATE sync_conflicts SET remote_heads=?1,remote_event_id=?2 WHERE target_id=?3 AND "
                           "file_path=?4 AND resolution='keep_remote'");
      st.bind(1, heads);
      st.bind(2, std::string(event_id));
      st.bind(3, std::string(target_id));
      st.bind(4, change.rel);
      st.exec();
    }
    {
      SQLite::Statement st(conn.sqlite(), "DELETE FROM sync_target_outbox WHERE target_id=?1 AND event_id=?2");
      st.bind(1, std::string(target_id));
      st.bind(2, std::string(event_id));
      st.exec();
    }
    tx.commit();
  });
}

}  // namespace quillora::sync::ledger
