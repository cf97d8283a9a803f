// The library index job: the incremental scan run as one cancellable
// background job per process, reporting "quillora-index-progress".
//
// IndexTaskState keeps one slot: the current job's latest record and its
// cancel flag. The slot is replaced only by a new start and never emptied,
// so a finished job's final record stays readable. Records of a job that a
// newer start replaced are dropped, never stored or emitted. One mutex
// guards the slot; it is held only to compare, copy or replace a record and
// to emit it, never while the scan touches the database.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "index/library_scan.h"

namespace quillora::index {

inline constexpr std::string_view kIndexProgressEvent = "quillora-index-progress";
inline constexpr std::string_view kCancellingMessage = "正在安全停止索引";
inline constexpr std::string_view kJobFailedPrefix = "笔记索引任务失败: ";
inline constexpr std::string_view kNotCurrentLibrary = "索引目录必须是当前笔记库";

struct CurrentIndexJob {
  IndexProgress progress;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
};

struct IndexTaskState {
  std::mutex mutex;
  std::optional<CurrentIndexJob> slot;
};

// Sends one record to the page; failures are the sender's to ignore.
using ProgressEmitter = std::function<void(const IndexProgress&)>;
// Runs a job in the background (the worker pool); nothing awaits it. A stop
// request on the token cancels the job's scan.
using Spawner = std::function<void(std::function<void(std::stop_token)>)>;

// Joins a running job of the same root (ASCII case ignored), or makes a new
// one, cancels any older job, emits the first record and spawns the scan.
IndexProgress start_index_job(const std::shared_ptr<IndexTaskState>& state,
                              const std::string& root_text, db::SharedConnection writer,
                              const ProgressEmitter& emit, const Spawner& spawn);

// The scan and the final record of one job (what the spawned task runs).
void run_index_job(const std::shared_ptr<IndexTaskState>& state, const std::string& job_id,
                   const std::string& root_text, std::shared_ptr<std::atomic<bool>> cancel,
                   db::SharedConnection writer, const ProgressEmitter& emit);

// The sink: stores and emits the record while its job is the current one.
void emit_index_progress(IndexTaskState& state, const std::string& job_id,
                         const ProgressEmitter& emit, IndexProgress record);

// True when a job matched (job_id absent, or equal to the current job's id).
bool cancel_index_job(IndexTaskState& state, const std::optional<std::string>& job_id);
std::optional<IndexProgress> index_job_status(IndexTaskState& state);

// The final record for a scan's result.
IndexProgress final_record(const std::string& job_id, const std::string& root_text,
                           const ScanOutcome& outcome);
IndexProgress error_record(const std::string& job_id, const std::string& root_text,
                           std::string message);

}  // namespace quillora::index
