/*
 * Applies one named action to a stored link job by loading it, changing it in memory and saving
 * it, so a throw before the save leaves the row as it was.
 */
#include "ai/links/job_control.h"

#include <limits>

#include "core/error.h"

namespace quillora::ai::links {

LinkJob control_link_job(db::Connection& conn, const std::filesystem::path& root, std::string_view job_id,
                         std::string_view action, std::uint64_t extra) {
  LinkJob job = load_link_job(conn, root, job_id);
  if (action == "pause") {
    if (job.status != "done") job.status = "paused";
  } else if (action == "finish") {
    job.status = "done";
    job.error.reset();
  } else if (action == "resume") {
    if (extra > kMaxExtraRequests || (extra >= 1 && job.automatic)) throw Error(std::string(kExtraRefused));
    if (job.request_limit > std::numeric_limits<std::uint64_t>::max() - extra) throw Error(std::string(kBudgetOverflow));
    job.request_limit += extra;
    // A finished job keeps its raised limit but stays done; otherwise resuming restarts it and
    // drops the old error.
    if (job.status != "done") {
      job.status = "running";
      job.error.reset();
    }
  } else {
    throw Error(std::string(kUnknownAction));
  }
  save_link_job(conn, root, job);
  return job;
}

}  // namespace quillora::ai::links
