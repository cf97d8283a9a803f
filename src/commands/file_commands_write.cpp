/*
 * Stores files for a note and reads or writes files the user picked. The storing handlers share
 * one path: check the note path, create its folder through resource_folder, choose a name, write,
 * and return the relative path from resource_answer. stored_name finds a free name, while
 * save_note_asset names by content and write_note_sidecar replaces by name. Handlers for picked
 * files need a grant, checked directly or spent in granted_target; read_image_data_url also takes
 * paths inside the policy's root without one. Base64 input passes through decode_base64_payload.
 */
#include "commands/file_commands_write.h"

#include <fmt/format.h>

#include <iostream>

#include "access/grants.h"
#include "access/path_policy.h"
#include "commands/file_commands_frame.h"
#include "commands/file_commands_resources.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/path_text.h"
#include "core/text.h"
#include "library/resource_dirs.h"
#include "platform/durable_file.h"
#include "bridge/command_args.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace file_frame;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::required_arg;

// The length of "data:image/png", the shortest prefix pasted_extension tests. Shorter text cannot
// match any of them and would end as png anyway.
inline constexpr std::size_t kMinTypedImageData = 14;

// The standard alphabet only: '-' and '_' of the URL-safe variant are not accepted, and '=' is
// left to the padding count.
bool is_base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Explains why text failed to decode by testing for one cause after another; it is meant for text
// that base64::decode has already refused. Offsets count from the start of the text given, which
// is the part after the comma for a data URL.
std::string decoder_detail(std::string_view text) {
  std::size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  // Only '=' signs at the very end count as padding. In "QQ=A" there are none, so the inner '=' is
  // reported as symbol 61 at offset 2.
  const std::size_t body = text.size() - pads;
  for (std::size_t i = 0; i < body; ++i)
    if (!is_base64_symbol(static_cast<unsigned char>(text[i])))
      return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i);
  // Four symbols make three bytes, so one left over holds six bits and cannot form a byte. "QUJDR"
  // gives length 5; the full length, padding included, is what the message shows.
  if (body % 4 == 1) return fmt::format("Invalid input length: {}", text.size());
  if (text.size() % 4 != 0 || pads > 2) return "Invalid padding";
  // Symbols, length and padding all fit here, which leaves unused bits set in the last symbol. In
  // "QUJ=" the J has the value 9, binary 001001, and its two lowest bits belong to no byte, so the
  // message names symbol 74 at offset 2.
  return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[body - 1]), body - 1);
}

struct ResourceFolder {
  fs::path note;
  resource_dirs::NoteResourceDir dir;
};

// The checked note and its resource folder, created.
ResourceFolder resource_folder(const fs::path& note) {
  ResourceFolder out{note, resource_dirs::resource_dir_of(note)};
  std::error_code ec;
  // Created before any name is chosen, so the later write finds its folder in place. A handler
  // that must refuse without leaving a folder behind does its checks before calling this.
  platform::durable_file::create_folders(out.dir.dir, ec);
  if (ec) throw Error("创建 assets 目录失败: " + ec.message());
  return out;
}

// Built from the name really stored, which may differ from the one asked for after cleaning or
// numbering. Bytes that are not UTF-8 are replaced, since the answer travels as JSON text.
std::string resource_answer(const ResourceFolder& folder, const fs::path& stored) {
  return folder.dir.rel + "/" + text::lossy_utf8(stored.filename().native());
}

// Publishes with keep_existing, so a file that took the target name since stored_name looked is
// not overwritten. A FileError is turned into an Error that starts with the given step, so the
// user sees which action failed.
void copy_new_file(const fs::path& source, const fs::path& target, std::string_view step) {
  try {
    platform::durable_file::copy_file(source, target,
                                      {.mode = 0644, .publish = platform::durable_file::Publish::keep_existing});
  } catch (const platform::durable_file::FileError& e) {
    throw Error(std::string(step) + ": " + std::error_code(e.code(), std::generic_category()).message());
  }
}

