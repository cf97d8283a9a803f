/*
 * Turns the files listed in a task folder's manifest into picked-file grants. The command checks
 * that the token names a folder directly under the exports directory, then read_selected_files
 * parses the manifest and compares every entry with the disk. Grants are issued only after the
 * whole list has passed, so one bad entry refuses the batch before any grant exists.
 */
#include "commands/selected_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "access/path_policy.h"
#include "commands/archive_export_commands.h"
#include "commands/file_commands_frame.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/json.h"
#include "core/uuid.h"
#include "bridge/command_args.h"

namespace quillora::commands {

namespace fs = std::filesystem;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

namespace {

constexpr std::string_view kBadTask = "文件选择任务无效";
constexpr std::string_view kTaskGone = "所选文件已失效";
constexpr std::string_view kBadTaskFolder = "文件选择目录无效";
constexpr std::string_view kFilesGone = "所选文件已失效，请重新选择";
constexpr std::string_view kNoManifest = "文件选择记录缺失";
constexpr std::string_view kManifestTooLarge = "文件选择记录过大";
constexpr std::string_view kBadManifest = "文件选择记录无效";
constexpr std::string_view kBadCount = "一次请选择 1 至 20 个文件";
constexpr std::string_view kBadPath = "所选文件路径无效";
constexpr std::string_view kCheckFailed = "所选文件校验失败，请重新选择";
constexpr std::string_view kTooLarge = "所选文件超过 200 MB，请分批选择";
constexpr std::string_view kManifestName = "selected-files.json";

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

struct SelectedFile {
  std::string path;
  std::uint64_t bytes = 0;
};

// Wrong JSON, a wrong record shape and a wrong field type all end as kBadManifest, because the
// catch replaces the text of any Error thrown inside. An empty list parses well and is refused
// later by the count check.
std::vector<SelectedFile> parse_manifest(std::string_view text) {
  try {
    const Json doc = json::parse_strict(text);
    json::require_record(doc, "SelectedFileManifest", 1, 1);
    const Json* files = json::record_field(doc, 0, "files");
    if (!files || !files->is_array()) fail(kBadManifest);
    std::vector<SelectedFile> out;
    for (const Json& f : *files) {
      json::require_record(f, "SelectedFile", 2, 2);
      const Json* path = json::record_field(f, 0, "path");
      const Json* bytes = json::record_field(f, 1, "bytes");
      if (!path || !bytes) fail(kBadManifest);
      out.push_back({json::as_string(*path), json::as_u64(*bytes)});
    }
    return out;
  } catch (const Error&) {
    fail(kBadManifest);
  }
}

// Both separators; a drive, share or root prefix, "." or ".." refuse it.
bool is_plain_relative(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;
  // A colon in second place is taken as a drive prefix, so "C:notes.txt" is refused even without a
  // separator.
  if (path.size() >= 2 && path[1] == ':') return false;
  // Walks the parts between separators: "a/../b" yields "a" and then "..", which refuses it. Empty
  // parts pass, and so does an empty path; the file checks in read_selected_files refuse the
  // latter, since it leads to the task folder itself.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Json grant_android_selected_files(CommandContext& ctx, const Json& args) {
  const auto token = bridge::required_arg<std::string>(ctx, args, "token");
  const auto policy = file_frame::policy_of(ctx);
  const auto parsed = uuid::parse(token);
  // Converting the parsed UUID back must give exactly the same text, so other spellings are
  // refused. The token can then hold no separator or dot before it is joined to a path.
  if (!parsed || uuid::to_hyphenated(*parsed) != token) fail(kBadTask);
  const fs::path exports = exports::exports_dir();
  const fs::path task = exports / token;
  std::error_code ec;
  const fs::path canonical_task = fs::canonical(task, ec);
  if (ec) fail(kTaskGone);
  const fs::path canonical_exports = fs::canonical(exports, ec);
  if (ec) throw Error(error_text::io(ec));
  // Both sides are canonical, so a task folder that is a symbolic link to somewhere else fails
  // here, as does one nested deeper than a direct child.
  if (!canonical_task.has_parent_path() || canonical_task.parent_path() != canonical_exports) fail(kBadTaskFolder);
  Json out = Json::array();
  for (const auto& granted : read_selected_files(task, *policy)) out.push_back(granted);
  return out;
}

}  // namespace

std::vector<path_policy::GrantedPath> read_selected_files(const fs::path& task_path, path_policy::PathPolicy& policy) {
  std::error_code ec;
  // Resolved again because this function accepts any task path; the containment test below
  // compares canonical paths.
  const fs::path task = fs::canonical(task_path, ec);
  if (ec) fail(kFilesGone);
  const fs::path manifest = task / kManifestName;
  struct stat st {};
  if (::stat(manifest.c_str(), &st) != 0) fail(kNoManifest);
  // Refuses an oversized manifest before the buffer is allocated and read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) fail(kManifestTooLarge);
  std::ifstream in(manifest, std::ios::binary);
  if (!in) throw Error(error_text::io_errno(errno));
  std::string text;
  // One byte more than the cap, so a manifest that grew after the stat shows up as too large
  // instead of being cut silently.
  text.resize(kMaxManifestBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A manifest shorter than the buffer sets the fail and end-of-file bits, which is the normal
  // case. Only bad() marks a real read error.
  if (in.bad()) throw Error(error_text::io_errno(EIO));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxManifestBytes) fail(kManifestTooLarge);
  const std::vector<SelectedFile> files = parse_manifest(text);
  if (files.empty() || files.size() > kMaxSelectedFiles) fail(kBadCount);

  std::set<std::string> seen;
  std::uint64_t total = 0;
  std::vector<fs::path> kept;
  for (const SelectedFile& f : files) {
    // The insert reports false for a path already listed, so a repeated entry refuses the whole
    // batch.
    if (!is_plain_relative(f.path) || !seen.insert(f.path).second) fail(kBadPath);
    std::string rel = f.path;  // a backslash separates as "/" does
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const fs::path joined = task / rel;
    struct stat entry {};
    // lstat does not follow a link in the last component, so a linked file shows up as a link and
    // fails the regular-file test below.
    if (::lstat(joined.c_str(), &entry) != 0) fail(kFilesGone);
    const fs::path canonical = fs::canonical(joined, ec);
    if (ec) throw Error(error_text::io(ec));
    // The size must match the manifest exactly: 1000 bytes recorded and 1001 on disk is refused.
    // The containment test catches linked folders along the path that lead out of the task.
    if (!S_ISREG(entry.st_mode) || f.bytes > kMaxSelectedFileBytes ||
        static_cast<std::uint64_t>(entry.st_size) != f.bytes || !path_policy::is_inside(canonical, task) ||
        canonical == task)
      fail(kCheckFailed);
    const auto size = static_cast<std::uint64_t>(entry.st_size);
    // Clamps to the largest value instead of wrapping, since a wrapped sum would look small and
    // pass the limit.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + size;
    if (total > kMaxSelectedTotalBytes) fail(kTooLarge);
    kept.push_back(canonical);
  }
  std::vector<path_policy::GrantedPath> grants;
  // Second pass, reached only when every entry was accepted. It grants the canonical paths in
  // manifest order.
  for (const fs::path& path : kept) grants.push_back(path_policy::grant_picked_file(policy, path));
  return grants;
}

std::vector<CommandEntry> selected_files_commands() {
  return {{"grant_android_selected_files", CommandMode::Sync, grant_android_selected_files}};
}

}  // namespace quillora::commands
