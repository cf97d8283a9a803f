// The yield recorder: what a ledger round leaves behind when it is abandoned
// while it changes files.
//
// The ledger round arms a RoundYieldRecorder once it has registered its
// target and saved its first progress record, and disarms it when its file
// phases are over. Destroying it armed (the round unwound from an abandon, or
// from any other failure in that span) performs record_round_yield, which
// marks the stored progress "interrupted", sets the target's last error to the
// yield text, marks a running legacy migration interrupted (each step only
// when the one before succeeded, all under the writer mutex), then writes a
// sync_log row "sync_round" / "interrupted". Every failure is ignored; the
// destructor never throws. It takes the writer mutex, so the recorder must not
// be destroyed while its owner holds that mutex.
#pragma once

#include <string>
#include <string_view>

#include "sync/engine/round_context.h"

namespace quillora::sync::engine {

void record_round_yield(const RoundContext& ctx, std::string_view target_id, std::string_view store) noexcept;

class RoundYieldRecorder {
 public:
  // Armed from construction.
  RoundYieldRecorder(RoundContext ctx, std::string target_id, std::string store)
      : ctx_(std::move(ctx)), target_id_(std::move(target_id)), store_(std::move(store)) {}
  RoundYieldRecorder(const RoundYieldRecorder&) = delete;
  RoundYieldRecorder& operator=(const RoundYieldRecorder&) = delete;
  ~RoundYieldRecorder() {
    if (!disarmed_) record_round_yield(ctx_, target_id_, store_);
  }

  void disarm() { disarmed_ = true; }
  bool armed() const { return !disarmed_; }

 private:
  RoundContext ctx_;
  std::string target_id_;
  std::string store_;
  bool disarmed_ = false;
};

}  // namespace quillora::sync::engine
