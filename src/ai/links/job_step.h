// Running one step of a link job: at most one AI request (an embedding
// batch or the review of one source), charged to the job and to the hourly
// accounting before it is sent and never refunded.
//
// The step takes the LinkState permit without waiting for its whole run.
// It holds the writer connection only while it reads and writes the job,
// never while it scans and scores the notes nor during the request; the job
// is reloaded after the request, and the notes root is compared before and
// after it. A failed request or an
// unusable reply is recorded on the job ("failed", cursor unchanged) and the
// job is returned; the API key reaches only resolve_ai_client.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/links/job_store.h"
#include "ai/links/retrieval.h"

namespace quillora::db {
class Connection;
struct DbState;
}
namespace quillora::path_policy {
class PathPolicy;
}
namespace quillora::ai {
struct AiSettings;
}

namespace quillora::ai::links {

class LinkState;

inline constexpr std::string_view kStepBusy = "已有一次关联请求正在执行，请稍候";
inline constexpr std::string_view kConfigChanged = "AI 配置已改变，请重新准备分析";
inline constexpr std::string_view kOptionsChangedBeforeRequest = "设置已变化，已停止请求";
inline constexpr std::string_view kSwitchedDuringRequest = "笔记库已切换，已停止本次分析";

struct UnchangedPlan {
  LinkJob job;
};
struct EmbedPlan {
  LinkJob job;
  std::vector<NoteChunk> batch;
};
struct ReviewPlan {
  LinkJob job;
  std::vector<ScannedNote> notes;  // paths and titles of the source and the candidates' targets
  std::vector<std::string> fingerprints;  // of the same notes
  std::vector<LinkCandidate> candidates;  // targets index `notes`
  std::size_t source = 0;
};
using StepPlan = std::variant<UnchangedPlan, EmbedPlan, ReviewPlan>;

// Checks and charges the job on the writer; scans, scores and reads the
// vectors and ignored pairs without it (on the reader), so a save waits only
// for the step's short writes. A job changed meanwhile, or one whose source
// note changed on disk during the step, comes back unchanged;
// link options changed meanwhile throw kOptionsChangedBeforeRequest before
// the charge.
StepPlan prepare_link_step(db::DbState& db, const path_policy::PathPolicy& policy, std::string_view job_id,
                           std::string_view profile);
bool reserve_link_request(db::Connection& conn, const std::filesystem::path& root, LinkJob& job, std::uint64_t chars);
void finish_link_job(db::Connection& conn, const std::filesystem::path& root, LinkJob& job);
std::vector<LinkSuggestion> reply_to_suggestions(std::string_view reply, const std::vector<ScannedNote>& notes,
                                                 const std::vector<std::string>& fingerprints, std::size_t source,
                                                 const std::vector<LinkCandidate>& candidates);

struct StepArgs {
  std::string job_id;
  std::optional<std::string> api_key, model, base_url;
};

LinkJob run_link_step(LinkState& state, db::DbState& db, const path_policy::PathPolicy& policy,
                      const ai::AiSettings& settings, const StepArgs& args, std::stop_token stop);

}  // namespace quillora::ai::links