// Cleans the wanted name first and then looks for a free one, because cleaning can turn two
// different names into the same one. The caller passes the message for a name that is not valid
// UTF-8.
fs::path stored_name(const fs::path& folder, std::string_view wanted, std::string_view invalid) {
  fs::path target = resource_dirs::unique_resource_path(folder, resource_dirs::sanitize_resource_stem(wanted));
  if (!text::is_valid_utf8(target.filename().native())) throw Error(std::string(invalid));
  return target;
}

Json save_note_binary_resource(CommandContext& ctx, const Json& args) {
  const auto note_path = required_arg<std::string>(ctx, args, "notePath");
  const auto file_name = required_arg<std::string>(ctx, args, "fileName");
  const auto data = required_arg<std::string>(ctx, args, "base64Data");
  const auto policy = policy_of(ctx);
  const auto folder = resource_folder(require_markdown_note_path(*policy, note_path));
  const fs::path target = stored_name(folder.dir.dir, file_name, "资源文件名无效");
  std::string detail;
  const auto bytes = decode_base64_payload(data, &detail);
  // The target has only been named so far; bad data ends here, before a file is written.
  if (!bytes) throw Error("资源解码失败: " + detail);
  write_new_file(target, *bytes, "保存资源失败");
  return resource_answer(folder, target);
}

// Trusts the declared type in the data URL and does not look at the bytes. Both jpeg spellings
// give jpg, and plain Base64 or an unlisted type gives png.
std::string_view pasted_extension(std::string_view data) {
  if (data.size() < kMinTypedImageData) return "png";
  if (data.starts_with("data:image/png")) return "png";
  if (data.starts_with("data:image/jpeg") || data.starts_with("data:image/jpg")) return "jpg";
  if (data.starts_with("data:image/gif")) return "gif";
  if (data.starts_with("data:image/webp")) return "webp";
  return "png";
}

Json save_note_asset(CommandContext& ctx, const Json& args) {
  const auto note_path = required_arg<std::string>(ctx, args, "notePath");
  const auto data = required_arg<std::string>(ctx, args, "base64Data");
  const auto policy = policy_of(ctx);
  const auto folder = resource_folder(require_markdown_note_path(*policy, note_path));
  const std::string_view ext = pasted_extension(data);
  std::string detail;
  const auto bytes = decode_base64_payload(data, &detail);
  if (!bytes) throw Error("base64 解码失败: " + detail);
  // The name is the hash of the decoded bytes as 16 hex digits, so pasting the same picture twice
  // into one note gives the same path.
  const fs::path target = folder.dir.dir / fmt::format("img-{:016x}.{}", hash::fnv1a64(*bytes), ext);
  // A file already under this name is kept and its path returned, so a repeated paste writes
  // nothing.
  if (!exists_no_follow(target)) write_new_file(target, *bytes, "保存图片失败");
  return resource_answer(folder, target);
}

Json save_note_attachment(CommandContext& ctx, const Json& args) {
  const auto note_path = required_arg<std::string>(ctx, args, "notePath");
  const auto source_path = required_arg<std::string>(ctx, args, "sourcePath");
  const auto grant = required_arg<std::string>(ctx, args, "sourceGrant");
  const auto policy = policy_of(ctx);
  const fs::path note = require_markdown_note_path(*policy, note_path);
  // Note and source are both checked before resource_folder runs, so a refused request creates no
  // folder.
  const fs::path source = path_policy::check_granted_path(*policy, source_path, grant);
  const auto folder = resource_folder(note);
  std::string base = source.filename().native();
  // The name only suggests how to store the copy, so an unreadable one is replaced instead of
  // failing the command.
  if (!text::is_valid_utf8(base)) base = "attachment";
  const fs::path target = stored_name(folder.dir.dir, base, "附件文件名无效");
  copy_new_file(source, target, "保存附件失败");
  return resource_answer(folder, target);
}

