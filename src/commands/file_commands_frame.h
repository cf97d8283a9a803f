// The frame shared by the file commands: path checks for notes and folders,
// the writer-connection lock, the local operation frame, and small file
// helpers whose failures carry the step that failed.
//
// Path checks throw the path policy's own texts unchanged, plus
// "笔记操作只允许 Markdown 文件" and "目标不是目录". in_local_operation runs a
// file-changing job under the process-wide local operation guard (advancing
// the generation, so a running sync round yields, only when the job
// interrupts sync); with check_library it first refuses a job whose notes
// library was switched since the command read it ("笔记库已切换，请重新操作").
// A job that fails with anything but quillora::Error poisons the guard for
// the life of the process. Lock order: the local operation lock, then the
// writer connection.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/database.h"
#include "bridge/command.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::commands::file_frame {

namespace fs = std::filesystem;

inline constexpr std::string_view kNotADirectory = "目标不是目录";

std::shared_ptr<path_policy::PathPolicy> policy_of(const bridge::CommandContext& ctx);
std::shared_ptr<db::DbState> db_of(const bridge::CommandContext& ctx);

// An existing note inside the root whose name ends in exactly ".md".
fs::path require_markdown_note_path(const path_policy::PathPolicy& policy, const fs::path& path);
// A note path inside the root that need not exist yet, ending in ".md".
fs::path resolve_markdown_note_path(const path_policy::PathPolicy& policy, const fs::path& path);
// An existing folder inside the root, canonical.
fs::path ensure_directory(const path_policy::PathPolicy& policy, const fs::path& path);

// The locked writer connection.
struct WriterLock {
  explicit WriterLock(const db::DbState& db);
  std::shared_ptr<db::ConnectionCell> cell;
  std::unique_lock<std::mutex> lock;
  db::Connection& conn;
};

// Runs `job` inside the local operation frame. recorded_root: the root the
// command read before; check_library compares it with the current one.
Json in_local_operation(const bridge::CommandContext& ctx, bool interrupts_sync,
                        const fs::path& recorded_root, bool check_library,
                        const std::function<Json()>& job);

// Whole-file read; a failure (invalid UTF-8 when utf8 is set) throws
// `step` + ": " + the system's description, or the description alone when
// `step` is empty.
std::string read_file(const fs::path& file, std::string_view step, bool utf8);
// Both go through platform::durable_file::publish_file (flushed side file,
// rename, flushed folder; mode 0644). write_replacing replaces the target, so
// a failure leaves an existing file as it was. A failure throws `step` + ": "
// + the system's description.
void write_replacing(const fs::path& target, std::string_view bytes, std::string_view step);
// Creates `target` with `bytes`; never replaces a file that appeared
// meanwhile. A failure throws `step` + ": " + the system's description.
void write_new_file(const fs::path& target, std::string_view bytes, std::string_view step);
// True when the object's metadata can be read (links not followed).
bool exists_no_follow(const fs::path& path);

}  // namespace quillora::commands::file_frame
