/*
 * Moves one file at a time between the notes folder and a remote store, and decides whether a
 * remote deletion may touch a local file. A download hashes the received bytes and ends in a
 * commit, a recorded conflict or no write at all. Uploads and deletes call ensure_remote_unchanged
 * before their own store call, so a stale view of the manifest stops them early. Local files can
 * change while frame.wait runs, so code after a wait looks at the disk afresh.
 */
#include "sync/engine/transfers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/text.h"
#include "platform/fd.h"
#include "platform/file_read.h"
#include "sync/engine/download_commit.h"
#include "sync/engine/legacy_state.h"
#include "sync/engine/remote_metadata.h"
#include "sync/engine/sync_paths.h"

namespace quillora::sync::engine {

namespace fs = std::filesystem;
using local_operation::RoundFrame;

namespace {

// The whole file, a link not followed; the error number on failure.
std::expected<std::string, int> read_local(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last component is a link; links among the parent
  // folders are still followed.
  const platform::Fd file = platform::open_path(path, O_RDONLY | O_NOFOLLOW);
  if (!file.ok()) return std::unexpected(errno);
  return platform::read_to_end(file.get());
}

// lstat looks at the link itself, so a dangling link counts as existing.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Refuses the commit when the local file is no longer what the scan saw.
void require_as_scanned(const fs::path& local_path, std::string_view rel_path,
                        const std::optional<std::string>& scan_hash) {
  std::optional<std::string> now;
  if (exists_no_follow(local_path)) {
    auto bytes = read_local(local_path);
    // The placeholder equals neither a hex digest nor nullopt, so a file that exists but cannot be
    // read is refused instead of passing for a missing one.
    now = bytes ? hash::sha256_hex(*bytes) : std::string("<unreadable>");
  }
  if (now != scan_hash) throw Error(std::string(kLocalChangedPrefix) + std::string(rel_path));
}

bool is_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// Only ordinary name components: no root, drive or network prefix, no
// leading "." and no ".." anywhere (either separator counts).
bool plain_relative(std::string_view rel_path) {
  // A NUL byte would end the string early in calls that take c_str(), and they would act on a
  // different path.
  if (rel_path.empty() || rel_path.find('\0') != std::string_view::npos) return false;
  if (rel_path.front() == '/' || rel_path.front() == '\\') return false;
  std::size_t start = 0;
  bool first = true;
  while (start <= rel_path.size()) {
    const auto end = std::min(rel_path.find_first_of("/\\", start), rel_path.size());
    const std::string_view part = rel_path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "..") return false;
    // "." is refused only as the first part: "./a" fails and "a/./b" passes, while ".." fails at
    // any depth.
    if (first && (part == "." || is_drive_prefix(part))) return false;
    first = false;
  }
  return !first;
}

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  // Iterating a path that ends in "/" yields an empty last element; kept, it would upset the
  // component count and comparison in resolve_remote_deletion_target.
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c.native());
  return out;
}

std::expected<fs::path, std::string> real_path(const fs::path& p) {
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, void (*)(void*)> real(::realpath(p.c_str(), nullptr), ::free);
  if (!real) return std::unexpected(error_text::io_errno(errno));
  return fs::path(real.get());
}

}  // namespace

// "/notes/" and "/a.md" give "/notes/a.md"; a root of "/" shrinks to nothing and gives "/a.md".
std::string join_local_path(std::string_view notes_root, std::string_view rel_path) {
  while (!notes_root.empty() && notes_root.back() == '/') notes_root.remove_suffix(1);
  while (!rel_path.empty() && rel_path.front() == '/') rel_path.remove_prefix(1);
  return std::string(notes_root) + "/" + std::string(rel_path);
}