Json write_note_sidecar(CommandContext& ctx, const Json& args) {
  const auto note_path = required_arg<std::string>(ctx, args, "notePath");
  const auto file_name = required_arg<std::string>(ctx, args, "fileName");
  const auto content = required_arg<std::string>(ctx, args, "content");
  const auto policy = policy_of(ctx);
  const auto folder = resource_folder(require_markdown_note_path(*policy, note_path));
  // The extension is tested on the cleaned name, because that is the name the file gets.
  const std::string name = resource_dirs::sanitize_resource_stem(file_name);
  std::string ext = fs::path(name).extension().native();
  // Lowers a copy used only for the test, so "MARKS.JSON" passes and the stored name is not
  // changed by it.
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext != ".json" && ext != ".svg") throw Error("标注资源仅支持 JSON 或 SVG 格式");
  // No free name is sought here: saving a sidecar again under the same name must replace the
  // earlier one.
  const fs::path target = folder.dir.dir / name;
  write_replacing(target, content, "保存标注资源失败");
  return resource_answer(folder, target);
}

Json consume_android_share_file(CommandContext& ctx, const Json& args) {
  const auto note_path = required_arg<std::string>(ctx, args, "notePath");
  const auto source_path = required_arg<std::string>(ctx, args, "sourcePath");
  const auto file_name = required_arg<std::string>(ctx, args, "fileName");
  const auto grant = required_arg<std::string>(ctx, args, "sourceGrant");
  const auto policy = policy_of(ctx);
  const fs::path note = require_markdown_note_path(*policy, note_path);
  std::error_code ec;
  // Links and ".." are resolved first, so the folder test and the grant check both see the file's
  // real place.
  const fs::path canonical = fs::canonical(source_path, ec);
  if (ec) throw Error("无法读取 Android 分享文件: " + ec.message());
  const fs::path parent = canonical.parent_path();
  // The file must lie directly in a folder quillora-shares whose parent is called cache.
  // "/x/cache/quillora-shares/a.png" passes; "/x/cache/quillora-shares/sub/a.png" does not, as its
  // parent is sub.
  if (!fs::is_regular_file(canonical, ec) || parent.filename() != "quillora-shares" ||
      parent.parent_path().filename() != "cache")
    throw Error("分享文件不在 Quillora 安全暂存目录中");
  const fs::path source = path_policy::check_granted_path(*policy, canonical, grant);
  const auto size = fs::file_size(source, ec);
  if (ec) throw Error(ec.message());
  // A file of exactly 20971520 bytes still passes. The size is checked before the note's folder is
  // created.
  if (size > kMaxShareFileBytes) throw Error("单个分享文件不能超过 20 MB");
  const auto folder = resource_folder(note);
  const fs::path target = stored_name(folder.dir.dir, file_name, "分享文件名无效");
  copy_new_file(source, target, "保存分享文件失败");
  // The copy is already stored, so a staging file that cannot be removed is only logged and the
  // command still succeeds.
  if (!fs::remove(source, ec) && ec)
    std::cerr << "warning: unable to remove Android share staging file: " << ec.message() << '\n';
  return resource_answer(folder, target);
}

// --- picked files ---

Json read_text_file(CommandContext& ctx, const Json& args) {
  const auto file_path = required_arg<std::string>(ctx, args, "filePath");
  const auto grant = required_arg<std::string>(ctx, args, "sourceGrant");
  const auto policy = policy_of(ctx);
  const fs::path source = path_policy::check_granted_path(*policy, file_path, grant);
  return read_file(source, "读取文本文件失败", true);
}

