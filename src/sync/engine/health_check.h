// run_health_check: the remote self-test. Proves on demand that a store can
// serve the legacy protocol: make the folders "_quillora_sync_v3" and
// "_quillora_sync_v3/diagnostics/<device id>", write a probe file named after
// a fresh UUID there, read it back byte for byte, delete it and list the
// protocol folder. One store request at a time; no guard or lock of the
// round is taken (rounds treat the protocol folder as internal). The device
// id is "unknown" when it cannot be read or created. Never fails: each
// failure becomes the report's message, the store's text kept unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync/store_errors.h"
#include "core/json.h"
#include "sync/engine/round_context.h"
#include "sync/remote.h"

namespace quillora::sync::engine {

inline constexpr std::string_view kProtocolFolder = "_quillora_sync_v3";
inline constexpr std::string_view kHealthProbeKind = "quillora_sync_health_check";
inline constexpr std::string_view kHealthOk = "manifest 同步就绪，云端读写检查通过";
inline constexpr std::string_view kHealthMismatch = "下载诊断文件成功，但内容校验失败";

struct SyncHealthReport {
  std::string backend;
  std::string device_id;
  bool ok = false;
  std::string remote_root;
  bool can_create_dirs = false;
  bool can_upload = false;
  bool can_download = false;
  bool can_delete = false;
  std::uint32_t remote_item_count = 0;
  std::string message;
  // The kind of the failed step's error (kOther when nothing failed); not in the JSON form.
  StoreErrorKind failure_kind = StoreErrorKind::kOther;

  bool operator==(const SyncHealthReport&) const = default;
};
// Keys in declaration order, without failure_kind.
void to_json(Json& json, const SyncHealthReport& report);

// `between_steps`, when given, is called before each store step; what it
// throws ends the test.
SyncHealthReport run_health_check(const remote::RemoteBackend& backend, const RoundContext& ctx,
                                  std::stop_token stop = {}, const std::function<void()>& between_steps = {});

}  // namespace quillora::sync::engine
