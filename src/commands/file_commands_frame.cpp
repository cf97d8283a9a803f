/*
 * Gives the file commands their shared ground: access to the policy and database, path checks, the
 * writer lock, the local operation frame, and file reading and writing. Path checks and operations
 * are passed on to the sync library, so both sides follow the same rules. System failures in
 * reading and publishing come out as Error, which the commands' handlers catch.
 */
#include "commands/file_commands_frame.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/durable_file.h"
#include "bridge/command_args.h"
#include "sync/local_operation.h"

namespace quillora::commands::file_frame {

// Loads the policy pointer at the time of the call. A command keeps the result for its whole run,
// and a later call may return a different policy.
std::shared_ptr<path_policy::PathPolicy> policy_of(const bridge::CommandContext& ctx) {
  return bridge::injected_state(ctx, "policy", ctx.app.policy.load());
}

std::shared_ptr<db::DbState> db_of(const bridge::CommandContext& ctx) {
  return bridge::injected_state(ctx, "db", ctx.app.db);
}

fs::path require_markdown_note_path(const path_policy::PathPolicy& policy, const fs::path& path) {
  return sync::local_operation::require_markdown_note_path(policy, path);
}

fs::path resolve_markdown_note_path(const path_policy::PathPolicy& policy, const fs::path& path) {
  return sync::local_operation::resolve_markdown_note_path(policy, path);
}

fs::path ensure_directory(const path_policy::PathPolicy& policy, const fs::path& path) {
  fs::path canonical = policy.ensure_in_root(path);
  std::error_code ec;
  // is_directory also answers false when the status cannot be read, so that case gets the same
  // text.
  if (!fs::is_directory(canonical, ec)) throw Error(std::string(kNotADirectory));
  return canonical;
}

// `lock` and `conn` are reached through `cell`, so the class must declare `cell` first: members
// are initialised in declaration order, not in the order written here.
WriterLock::WriterLock(const db::DbState& db)
    : cell(db.writer), lock(cell->mutex), conn(*cell->connection) {}

Json in_local_operation(const bridge::CommandContext& ctx, bool interrupts_sync,
                        const fs::path& recorded_root, bool check_library,
                        const std::function<Json()>& job) {
  auto guarded = [&]() -> Json {
    // Runs inside the operation, right before the job, and asks for the policy again, so
    // `recorded_root` is compared with the library open now and not with the one the command
    // started from.
    if (check_library) sync::local_operation::ensure_same_library(*policy_of(ctx), recorded_root);
    return job();
  };
  if (interrupts_sync) return sync::local_operation::run_local_operation(guarded);
  return sync::local_operation::run_local_operation_without_preemption(guarded);
}

namespace {

// Publishes through the one durable path; a failure throws `step` + ": " +
// the system's description.
void publish(const fs::path& target, std::string_view bytes, std::string_view step,
             platform::durable_file::Publish how) {
  try {
    platform::durable_file::publish_file(target, bytes, {.mode = 0644, .publish = how});
  } catch (const platform::durable_file::FileError& e) {
    throw Error(std::string(step) + ": " + std::error_code(e.code(), std::generic_category()).message());
  }
}

}  // namespace

void write_new_file(const fs::path& target, std::string_view bytes, std::string_view step) {
  publish(target, bytes, step, platform::durable_file::Publish::keep_existing);
}

std::string read_file(const fs::path& file, std::string_view step, bool utf8) {
  // An empty `step` gives the bare reason; otherwise the text reads step, ": ", reason.
  const auto fail = [step](std::string_view why) {
    return Error(step.empty() ? std::string(why) : std::string(step) + ": " + std::string(why));
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fail(std::error_code(errno, std::generic_category()).message());
  std::ostringstream ss;
  // For an empty file this sets the fail bit on `ss`, not on `in`. The check below therefore looks
  // at `in`, and an empty file is returned as an empty string.
  ss << in.rdbuf();
  std::string bytes = std::move(ss).str();
  if (in.bad()) throw fail("read error");
  if (utf8 && !text::is_valid_utf8(bytes)) throw fail("stream did not contain valid UTF-8");
  return bytes;
}

void write_replacing(const fs::path& target, std::string_view bytes, std::string_view step) {
  publish(target, bytes, step, platform::durable_file::Publish::replace);
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  // Looks at a link itself, so a broken link still occupies its name. Any error while reading the
  // status makes the answer false.
  auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace quillora::commands::file_frame