// Goes by the extension alone, in either letter case; an unlisted one is still served, as a
// general binary type.
std::string_view media_type(const fs::path& path) {
  std::string ext = path.extension().native();
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

Json read_image_data_url(CommandContext& ctx, const Json& args) {
  const auto file_path = required_arg<std::string>(ctx, args, "filePath");
  const auto grant = bridge::optional_arg<std::string>(ctx, args, "sourceGrant");
  const auto policy = policy_of(ctx);
  // A missing grant and an empty one are treated alike: the path must then lie inside the policy's
  // root.
  const fs::path source = grant && !grant->empty() ? path_policy::check_granted_path(*policy, file_path, *grant)
                                                   : policy->ensure_in_root(file_path);
  const std::string bytes = read_file(source, "读取图片失败", false);
  return fmt::format("data:{};base64,{}", media_type(source), base64::encode(bytes));
}

// Resolves, spends the save-target grant and creates the parent folder.
fs::path granted_target(path_policy::PathPolicy& policy, const std::string& file_path, const std::string& grant) {
  const fs::path resolved = policy.resolve_write_target(file_path);
  // The grant is matched against the resolved path, not the text sent. It is spent before any
  // folder is created, so a refused save leaves the disk unchanged.
  const fs::path target = path_policy::consume_grant(policy, resolved, grant, path_policy::GrantPurpose::SaveTarget);
  std::error_code ec;
  // A target without a parent skips this step, and ec then stays clear.
  if (target.has_parent_path()) platform::durable_file::create_folders(target.parent_path(), ec);
  if (ec) throw Error("创建目录失败: " + ec.message());
  return target;
}

Json save_base64_file(CommandContext& ctx, const Json& args) {
  const auto file_path = required_arg<std::string>(ctx, args, "filePath");
  const auto data = required_arg<std::string>(ctx, args, "base64Data");
  const auto grant = required_arg<std::string>(ctx, args, "targetGrant");
  const auto policy = policy_of(ctx);
  const fs::path target = granted_target(*policy, file_path, grant);
  std::string detail;
  const auto bytes = decode_base64_payload(data, &detail);
  // The existing file is replaced only after the whole text has decoded.
  if (!bytes) throw Error("base64 解码失败: " + detail);
  write_replacing(target, *bytes, "保存文件失败");
  return nullptr;
}

Json save_text_file(CommandContext& ctx, const Json& args) {
  const auto file_path = required_arg<std::string>(ctx, args, "filePath");
  const auto content = required_arg<std::string>(ctx, args, "content");
  const auto grant = required_arg<std::string>(ctx, args, "targetGrant");
  const auto policy = policy_of(ctx);
  const fs::path target = granted_target(*policy, file_path, grant);
  write_replacing(target, content, "保存文件失败");
  return nullptr;
}

}  // namespace

std::optional<std::string> decode_base64_payload(std::string_view data, std::string* detail) {
  // Only the first comma counts. "data:image/png;base64,QUJD" leaves "QUJD", which decodes to
  // "ABC"; any further comma stays in the text and is refused as a symbol.
  if (auto comma = data.find(','); comma != std::string_view::npos) data.remove_prefix(comma + 1);
  auto bytes = base64::decode(data);
  if (!bytes && detail) *detail = decoder_detail(data);
  return bytes;
}

std::vector<CommandEntry> file_write_commands() {
  return {
      {"save_note_binary_resource", CommandMode::Sync, save_note_binary_resource},
      {"save_note_asset", CommandMode::Async, save_note_asset},
      {"save_note_attachment", CommandMode::Sync, save_note_attachment},
      {"write_note_sidecar", CommandMode::Sync, write_note_sidecar},
      {"consume_android_share_file", CommandMode::Sync, consume_android_share_file},
      {"read_text_file", CommandMode::Async, read_text_file},
      {"read_image_data_url", CommandMode::Async, read_image_data_url},
      {"save_base64_file", CommandMode::Sync, save_base64_file},
      {"save_text_file", CommandMode::Sync, save_text_file},
  };
}

}  // namespace quillora::commands
