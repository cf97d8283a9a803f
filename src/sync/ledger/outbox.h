// The outbox and publishing: how a change made here reaches a target's store
// and survives any interruption on the way.
//
// publish_change stores the change, its JSON and its content in the outbox
// before anything is sent, then runs recover_pending_commits, which every
// later round repeats for rows left behind: upload the object (unless it is
// known to be there), read it back, upload the event, read it back, compare
// it field by field, and delete the row in the one transaction that caches
// the event and records the baseline (or the keep_remote conflicts' heads).
// Every remote step can be repeated without harm. Both are given the round's
// canonical notes folder: the target row only has to name that folder's key,
// and the vault id is checked again before the object and before the event.
// An object that reads back with the wrong hash is treated as missing and
// uploaded again from the stored payload. The outbox rows are committed
// without a flush of their own (with_writer_unflushed): a killed process
// keeps them, and a power loss before the round's next flushed save loses at
// most that batch, which the next round derives again from the files and the
// events on the store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine/round_context.h"
#include "sync/ledger/change.h"
#include "sync/local_operation.h"
#include "sync/remote.h"

namespace quillora::sync::ledger {

inline constexpr std::string_view kPayloadMissing = "待提交内容缺失，已保留同步记录";
inline constexpr std::string_view kPayloadMismatch = "待提交内容校验失败";
inline constexpr std::string_view kObjectMismatch = "云端内容校验失败，未覆盖本地文件";
inline constexpr std::string_view kEventReadBackInvalid = "云端变更提交校验失败";
inline constexpr std::string_view kEventReadBackDiffers = "云端变更提交不一致";

struct OutboxEntry {
  std::string event_id;
  std::string event_json;
  bool record_baseline = true;
};

struct OutboxObjectState {
  bool object_ready = false;
  std::optional<std::string> payload;
  bool record_baseline = true;
};

std::string content_hash_hex(std::string_view bytes);

// Store calls run as waits of the frame when one is given.
struct Publisher {
  const RoundContext& ctx;
  const remote::RemoteBackend& backend;
  local_operation::RoundFrame* frame = nullptr;
  std::filesystem::path root;  // the round's canonical notes folder
};

// The store part of one outbox row, a request at a time so that each can be
// a wait of its own: the object (read back first when the row says it was
// sent; sent again from the payload when missing or other bytes), then the
// event, read back and compared. next_request touches neither the database
// nor the notes folder, so any thread may run it inside a wait; the steps
// around it (begin_publication, mark_object_ready, the vault check before the
// event, commit_published_event) stay with the round.
class PublicationSteps {
 public:
  PublicationSteps(std::string event_id, Change change, OutboxObjectState state);
  enum class Stage { kObject, kEvent, kDone };
  Stage stage() const;
  bool failed() const { return error_.has_value(); }
  const std::optional<StoreError>& error() const { return error_; }
  const std::string& event_id() const { return event_id_; }
  const Change& change() const { return change_; }
  bool record_baseline() const { return state_.record_baseline; }
  // The object reached the store in this publication: its row is marked before the event.
  bool object_newly_ready() const { return !state_.object_ready && change_.hash.has_value(); }
  // The stage's next step (at most one request); a failure ends the steps.
  void next_request(const remote::RemoteBackend& backend, std::stop_token stop);

 private:
  enum class Step { kObjectCheck, kObjectPut, kObjectRead, kEventPut, kEventRead, kDone };
  void step(const remote::RemoteBackend& backend, const std::stop_token& stop);
  std::string event_id_;
  Change change_;
  OutboxObjectState state_;
  Step step_;
  std::optional<StoreError> error_;
};

// The round-side start of an outbox row's publication: the target still
// names this folder, the vault id holds, and the row's stored state.
std::expected<PublicationSteps, StoreError> begin_publication(const Publisher& pub, std::string_view target_id,
                                                              std::string_view event_id, const Change& change);

// Publishes outbox rows together: each stage's requests of all rows run on up
// to kPublishThreads threads inside one wait of the frame per step, the rows
// are marked, the vault is checked again, then the events go the same way and
// each row that got through commits. Per row, nothing or its failure.
inline constexpr std::size_t kPublishThreads = 4;
std::vector<std::optional<StoreError>> publish_together(const Publisher& pub, std::string_view target_id,
                                                        const std::vector<std::pair<std::string, Change>>& rows);

// Store failures keep their kind; the ledger's own are kOther.
std::expected<void, StoreError> publish_change(const Publisher& pub, std::string_view target_id, const Change& change,
                                               const std::optional<std::string>& payload, bool record_baseline);
std::expected<void, StoreError> recover_pending_commits(const Publisher& pub, std::string_view target_id,
                                                        std::string_view event_id, const Change& change);
std::expected<std::string, StoreError> fetch_object(const remote::RemoteBackend& backend, std::string_view hash,
                                                    std::stop_token stop = {});

Result<std::vector<OutboxEntry>> list_outbox_entries(const RoundContext& ctx, std::string_view target_id);
Result<void> insert_outbox_entry(const RoundContext& ctx, std::string_view target_id, std::string_view event_id,
                                 std::string_view event_json, const std::optional<std::string>& payload,
                                 bool record_baseline);
Result<OutboxObjectState> load_outbox_entry(const RoundContext& ctx, std::string_view target_id,
                                            std::string_view event_id);
Result<void> mark_object_ready(const RoundContext& ctx, std::string_view target_id, std::string_view event_id);
Result<void> delete_outbox_entry(const RoundContext& ctx, std::string_view target_id, std::string_view event_id);
Result<void> commit_published_event(const RoundContext& ctx, std::string_view target_id, std::string_view event_id,
                                    const Change& change, bool record_baseline);

}  // namespace quillora::sync::ledger
