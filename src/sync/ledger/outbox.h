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