// Both sides of a conflict pass through here, so a side that is not UTF-8 is recorded as nullopt.
std::optional<std::string> text_if_utf8(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

DownloadOutcome download_remote_file(RoundFrame& frame, const RoundContext& ctx, const remote::RemoteBackend& backend,
                                     std::string_view rel_path, const fs::path& local_path,
                                     std::string_view expected_hash, const std::optional<std::string>& scan_hash,
                                     bool overwrite_local) {
  auto downloaded =
      frame.wait([&](std::stop_token stop) { return remote::download(backend, rel_path, std::nullopt, stop); });
  if (!downloaded) throw StoreFailed(downloaded.error());
  const std::string& bytes = *downloaded;
  const std::string hash = hash::sha256_hex(bytes);
  // Each write goes through this lambda, which puts the check against the scan directly before the
  // commit. The hash handed on is that of the received bytes, not the expected one.
  auto commit = [&](const std::string& with_hash) {
    if (!overwrite_local) require_as_scanned(local_path, rel_path, scan_hash);
    commit_downloaded_file(rel_path, local_path, bytes, with_hash);
  };
  if (hash == expected_hash) {
    commit(hash);
    return Verified{hash};
  }
  // Nothing local stands in the way here, but commit still compares with the scan: if scan_hash
  // has a value and the file is gone, it throws and the file is not brought back.
  if (overwrite_local || !exists_no_follow(local_path)) {
    commit(hash);
    return Corrected{hash, true};
  }
  const std::string local = read_local(local_path).value_or(std::string());
  // Both sides already hold the same bytes, so only the expected hash was out of date and no write
  // is needed.
  if (hash::sha256_hex(local) == hash) return Corrected{hash, false};
  record_pending_conflict(ctx, rel_path, text_if_utf8(local), text_if_utf8(bytes));
  return Conflict{hash};
}

void ensure_remote_unchanged(RoundFrame& frame, const remote::RemoteBackend& backend, std::string_view rel_path,
                             const std::optional<std::string>& expected_hash) {
  auto manifest = read_remote_manifest(frame, backend);
  if (!manifest) throw StoreFailed(manifest.error());
  // A store without a manifest and a manifest without this path both leave entry at nullopt, which
  // matches only a caller that expects no entry.
  std::optional<std::string> entry;
  if (*manifest) {
    const auto it = (*manifest)->files.find(std::string(rel_path));
    if (it != (*manifest)->files.end()) entry = it->second;
  }
  if (entry != expected_hash) throw Error(std::string(kRemoteChangedPrefix) + std::string(rel_path));
}

void upload_local_file(RoundFrame& frame, const remote::RemoteBackend& backend, const fs::path& local_path,
                       std::string_view rel_path, const std::optional<std::string>& expected_hash) {
  ensure_remote_unchanged(frame, backend, rel_path, expected_hash);
  // Read after the guard, because its wait gives other work a chance to change the file; the bytes
  // sent are those on disk once the guard has passed.
  auto bytes = read_local(local_path);
  if (!bytes) throw Error(std::string(kReadFileFailedPrefix) + error_text::io_errno(bytes.error()));
  auto sent = frame.wait(
      [&](std::stop_token stop) { return remote::upload(backend, rel_path, std::move(*bytes), stop); });
  if (!sent) throw StoreFailed(sent.error());
}

// A file already missing from the store also surfaces as StoreFailed if the store reports it as an
// error; the caller can tell by kind().
void delete_remote_file(RoundFrame& frame, const remote::RemoteBackend& backend, std::string_view rel_path,
                        const std::optional<std::string>& expected_hash) {
  ensure_remote_unchanged(frame, backend, rel_path, expected_hash);
  auto deleted = frame.wait([&](std::stop_token stop) { return remote::delete_file(backend, rel_path, stop); });
  if (!deleted) throw StoreFailed(deleted.error());
}

std::expected<fs::path, std::string> resolve_remote_deletion_target(const fs::path& notes_root,
                                                                    std::string_view rel_path) {
  if (!plain_relative(rel_path) || is_internal_sync_path(rel_path))
    return std::unexpected(std::string(kDeletionPathInvalid));
  const fs::path joined = notes_root / fs::path(std::string(rel_path));
  // With nothing at the path there is no real path to compare, so the joined path is returned as a
  // success; callers must accept a target that does not exist.
  if (!exists_no_follow(joined)) return joined;
  auto root = real_path(notes_root);
  if (!root) return std::unexpected(root.error());
  auto target = real_path(joined);
  if (!target) return std::unexpected(target.error());
  // Comparing whole components keeps "/n/notes-old/a.md" outside "/n/notes", which a plain string
  // prefix would let in. The size test refuses the root itself and also keeps std::equal from
  // reading past the end of target_parts.
  const auto root_parts = components(*root);
  const auto target_parts = components(*target);
  if (target_parts.size() <= root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), target_parts.begin()))
    return std::unexpected(std::string(kDeletionOutsideLibrary));
  // The unresolved path is returned, so when the last component is a link, the caller is given the
  // link and not its target.
  return joined;
}

std::string remote_display_path(const remote::RemoteBackend& backend, std::string_view rel_path) {
  const std::string path = normalize_sync_path(rel_path);
  if (const auto* onedrive = std::get_if<onedrive::OneDriveClient>(&backend)) {
    // An empty path shows the label as it stands; otherwise trailing slashes are dropped so that
    // exactly one separates label and path.
    if (path.empty()) return onedrive->root_label();
    std::string_view label = onedrive->root_label();
    while (!label.empty() && label.back() == '/') label.remove_suffix(1);
    return std::string(label) + "/" + path;
  }
  return "/" + path;
}

}  // namespace quillora::sync::engine
