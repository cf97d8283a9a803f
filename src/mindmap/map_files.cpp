/*
 * Keeps mind maps as files, with the path policy deciding which paths may be used. A new map is
 * written to a hidden side file first, then given a free name by a rename that fails if the name
 * is taken, so a half-written map never shows under its final name. An import runs its checks on
 * the picked file and then takes the same route. No state is held between calls: a clash over a
 * name is met by trying again, not by a lock.
 */
#include "mindmap/map_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "access/grants.h"
#include "access/path_policy.h"
#include "mindmap/mindmap_document.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/time.h"
#include "library/note_repository_atomic.h"
#include "library/own_names.h"
#include "platform/durable_file.h"

namespace quillora::mindmap {

namespace fs = std::filesystem;
using note_repository::RepositoryError;

namespace {

constexpr std::string_view kEmptyName = "思维导图名称不能为空";
constexpr std::string_view kFolderFailed = "创建思维导图目录失败: ";
constexpr std::string_view kNoFreeName = "无法生成不重复的思维导图名称";
constexpr std::string_view kNotNmap = "思维导图操作只允许 .nmap 文件";
constexpr std::string_view kReadFailed = "读取思维导图失败: ";
constexpr std::string_view kSourceInfoFailed = "读取所选思维导图信息失败: ";
constexpr std::string_view kSourceTooLarge = "思维导图文件超过 20 MB，已取消导入";
constexpr std::string_view kSourceReadFailed = "读取所选思维导图失败: ";
constexpr std::string_view kUntitled = "未命名导图";
constexpr std::string_view kImportedName = "导入的思维导图";
constexpr std::string_view kWriteContext = "写入思维导图失败";
constexpr std::size_t kMaxListDepth = 16;

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// Uses lstat, so a dangling link still counts as a taken name. A failure of any kind counts as
// free, which leaves the last word to the rename in create_map_file.
bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_forbidden(char32_t c) { return std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos; }

// Whole file as UTF-8 text, or the error text.
std::string read_utf8(const fs::path& file, std::string_view prefix) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail(std::string(prefix) + error_text::io_errno(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) fail(std::string(prefix) + error_text::io_errno(EIO));
  std::string bytes = std::move(ss).str();
  if (!text::is_valid_utf8(bytes)) fail(std::string(prefix) + "stream did not contain valid UTF-8");
  return bytes;
}

[[noreturn]] void fail_write(const std::error_code& ec) {
  throw RepositoryError::io_with_context(kWriteContext, ec);
}

// A hidden side file beside `folder`'s maps holding `content`, flushed.
fs::path write_side_file(const fs::path& folder, std::string_view content) {
  // Lies in the target's folder so that the later rename stays within one file system. The fixed
  // "map.nmap" is used because the final name is picked only after the content is written.
  const fs::path side = folder / (note_repository::side_file_base_name(folder / "map.nmap") +
                                  std::string(note_repository::kTempSuffix));
  try {
    platform::durable_file::write_new_file(side, content, 0644);
  } catch (const platform::durable_file::FileError& e) {
    fail_write({e.code(), std::generic_category()});
  }
  return side;
}

}  // namespace

Json to_json_value(const MindMapEntry& entry) {
  return OrderedJson{{"title", entry.title}, {"filePath", entry.file_path}, {"updatedAt", entry.updated_at}};
}

// Forbidden characters become blanks before runs of blanks are joined: " a / b: c " is trimmed,
// turns into "a   b  c" and ends as "a b c". A name such as "/:" leaves nothing and throws.
std::string sanitize_mind_map_name(std::string_view raw) {
  std::u32string chars = text::to_u32(text::trim_white_space(raw));
  for (char32_t& c : chars)
    if (is_forbidden(c)) c = U' ';
  std::u32string joined;
  bool pending_blank = false;
  for (char32_t c : chars) {
    if (text::is_white_space(c)) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing blanks vanish.
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined.push_back(U' ');
    pending_blank = false;
    joined.push_back(c);
  }
  if (joined.empty()) fail(kEmptyName);
  // Counts code points, not bytes, so the cut cannot split a UTF-8 sequence.
  if (joined.size() > kMaxNameChars) joined.resize(kMaxNameChars);
  return text::to_utf8(joined);
}

fs::path mind_map_folder(const path_policy::PathPolicy& policy) {
  // The policy rules on the path before any folder is created.
  const fs::path folder = policy.resolve_in_root(policy.notes_root() / kMindMapFolder);
  std::error_code ec;
  platform::durable_file::create_folders(folder, ec);
  if (ec) fail(std::string(kFolderFailed) + error_text::io(ec));
  return folder;
}

// The result is a guess, not a reservation: another process may take the name at once, so the
// caller must commit without replacing. `name` goes into the path as given and must already be
// sanitized.
fs::path unique_mind_map_path(const fs::path& folder, const std::string& name) {
  fs::path candidate = folder / (name + ".nmap");
  if (!metadata_readable(candidate)) return candidate;
  for (unsigned n = 2; n <= kMaxNameNumber; ++n) {
    candidate = folder / (name + " (" + std::to_string(n) + ").nmap");
    if (!metadata_readable(candidate)) return candidate;
  }
  fail(kNoFreeName);
}

void check_mind_map_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  // Looks for the last dot itself, because path::extension() is empty for a file called just
  // ".nmap", which passes here. "Plan.NMAP" passes too; "plan.nmap.txt" does not.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || text::ascii_lower(name.substr(dot + 1)) != "nmap") fail(kNotNmap);
}

