// The PDF export: render_note_pdf lays one note out in a hidden web view and
// prints it to a temporary file, which it hands back as Base64 with the
// layout warnings; save_pdf_exports writes rendered PDFs into a granted
// export folder, each file created exclusively under the first free name.
//
// Renders run one at a time in the whole process: PdfExportState holds one
// permit, granted in the order the renders asked for it. A render's checks
// (calling window, request rules) answer before it waits. From the moment the
// hidden view exists, every path ends with the view destroyed, the temporary
// "pdf-export-<id>.pdf" in the desktop data folder deleted and the permit
// given back. Failed steps write "[pdf-export] <step>: <detail>" to standard
// error. The view itself is a PdfViewHost seam installed per AppState.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "export/pdf_request.h"
#include "bridge/pdf_view.h"
#include "bridge/command.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::exports {

// Waits and limits of one render; tests shorten them.
struct PdfTimings {
  std::chrono::milliseconds layout_deadline{30'000};
  std::chrono::milliseconds query_wait{10'000};
  std::chrono::milliseconds ready_pause{50};
  std::chrono::milliseconds layout_pause{75};
  std::chrono::milliseconds print_wait{60'000};
};

// The one render permit, first come first served.
struct PdfExportState {
  PdfTimings timings;

  // Blocks until the permit is this caller's; false when stopped first.
  bool acquire(std::stop_token stop);
  void release();

 private:
  void advance_locked();
  std::mutex mutex_;
  std::condition_variable_any turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

// The export states of one AppState, made on first use and dropped when it
// goes: its permit, and the hidden view the desktop side installs (none:
// renders fail at the view's creation).
std::shared_ptr<PdfExportState> pdf_export_state(bridge::AppState& app);
void install_pdf_view(bridge::AppState& app, bridge::PdfViewHost host);
bridge::PdfViewHost pdf_view_of(const bridge::AppState& app);

namespace pdf {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kTempPrefix = "pdf-export-";
inline constexpr std::string_view kLayoutScriptAsset = "/pdf-layout.js";
inline constexpr int kViewWidth = 1000;
inline constexpr int kViewHeight = 900;
inline constexpr std::uintmax_t kMaxPdfBytes = 83'886'080;

inline constexpr std::size_t kMaxSaveItems = 100;
inline constexpr std::size_t kMaxSaveBytes = 167'772'160;
inline constexpr std::size_t kMaxStemChars = 100;
inline constexpr unsigned kMaxNameCandidates = 10'000;

struct PdfRenderResult {
  std::string data;
  std::vector<std::string> warnings;
};
void to_json(Json& json, const PdfRenderResult& result);

struct PdfSaveItem {
  std::string name;
  std::string data;
};
void from_json(const Json& json, PdfSaveItem& item);

struct BulkResult {
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;
};
void to_json(Json& json, const BulkResult& result);

// Writes "[pdf-export] <step>: <detail>" to standard error and returns
// "PDF <step>失败（全部在本机处理，不需要联网），请关闭导出窗口后重试".
std::string export_step_error(std::string_view step, std::string_view detail);

// The whole render after argument decoding; throws Error with the user text.
PdfRenderResult render_note_pdf(bridge::AppState& app, std::string_view label, const PdfRenderRequest& request,
                                std::stop_token stop = {});

// The first `count` characters with control characters and <>:"/\|?*
// replaced by "_".
std::string sanitize_note_file_name(std::string_view text, std::size_t count);
// The first candidate name of a saved PDF ("Plan.pdf", "_con.pdf", "笔记.pdf").
std::string pdf_file_name(std::string_view name);

// Canonicalises the folder, then uses up its export-folder grant; returns the
// folder the grant recorded. Throws the path policy's texts.
std::filesystem::path check_export_folder_grant(path_policy::PathPolicy& policy, const std::string& folder,
                                                const std::string& grant);
// Writes each item as a new file; never fails as a whole.
BulkResult save_pdf_files(const std::filesystem::path& folder, const std::vector<PdfSaveItem>& items);

}  // namespace pdf

}  // namespace quillora::exports
