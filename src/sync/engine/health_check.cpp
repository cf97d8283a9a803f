/*
 * Runs the real store operations in sequence and records in one report how far they got. Each step
 * relies on the one before it: the folders must exist before the upload, and the uploaded probe is
 * what gets downloaded, compared and deleted. The first failing step returns the report as filled
 * so far, so the capability flags show the last step that worked. The device id from the local
 * database names the probe's folder.
 */
#include "sync/engine/health_check.h"

#include <chrono>
#include <limits>

#include "core/uuid.h"
#include "sync/engine/legacy_state.h"
#include "sync/engine/transfers.h"

namespace quillora::sync::engine {

void to_json(Json& json, const SyncHealthReport& report) {
  json = Json::object();
  json["backend"] = report.backend;
  json["device_id"] = report.device_id;
  json["ok"] = report.ok;
  json["remote_root"] = report.remote_root;
  json["can_create_dirs"] = report.can_create_dirs;
  json["can_upload"] = report.can_upload;
  json["can_download"] = report.can_download;
  json["can_delete"] = report.can_delete;
  json["remote_item_count"] = report.remote_item_count;
  json["message"] = report.message;
}

SyncHealthReport run_health_check(const remote::RemoteBackend& backend, const RoundContext& ctx,
                                  std::stop_token stop, const std::function<void()>& between_steps) {
  // The test is needed because calling an empty std::function throws std::bad_function_call.
  const auto step = [&] {
    if (between_steps) between_steps();
  };
  SyncHealthReport report;
  report.backend = std::string(remote::name(backend));
  try {
    // This may store a new id. The writer mutex is taken and released inside the call, so it is
    // not held during the store requests below.
    report.device_id = load_or_create_device_id(ctx);
  } catch (const std::exception&) {
    report.device_id = "unknown";
  }
  const std::string root(kProtocolFolder);
  // Baidu names the folder with the application directory it lives in.
  report.remote_root = std::holds_alternative<baidu::BaiduClient>(backend) ? std::string(baidu::kAppDir) + root
                                                                           : remote_display_path(backend, root);
  const std::string folder = root + "/diagnostics/" + report.device_id;
  const std::string probe = folder + "/" + uuid::new_v4() + ".json";
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Json content = Json::object();
  content["created_at_ms"] = static_cast<std::int64_t>(now_ms);
  content["device_id"] = report.device_id;
  content["kind"] = std::string(kHealthProbeKind);
  // Dumped once and kept, so the download is compared with exactly the bytes that were sent, not
  // with a second serialization.
  const std::string bytes = content.dump();

  // Returns a copy of the captured report: flags set by earlier steps survive, while ok stays
  // false and remote_item_count stays 0.
  auto failed = [&](std::string_view step_text, const StoreError& error) {
    report.message = std::string(step_text) + error.text;
    report.failure_kind = error.kind;
    return report;
  };
  step();
  if (auto made = remote::ensure_dir(backend, root, stop); !made) return failed("创建远端目录失败: ", made.error());
  step();
  if (auto made = remote::ensure_dir(backend, folder, stop); !made) return failed("创建诊断目录失败: ", made.error());
  report.can_create_dirs = true;
  step();
  if (auto sent = remote::upload(backend, probe, bytes, stop); !sent) return failed("上传诊断文件失败: ", sent.error());
  report.can_upload = true;
  step();
  auto back = remote::download(backend, probe, std::nullopt, stop);
  if (!back) return failed("下载诊断文件失败: ", back.error());
  // The store reported no error here, so failure_kind keeps kOther and only the message tells this
  // case apart.
  if (*back != bytes) {
    report.message = std::string(kHealthMismatch);
    return report;
  }
  report.can_download = true;
  step();
  if (auto gone = remote::delete_file(backend, probe, stop); !gone) return failed("删除诊断文件失败: ", gone.error());
  report.can_delete = true;
  step();
  // A failed listing is not a failed check: the count stays 0 and ok still becomes true. The clamp
  // keeps a huge size from wrapping in the cast; 4294967296 gives 4294967295 instead of 0.
  if (auto listed = remote::list_recursive(backend, root, stop))
    report.remote_item_count = static_cast<std::uint32_t>(
        std::min<std::size_t>(listed->size(), std::numeric_limits<std::uint32_t>::max()));
  report.ok = true;
  report.message = std::string(kHealthOk);
  return report;
}

}  // namespace quillora::sync::engine
