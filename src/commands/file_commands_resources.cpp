#include "commands/file_commands_resources.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "commands/file_commands_frame.h"
#include "commands/note_paths.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/text.h"
#include "db/note_paths.h"
#include "library/portable_names.h"
#include "platform/shell.h"
#include "shell/command_args.h"
#include "shell/grants.h"
#include "shell/path_policy.h"

namespace quillora::commands {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The character filter and the two trims; "" when nothing is left.
std::string filtered_name(std::string_view raw) {
  std::u32string s = text::to_u32(raw);
  for (auto& c : s) {
    if (is_control(c) || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos)
      c = U'_';
  }
  std::string t = text::trim_white_space(text::to_utf8(s));
  std::size_t b = t.find_first_not_of('.');
  if (b == std::string::npos) return "";
  std::size_t e = t.find_last_not_of('.');
  return t.substr(b, e - b + 1);
}

std::string clean_stem(std::string_view raw) {
  std::string t = filtered_name(raw);
  if (t.empty()) return "note";
  return text::first_chars(t, kResourceStemMaxChars);
}

namespace fs = std::filesystem;

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The resource folder's canonical form; nullopt when it does not exist.
std::optional<fs::path> canonical_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path c = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(c, ec)) return std::nullopt;
  return c;
}

// Strictly below `folder`, compared by whole components.
bool strictly_inside(const fs::path& path, const fs::path& folder) {
  return path_policy::is_inside(path, folder) && !path_policy::same_path(path, folder);
}

// The candidate a reference names, before any check.
fs::path reference_candidate(const fs::path& note, std::string_view reference, const NoteResourceDir& own) {
  std::string rel(reference);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  fs::path relative = note.parent_path();
  for (std::size_t pos = 0; pos <= rel.size();) {
    std::size_t next = rel.find('/', pos);
    if (next == std::string::npos) next = rel.size();
    std::string segment = rel.substr(pos, next - pos);
    pos = next + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") throw Error(std::string(kBadResourcePath));
    relative /= segment;
  }
  if (exists_following(relative) || !fs::path(std::string(reference)).is_absolute()) return relative;
  // An absolute reference is found by its file name in the note's folders.
  const fs::path name = fs::path(std::string(reference)).filename();
  if (name.empty() || !text::is_valid_utf8(name.native())) throw Error(std::string(kBadResourcePath));
  const std::string cleaned = sanitize_resource_stem(name.native());
  fs::path first = own.dir / cleaned;
  if (exists_following(first)) return first;
  throw Error("附件未关联到当前笔记资源目录: " + first.string());
}

}  // namespace

NoteResourceDir resource_dir_of(const fs::path& note) {
  auto dir = note_resource_dir(note, note_repository::normalize_note_path(path_to_text(note)));
  if (!dir) throw Error(dir.error());
  return *dir;
}

std::string sanitize_resource_stem(std::string_view name) {
  std::string t = filtered_name(name);
  return t.empty() ? "attachment" : t;
}

fs::path unique_resource_path(const fs::path& folder, std::string_view name) {
  const fs::path n{std::string(name)};
  std::string stem = n.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "attachment";
  std::string ext = n.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  if (!text::is_valid_utf8(ext)) ext.clear();
  fs::path candidate = folder / portable_names::portable_file_name(stem, ext);
  for (unsigned counter = 2; exists_following(candidate); ++counter)
    candidate = folder / portable_names::portable_file_name(stem, ext, counter);
  return candidate;
}

fs::path require_attachment_resource(const path_policy::PathPolicy& policy, const fs::path& path) {
  const fs::path canonical = policy.ensure_in_root(path);
  const auto root = canonical_dir(policy.notes_root());
  if (!root) throw Error(std::string(kNotAttachment));
  const fs::path rel = canonical.lexically_relative(*root);
  std::vector<fs::path> parts(rel.begin(), rel.end());
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    if (parts[i] != "assets") continue;
    fs::path note_folder = *root;
    for (std::size_t k = 0; k < i; ++k) note_folder /= parts[k];
    std::error_code ec;
    for (fs::directory_iterator it(note_folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".md") continue;
      if (resource_dir_of(it->path()).dir.filename() == parts[i + 1]) return canonical;
    }
    break;
  }
  throw Error(std::string(kNotAttachment));
}

fs::path require_note_resource(const path_policy::PathPolicy& policy, const fs::path& note,
                               std::string_view reference) {
  const NoteResourceDir own = resource_dir_of(note);
  const fs::path candidate = reference_candidate(note, reference, own);
  const fs::path canonical = policy.ensure_in_root(candidate);
  const auto dir = canonical_dir(own.dir);
  if (!dir || !strictly_inside(canonical, *dir)) throw Error(std::string(kNotAttachment));
  return canonical;
}

