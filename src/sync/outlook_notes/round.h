// One Outlook notes sync round and its yield rule.
//
// The round advances in steps under the local operation lock and releases it
// around every network wait. Before each step it compares the local
// operation generation with its snapshot; a local operation that started
// meanwhile ends the round with the yield text, and its advance also cancels
// a request in flight at once. The round keeps what it already wrote and
// does not advance the cursor when it ends early.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "sync/local_operation.h"
#include "sync/outlook_notes/round_context.h"

namespace quillora::sync::outlook_notes {

inline constexpr std::string_view kMailChannelUnavailable = "Outlook 兼容通道同步尚不可用，请使用便笺通道";

class RoundYield {
 public:
  explicit RoundYield(std::stop_token command_stop);
  ~RoundYield();
  RoundYield(const RoundYield&) = delete;
  RoundYield& operator=(const RoundYield&) = delete;

  // Takes the local operation lock for the next step; the yield text (or
  // the lock's) when the round must end instead.
  std::optional<std::string> enter();
  void leave();
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> forward_;
  local_operation::Generation::Subscription subscription_;
  std::optional<local_operation::OperationLockHold> hold_;
};

// The round driver; the caller holds the Outlook-notes lock and has entered `yield`.
std::expected<SyncSummary, std::string> run_outlook_sync(const std::filesystem::path& notes_root,
                                                         const std::string& scope, db::DbState& db,
                                                         const path_policy::PathPolicy& policy, bool automatic,
                                                         bool allow_writes, RoundYield& yield);

}  // namespace quillora::sync::outlook_notes