// Does not throw when stat fails: `updated_at` then stays empty. A stem that is not valid UTF-8
// gets the placeholder title.
MindMapEntry mind_map_entry_from_path(const fs::path& path) {
  MindMapEntry entry;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    entry.updated_at = time::rfc3339_local(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
  }
  const std::string stem = path.stem().native();
  entry.title = !stem.empty() && text::is_valid_utf8(stem) ? stem : std::string(kUntitled);
  entry.file_path = path_text::path_to_text(path);
  return entry;
}

MindMapEntry create_map_file(const path_policy::PathPolicy& policy, const std::string& name,
                             std::string_view content) {
  const fs::path folder = mind_map_folder(policy);
  const fs::path side = write_side_file(folder, content);
  // Each round searches again from the plain name, as files may have come or gone. The side file
  // is written once and reused; every way out by an exception in the loop's own steps removes it
  // first.
  for (;;) {
    fs::path target;
    try {
      target = policy.resolve_in_root(unique_mind_map_path(folder, name));
      check_mind_map_extension(target);
    } catch (...) {
      ::unlink(side.c_str());
      throw;
    }
    const std::error_code ec = note_repository::rename_no_replace(side, target);
    if (ec == std::errc::file_exists) continue;  // taken since the test: the next number
    if (ec) {
      ::unlink(side.c_str());
      fail_write(ec);
    }
    // The rename is a change to the folder, so the folder is synced after it, on top of the
    // flushed content.
    platform::durable_file::sync_folder(folder);
    return mind_map_entry_from_path(target);
  }
}

std::string read_map_file(const path_policy::PathPolicy& policy, const std::string& file) {
  const fs::path path = policy.ensure_in_root(file);
  // Tests the path the policy returned, since that is the one opened.
  check_mind_map_extension(path);
  return read_utf8(path, kReadFailed);
}

void write_map_file(const path_policy::PathPolicy& policy, const std::string& file, std::string_view content) {
  const fs::path path = policy.resolve_in_root(file);
  check_mind_map_extension(path);
  // The editor saves into existing folders only; none is created here.
  std::error_code ec;
  // is_directory is also false when the lookup itself fails, so such errors are reported as a
  // missing folder too.
  if (!fs::is_directory(path.parent_path(), ec)) fail_write(std::make_error_code(std::errc::no_such_file_or_directory));
  note_repository::write_file_committed(path, content);
}

std::vector<MindMapEntry> list_map_files(const path_policy::PathPolicy& policy) {
  const fs::path root = policy.notes_root();
  std::vector<MindMapEntry> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) {
      // The loop condition tests this same `ec`; left set, one unreadable entry would end the
      // whole walk.
      ec.clear();
      continue;
    }
    if (type == fs::file_type::directory) {
      // Entries directly in the root have depth 0. A folder at depth 15 is not entered, as 15 + 1
      // reaches the limit of 16.
      if (own_names::is(it->path().filename().native(), own_names::kTrashAssetsAndBackup) ||
          static_cast<std::size_t>(it.depth()) + 1 >= kMaxListDepth)
        it.disable_recursion_pending();
      continue;
    }
    // Links are left out, so a map or folder reached only through a link is not listed.
    if (type == fs::file_type::symlink) continue;
    try {
      check_mind_map_extension(it->path());
    } catch (const Error&) {
      continue;
    }
    entries.push_back(mind_map_entry_from_path(it->path()));
  }
  // Compares the time strings, so an entry with an empty time comes last; equal times keep the
  // order of the walk.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MindMapEntry& a, const MindMapEntry& b) { return a.updated_at > b.updated_at; });
  return entries;
}

// The grant is checked before the file is touched, and nothing is written until size, encoding and
// structure have passed. The text is stored as read, not serialized again.
MindMapEntry import_map_file(path_policy::PathPolicy& policy, const std::string& source_path, const std::string& grant) {
  const fs::path source = path_policy::check_granted_path(policy, source_path, grant);
  check_mind_map_extension(source);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) fail(std::string(kSourceInfoFailed) + error_text::io_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImportBytes) fail(kSourceTooLarge);
  const std::string text = read_utf8(source, kSourceReadFailed);
  if (text.size() > kMaxImportBytes) fail(kSourceTooLarge);  // grew after the size test
  check_mind_map_document(text);
  const std::string stem = source.stem().native();
  const std::string name = sanitize_mind_map_name(text::is_valid_utf8(stem) ? stem : std::string(kImportedName));
  return create_map_file(policy, name, text);
}

}  // namespace quillora::mindmap
