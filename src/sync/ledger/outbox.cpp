#include "sync/ledger/outbox.h"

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

std::expected<void, StoreError> publish_change(const Publisher& pub, std::string_view target_id, const Change& change,
                            const std::optional<std::string>& payload, bool record_baseline) {
  const std::string id = change_event_id(change);
  if (auto r = insert_outbox_entry(pub.ctx, target_id, id, canonical_change_json(change), payload, record_baseline);
      !r)
    return r;
  return recover_pending_commits(pub, target_id, id, change);
}

std::expected<void, StoreError> recover_pending_commits(const Publisher& pub, std::string_view target_id,
                                                        std::string_view event_id, const Change& change) {
  auto key = load_target_root(pub.ctx, target_id);
  if (!key) return std::unexpected(key.error());
  if (*key != sync_root_key(pub.root)) return std::unexpected(std::string(kVaultSwitched));
  if (auto v = check_vault(pub); !v) return v;
  auto state = load_outbox_entry(pub.ctx, target_id, event_id);
  if (!state) return std::unexpected(state.error());

  if (change.hash) {
    const std::string& h = *change.hash;
    auto upload_payload = [&]() -> std::expected<void, StoreError> {
      if (!state->payload) return std::unexpected(std::string(kPayloadMissing));
      if (content_hash_hex(*state->payload) != h) return std::unexpected(std::string(kPayloadMismatch));
      if (h == kEmptyContentHash) return {};
      return store_call(pub, [&](std::stop_token stop) { return remote::upload(pub.backend, object_path(h), *state->payload, stop); });
    };
    auto read_back = [&]() { return store_call(pub, [&](std::stop_token stop) { return read_object(pub.backend, h, stop); }); };
    if (state->object_ready) {
      auto got = read_back();
      if (!got) {
        if (!is_not_found(got.error()) && got.error().text != kObjectMismatch)
          return std::unexpected(std::move(got.error()));
        if (auto up = upload_payload(); !up) return up;
        if (auto again = read_back(); !again) return std::unexpected(std::move(again.error()));
      }
    } else {
      if (auto up = upload_payload(); !up) return up;
      if (auto got = read_back(); !got) return std::unexpected(std::move(got.error()));
      if (auto m = mark_object_ready(pub.ctx, target_id, event_id); !m) return m;
    }
  }

  const std::string path = event_path(event_id);
  if (auto v = check_vault(pub); !v) return v;
  if (auto up = store_call(pub, [&](std::stop_token stop) { return remote::upload(pub.backend, path, canonical_change_json(change), stop); });
      !up)
    return up;
  auto back = store_call(pub, [&](std::stop_token stop) { return remote::download(pub.backend, path, kMaxEventBytes, stop); });
  if (!back) return std::unexpected(std::move(back.error()));
  auto parsed = parse_change(*back);
  if (!parsed) return std::unexpected(std::string(kEventReadBackInvalid));
  if (*parsed != change) return std::unexpected(std::string(kEventReadBackDiffers));
  return commit_published_event(pub.ctx, target_id, event_id, change, state->record_baseline);
}

Result<std::vector<OutboxEntry>> list_outbox_entries(const RoundContext& ctx, std::string_view target_id) {
  return with_writer(ctx, [&](db::Connection& conn) {
    std::vector<OutboxEntry> out;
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
    auto st = conn.prepare_cached(
        "INSERT OR IGNORE INTO sync_target_outbox(target_id,event_id,event_json,payload,record_baseline) VALUES "
        "(?1,?2,?3,?4,?5)");
    st->bind(1, std::string(target_id));
    st->bind(2, std::string(event_id));
    st->bind(3, std::string(event_json));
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
