// The one-shot link preview: one page of at most 20 source notes of a
// scope, reviewed in requests of at most 6 pairs, kept in LinkState as a
// plan for a later apply. It stores nothing else, charges nothing and takes
// no permit; any failure keeps no plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/links/note_scan.h"
#include "ai/links/review.h"
#include "core/json.h"

namespace quillora::path_policy {
class PathPolicy;
}
namespace quillora::ai {
struct AiSettings;
}

namespace quillora::ai::links {

class LinkState;

inline constexpr std::size_t kPreviewPage = 20;
inline constexpr std::size_t kPreviewBatch = 6;
inline constexpr std::string_view kPreviewHidden = "不能分析回收站或隐藏目录";
inline constexpr std::string_view kUnlinkableSuffix = " 篇同名或标题含特殊链接字符的笔记已跳过，避免关联到错误目标。";

struct PreviewArgs {
  std::optional<std::string> scope_path;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> api_key, model, base_url;
};

// One page's choice of pairs: the sources at [start, end) of the `total`
// notes in scope, the pairs of each source's best three targets (a pair once,
// in source order), and of the notes of those pairs only path, title, excerpt
// and content fingerprint. The page's sources are read first, then every
// other note once in path order, compared with them and dropped unless it is
// among a source's best three so far.
struct PreviewChoice {
  std::vector<ScannedNote> notes;
  std::vector<ReviewPair> pairs;  // into notes
  std::size_t total = 0, start = 0, end = 0;
  std::vector<std::string> warnings;
};
PreviewChoice choose_preview_pairs(const path_policy::PathPolicy& policy, const std::filesystem::path& scope,
                                   std::uint64_t offset);

Json run_link_preview(LinkState& state, const path_policy::PathPolicy& policy, const ai::AiSettings& settings,
                      const PreviewArgs& args, std::stop_token stop);

}  // namespace quillora::ai::links
