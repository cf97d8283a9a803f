/*
 * Starts a library scan in the background and keeps one shared record of it for starting, polling
 * and cancelling. A start puts a fresh job into the slot and spawns run_index_job, whose scan
 * feeds emit_index_progress and whose end stores a final or error record. The job id ties these
 * together: a record is kept only while the slot still holds its id. Cancelling only raises a flag
 * that the scan polls.
 */
#include "index/library_index_job.h"

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "index/library_walk.h"
#include "core/uuid.h"

namespace quillora::index {
namespace {

void emit_quietly(const ProgressEmitter& emit, const IndexProgress& p) {
  if (!emit) return;
  try {
    emit(p);
  } catch (const std::exception& e) {
    // The job goes on; the page asks for the status when it comes back.
    log::get("quillora_lib::index::library_index_job")->warn("Sending the index progress failed: {}", e.what());
  }
}

}  // namespace

// Hands back the running job's record when its root matches, with nothing emitted or spawned.
IndexProgress start_index_job(const std::shared_ptr<IndexTaskState>& state,
                              const std::string& root_text, db::SharedConnection writer,
                              const ProgressEmitter& emit, const Spawner& spawn) {
  {
    std::lock_guard lock(state->mutex);
    if (state->slot && ascii_iequal(state->slot->progress.root, root_text) &&
        is_running_phase(state->slot->progress.phase))
      return state->slot->progress;
  }
  IndexProgress first{uuid::new_v4(), root_text, std::string(kPhaseDiscovering), 0, 0, 0, 0,
                      std::nullopt};
  // Shared by the slot and the spawned task, so the old scan can still read its flag after a new
  // start replaces the slot.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(state->mutex);
    if (state->slot) state->slot->cancel_flag->store(true);
    state->slot = CurrentIndexJob{first, cancel};
  }
  // Before the spawn, so the discovering record goes out ahead of the scan's own.
  emit_quietly(emit, first);
  spawn([state, job_id = first.jobId, root_text, cancel, writer = std::move(writer), emit](std::stop_token token) {
    // Raises the flag at once if the stop was requested before the task began.
    std::stop_callback stop(token, [cancel] { cancel->store(true); });
    run_index_job(state, job_id, root_text, cancel, writer, emit);
  });
  return first;
}

IndexProgress final_record(const std::string& job_id, const std::string& root_text,
                           const ScanOutcome& o) {
  // A cancelled pass counts only written notes as processed: 40 of 100 gives processed 40, indexed
  // 40. A completed one with 97 written gives processed 100, indexed 97.
  if (o.cancelled)
    return {job_id, root_text, std::string(kPhaseCancelled), o.total, o.total, o.indexed, o.indexed,
            std::nullopt};
  return {job_id,  root_text, std::string(kPhaseCompleted), o.total, o.total, o.total, o.indexed,
          o.total == 0 ? std::optional<std::string>(std::string(kUpToDateMessage)) : std::nullopt};
}

IndexProgress error_record(const std::string& job_id, const std::string& root_text,
                           std::string message) {
  return {job_id, root_text, std::string(kPhaseError), 0, 0, 0, 0, std::move(message)};
}

void run_index_job(const std::shared_ptr<IndexTaskState>& state, const std::string& job_id,
                   const std::string& root_text, std::shared_ptr<std::atomic<bool>> cancel,
                   db::SharedConnection writer, const ProgressEmitter& emit) {
  IndexProgress record;
  try {
    ProgressSink sink = [&](IndexProgress p) { emit_index_progress(*state, job_id, emit, std::move(p)); };
    record = final_record(job_id, root_text,
                          scan_library_index(root_text, writer, job_id, *cancel, sink));
  } catch (const Error& e) {
    // An Error's text is shown as it is; other exceptions get the job-failed prefix.
    record = error_record(job_id, root_text, e.what());
  } catch (const std::exception& e) {
    record = error_record(job_id, root_text, std::string(kJobFailedPrefix) + e.what());
  }
  std::lock_guard lock(state->mutex);
  // A newer start may have taken the slot during the scan.
  if (!state->slot || state->slot->progress.jobId != job_id) return;
  state->slot->progress = record;
  emit_quietly(emit, record);
}

void emit_index_progress(IndexTaskState& state, const std::string& job_id,
                         const ProgressEmitter& emit, IndexProgress record) {
  // Emitting under this lock keeps records in stored order; the emitter must not call back into
  // functions that take the mutex.
  std::lock_guard lock(state.mutex);
  if (!state.slot || state.slot->progress.jobId != job_id) return;
  state.slot->progress = record;
  emit_quietly(emit, record);
}

// Returns before the scan has stopped; the cancelling phase is stored but not emitted here.
bool cancel_index_job(IndexTaskState& state, const std::optional<std::string>& job_id) {
  std::lock_guard lock(state.mutex);
  if (!state.slot) return false;
  auto& job = *state.slot;
  if (job_id && *job_id != job.progress.jobId) return false;
  // A finished job has nothing left to stop: its final record stays.
  if (!is_running_phase(job.progress.phase)) return false;
  job.cancel_flag->store(true);
  job.progress.phase = std::string(kPhaseCancelling);
  job.progress.message = std::string(kCancellingMessage);
  return true;
}

std::optional<IndexProgress> index_job_status(IndexTaskState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.slot) return std::nullopt;
  return state.slot->progress;
}

}  // namespace quillora::index