std::expected<NoteResourceDir, std::string> note_resource_dir(const std::filesystem::path& note,
                                                              std::string_view canonical_text) {
  if (!note.has_parent_path() || !note.has_filename())
    return std::unexpected(std::string(kNoParentMessage));
  std::string raw = "note";
  if (note.has_stem() && text::is_valid_utf8(note.stem().native())) raw = note.stem().native();
  std::string name = clean_stem(raw);
  auto h = static_cast<std::uint32_t>(hash::fnv1a64(canonical_text) & 0xffffffffu);
  std::string folder = fmt::format("{}-{:08x}", name, h);
  return NoteResourceDir{note.parent_path() / "assets" / folder, "assets/" + folder};
}

}  // namespace quillora::commands

// ---------------------------------------------------------------------------
// Resource access commands.

namespace quillora::commands {
namespace {

using namespace file_frame;
using shell::CommandContext;
using shell::CommandEntry;
using shell::CommandMode;

// Types the opener would run rather than show.
constexpr std::string_view kExecutableTypes[] = {
    "exe", "com", "bat", "cmd", "ps1", "vbs", "vbe", "js",  "jse", "wsf", "wsh",     "hta", "msi",
    "msp", "scr", "pif", "lnk", "reg", "cpl", "desktop", "sh", "bash", "zsh", "ksh", "csh", "fish",
    "py",  "pl",  "rb",  "run", "bin", "appimage", "jar", "deb", "rpm", "command", "x86_64"};

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct Lookup {
  fs::path note;
  fs::path resource;
};

Lookup look_up(const CommandContext& ctx, const Json& args, const path_policy::PathPolicy& policy) {
  const auto note_path = shell::required_arg<std::string>(ctx, args, "notePath");
  const auto rel_path = shell::required_arg<std::string>(ctx, args, "relPath");
  const fs::path note = require_markdown_note_path(policy, note_path);
  return {note, require_note_resource(policy, note, rel_path)};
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
  const auto file_path = shell::required_arg<std::string>(ctx, args, "filePath");
  const auto policy = policy_of(ctx);
  reveal_path_in_explorer(policy->ensure_in_root(file_path));
  return nullptr;
}

void create_parent(const fs::path& target) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) throw Error("创建目标目录失败: " + ec.message());
}

Json save_note_resource_as(CommandContext& ctx, const Json& args) {
  const auto policy = policy_of(ctx);
  const auto note_path = shell::required_arg<std::string>(ctx, args, "notePath");
  const auto rel_path = shell::required_arg<std::string>(ctx, args, "relPath");
  const auto target_path = shell::required_arg<std::string>(ctx, args, "targetPath");
  const auto grant = shell::required_arg<std::string>(ctx, args, "targetGrant");
  const fs::path note = require_markdown_note_path(*policy, note_path);
  const fs::path resource = require_note_resource(*policy, note, rel_path);
  const fs::path resolved = policy->resolve_write_target(target_path);
  const fs::path target = path_policy::consume_grant(*policy, resolved, grant, path_policy::GrantPurpose::SaveTarget);
  create_parent(target);
  write_replacing(target, read_file(resource, "另存附件失败", false), "另存附件失败");
  return nullptr;
}

Json rename_note_resource(CommandContext& ctx, const Json& args) {
  const auto policy = policy_of(ctx);
  const Lookup found = look_up(ctx, args, *policy);
  const auto new_name = shell::required_arg<std::string>(ctx, args, "newName");
  const std::string cleaned = filtered_name(text::trim_white_space(new_name));
  if (cleaned.empty()) throw Error("附件名不能为空");
  const fs::path folder = found.resource.parent_path();
  if (folder.empty()) throw Error("无法获取附件父目录");
  const fs::path target = unique_resource_path(folder, cleaned);
  std::error_code ec;
  fs::rename(found.resource, target, ec);
  if (ec) throw Error("重命名附件失败: " + ec.message());
  const fs::path note_folder = found.note.parent_path();
  if (!strictly_inside(target, note_folder)) throw Error("无法生成附件相对路径");
  return slashed(target.lexically_relative(note_folder));
}

}  // namespace

void refuse_executable_resource(const fs::path& path) {
  const std::string ext = path.extension().native();
  if (!ext.empty() && text::is_valid_utf8(ext)) {
    const std::string lowered = lower_ascii(ext.substr(1));
    for (auto type : kExecutableTypes)
      if (lowered == type) throw Error(std::string(kExecutableRefused));
  }
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!ec && fs::is_regular_file(status) &&
      (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
          fs::perms::none)
    throw Error(std::string(kExecutableRefused));
}

void reveal_path_in_explorer(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw Error("文件不存在");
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
