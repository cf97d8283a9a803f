// Document import previews: the request registry that import previews and
// attachment index runs share, the sweep of working folders left by an
// earlier run, and the preparation of a preview.
//
// DocumentImportState keeps, behind one mutex, a map from request id (the
// text exactly as received) to either an active request or a cancellation
// marker, plus the once-per-process "swept" flag. Ids must parse as UUIDs
// (checked before the lock). Active requests expire 1200 s after they were
// made and markers 1200 s after they were set (whole seconds); expiry is
// lazy: a registration purges both kinds, a cancellation purges markers. At
// most 8 active requests are registered; a cancellation adds no marker while
// 1024 or more entries remain. The mutex is held for one operation only
// (the sweep keeps it while it deletes folders); take_preview takes a
// request's slot mutex inside it, and nothing here holds it while a
// converter runs. Requests released by the registry are destroyed after the
// lock is let go, which removes their working folders once nobody else holds
// them. Every failure throws quillora::Error with the page's text.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "index/conversion_request.h"
#include "index/document_converter_run.h"
#include "index/document_sources.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::document_import {

inline constexpr std::chrono::seconds kRequestLifetime{1200};
inline constexpr std::size_t kMaxActiveRequests = 8;
inline constexpr std::size_t kMarkerRoom = 1024;

inline constexpr std::string_view kBadRequestId = "导入请求无效";
inline constexpr std::string_view kCancelledOrDuplicate = "导入已取消或请求重复";
inline constexpr std::string_view kTooManyConversions = "正在转换的文档过多，请先关闭已有预览";
inline constexpr std::string_view kLibrarySwitched = "笔记库已切换，请重新转换文档";
inline constexpr std::string_view kPreviewGone = "预览已取消或失效，请重新转换";
inline constexpr std::string_view kPreviewExpired = "预览已失效，请重新转换";
inline constexpr std::string_view kNotConvertedYet = "文档尚未转换完成";

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Where the converter and the working folders are, and how long a run may
// take; the defaults are the program's own. Set before the state is used.
struct DocumentImportSettings {
  std::optional<fs::path> resource_dir;  // default: the running program's folder
  std::optional<fs::path> work_root;     // default: <local data folder>/document-import
  std::chrono::milliseconds time_limit = kConverterTimeLimit;
  SteadyClock clock = std::chrono::steady_clock::now;
};

struct CancellationMarker {
  std::chrono::steady_clock::time_point made;
};
using RegistryEntry = std::variant<SharedRequest, CancellationMarker>;

struct DocumentImportState {
  DocumentImportSettings settings;
  std::mutex mutex;
  std::map<std::string, RegistryEntry> registry;  // guarded by mutex
  bool swept = false;                             // guarded by mutex
};

struct DocumentImportPreview {
  std::string id;
  std::string title;
  std::string source_name;
  std::string markdown;
  std::size_t image_count = 0;
  std::vector<std::string> warnings;
};
void to_json(OrderedJson& json, const DocumentImportPreview& preview);

// The proposed title: the source name before its last ".", kept whole when
// it has none, when that "." is its first character, and for "..".
std::string title_from_source_name(std::string_view source_name);

// The converter program and the work root under the state's settings.
fs::path converter_program(const DocumentImportState& state);
fs::path work_root(const DocumentImportState& state);

void register_preview(DocumentImportState& state, const std::string& id, SharedRequest request);
void cancel_request(DocumentImportState& state, const std::string& id);
void sweep_work_folder(DocumentImportState& state, const fs::path& work_root);
SharedRequest take_preview(DocumentImportState& state, const std::string& id);

// The whole preparation: converter, library check, source, copy,
// registration, conversion; a failed conversion leaves a marker.
DocumentImportPreview prepare_document_import(DocumentImportState& state, path_policy::PathPolicy& policy,
                                              const std::string& id, const DocumentSource& source,
                                              const std::string& expected_root);

}  // namespace quillora::document_import
