/*
 * Finds a resource that belongs to a note and then reads, opens, reveals, exports or renames it.
 * The commands take a note path and a relative path, and both are checked before the file is
 * touched; look_up does this for most of them, while save_note_resource_as makes the same two
 * checks itself. reveal_in_explorer is the exception: it takes one path and requires only that it
 * lies in the root. Failures of the system shell come out as Error with the step in front.
 */
#include "commands/file_commands_resources.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/durable_file.h"
#include "access/grants.h"
#include "access/path_policy.h"
#include "access/resource_access.h"
#include "commands/file_commands_frame.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/note_paths.h"
#include "library/portable_names.h"
#include "library/resource_dirs.h"
#include "platform/shell.h"
#include "bridge/command_args.h"

// ---------------------------------------------------------------------------
// Resource access commands.

namespace quillora::commands {
namespace {

using namespace file_frame;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

// Strictly below `folder`, compared by whole components.
bool strictly_inside(const fs::path& path, const fs::path& folder) {
  return path_policy::is_inside(path, folder) && !path_policy::same_path(path, folder);
}

struct Lookup {
  fs::path note;
  fs::path resource;
};

// The note is checked first because require_note_resource works from the checked path. Both paths
// are returned, since renaming later needs the note's folder too.
Lookup look_up(const CommandContext& ctx, const Json& args, const path_policy::PathPolicy& policy) {
  const auto note_path = bridge::required_arg<std::string>(ctx, args, "notePath");
  const auto rel_path = bridge::required_arg<std::string>(ctx, args, "relPath");
  const fs::path note = require_markdown_note_path(policy, note_path);
  return {note, resource_access::require_note_resource(policy, note, rel_path)};
}

std::string slashed(const fs::path& p) {
  std::string t = text::lossy_utf8(p.native());
  std::replace(t.begin(), t.end(), '\\', '/');
  return t;
}

Json get_note_resource_path(CommandContext& ctx, const Json& args) {
  const auto policy = policy_of(ctx);
  return slashed(look_up(ctx, args, *policy).resource);
}

// Reads raw bytes without a UTF-8 check, since base64 can carry any content. The text command
// below asks for the check, because its result goes into JSON as it is.
Json read_note_resource_base64(CommandContext& ctx, const Json& args) {
  const auto policy = policy_of(ctx);
  return base64::encode(read_file(look_up(ctx, args, *policy).resource, "读取资源失败", false));
}

Json read_note_resource_text(CommandContext& ctx, const Json& args) {
  const auto policy = policy_of(ctx);
  return read_file(look_up(ctx, args, *policy).resource, "读取标注文件失败", true);
}

Json open_note_resource(CommandContext& ctx, const Json& args) {
  const auto policy = policy_of(ctx);
  const fs::path resource = look_up(ctx, args, *policy).resource;
  // Opening hands the file to the system's default handler, which could run it, so executables are
  // refused before that call. Revealing only shows the file and has no such check.
  refuse_executable_resource(resource);
  try {
    platform::shell::open_path_or_url(resource.string());
  } catch (const std::exception& e) {
    throw Error(std::string("打开附件失败: ") + e.what());
  }
  return nullptr;
}

Json reveal_note_resource(CommandContext& ctx, const Json& args) {
  const auto policy = policy_of(ctx);
  reveal_path_in_explorer(look_up(ctx, args, *policy).resource);
  return nullptr;
}

Json reveal_in_explorer(CommandContext& ctx, const Json& args) {
  const auto file_path = bridge::required_arg<std::string>(ctx, args, "filePath");
  const auto policy = policy_of(ctx);
  reveal_path_in_explorer(policy->ensure_in_root(file_path));
  return nullptr;
}

void create_parent(const fs::path& target) {
  std::error_code ec;
  // ec starts clear, so a target without a parent path passes the test below with nothing created.
  if (target.has_parent_path()) platform::durable_file::create_folders(target.parent_path(), ec);
  if (ec) throw Error("创建目标目录失败: " + ec.message());
}

Json save_note_resource_as(CommandContext& ctx, const Json& args) {
  const auto policy = policy_of(ctx);
  const auto note_path = bridge::required_arg<std::string>(ctx, args, "notePath");
  const auto rel_path = bridge::required_arg<std::string>(ctx, args, "relPath");
  const auto target_path = bridge::required_arg<std::string>(ctx, args, "targetPath");
  const auto grant = bridge::required_arg<std::string>(ctx, args, "targetGrant");
  // The note and the resource are checked before consume_grant, so a wrong source path fails
  // without spending the one-use grant.
  const fs::path note = require_markdown_note_path(*policy, note_path);
  const fs::path resource = resource_access::require_note_resource(*policy, note, rel_path);
  const fs::path resolved = policy->resolve_write_target(target_path);
  // The grant is matched against the resolved target, and the path that consume_grant returns is
  // the one written, not the text the page sent.
  const fs::path target = path_policy::consume_grant(*policy, resolved, grant, path_policy::GrantPurpose::SaveTarget);
  create_parent(target);
  // The argument is evaluated first, so the resource is read whole before the target is touched; a
  // failed read leaves an existing target as it was.
  write_replacing(target, read_file(resource, "另存附件失败", false), "另存附件失败");
  return nullptr;
}

// Renames the file within its own folder and returns its new path relative to the note. The note's
// text is not changed here, so a link in it still has the old name until the caller updates it.
Json rename_note_resource(CommandContext& ctx, const Json& args) {
  const auto policy = policy_of(ctx);
  const Lookup found = look_up(ctx, args, *policy);
  const auto new_name = bridge::required_arg<std::string>(ctx, args, "newName");
  // The cleaned name is used whole: the old extension is not added back if newName lacks one.
  const std::string cleaned = resource_dirs::filtered_name(text::trim_white_space(new_name));
  if (cleaned.empty()) throw Error("附件名不能为空");
  const fs::path folder = found.resource.parent_path();
  if (folder.empty()) throw Error("无法获取附件父目录");
  const fs::path target = resource_dirs::unique_resource_path(folder, cleaned);
  if (const auto err = platform::durable_file::rename_entry(found.resource, target))
    throw Error("重命名附件失败: " + err.message());
  const fs::path note_folder = found.note.parent_path();
  if (!strictly_inside(target, note_folder)) throw Error("无法生成附件相对路径");
  // For a note /n/a.md and a target /n/assets/p.png this gives "assets/p.png".
  return slashed(target.lexically_relative(note_folder));
}

}  // namespace

void reveal_path_in_explorer(const fs::path& path) {
  std::error_code ec;
  // A failed status query and a dangling link both give false here, so they end in the same
  // message as a missing file.
  if (!fs::exists(path, ec)) throw Error("文件不存在");
  // Resolves links, so the file manager shows the real file's folder and not the one holding the
  // link.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) throw Error("Failed to resolve file path: " + ec.message());
  try {
    platform::shell::reveal_in_folder(canonical);
  } catch (const std::exception& e) {
    throw Error(std::string("打开资源管理器失败: ") + e.what());
  }
}

std::vector<CommandEntry> file_resource_commands() {
  return {
      {"get_note_resource_path", CommandMode::Sync, get_note_resource_path},
      {"read_note_resource_base64", CommandMode::Sync, read_note_resource_base64},
      {"read_note_resource_text", CommandMode::Sync, read_note_resource_text},
      {"open_note_resource", CommandMode::Sync, open_note_resource},
      {"reveal_note_resource", CommandMode::Sync, reveal_note_resource},
      {"reveal_in_explorer", CommandMode::Sync, reveal_in_explorer},
      {"save_note_resource_as", CommandMode::Sync, save_note_resource_as},
      {"rename_note_resource", CommandMode::Sync, rename_note_resource},
  };
}

}  // namespace quillora::commands
