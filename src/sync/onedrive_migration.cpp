/*
 * Lists the source tree, sorts it, then brings the entries over to the target one at a time. walk
 * gathers relative paths from the source client, sort_entries puts parent folders ahead of their
 * subfolders, and migrate_to_app_folder hands folders to ensure_dir and files to copy_file. Both
 * clients use the same token and cloud and differ in their root mode. Errors before the loop are
 * returned, while those inside it end up in the summary.
 */
#include "sync/onedrive_migration.h"

#include <algorithm>

#include <fmt/core.h>

#include "lock/secret.h"
#include "sync/store_errors.h"

namespace quillora::sync::onedrive_migration {
namespace {

// The result is a view into the argument, so it must not outlive that text. "/a/b/" gives "a/b",
// and "///" gives an empty view.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Keeps a stack of folders still to be listed instead of recursing, starting from "" for the root.
// The last folder pushed is listed first, so the entries need sort_entries before use.
std::expected<std::vector<Entry>, std::string> walk(const onedrive::OneDriveClient& source, const std::stop_token& stop) {
  std::vector<Entry> entries;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    auto items = onedrive::list_children(source, folder, stop);
    if (!items) return std::unexpected(std::move(items.error().text));
    for (const onedrive::DriveItem& item : *items) {
      std::string_view name = item.name;
      while (!name.empty() && name.front() == '/') name.remove_prefix(1);
      // Children of the root get no leading slash: "a" under "" stays "a", and "b" under "a"
      // becomes "a/b".
      std::string path = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
      // The path is copied here, before the next statement moves it away.
      if (item.folder) folders.push_back(path);
      entries.push_back(Entry{std::move(path), item.folder});
    }
  }
  return entries;
}

// One file: skipped when the target has it, else parent, download, upload.
// The error text of the failed step, or whether it was copied.
std::expected<bool, std::string> copy_file(const onedrive::OneDriveClient& source,
                                           const onedrive::OneDriveClient& target, const std::string& path,
                                           const std::stop_token& stop) {
  auto status = onedrive::item_status(target, path, "检查 OneDrive 项目失败", stop);
  if (!status) return std::unexpected(status.error());
  if (*status >= 200 && *status <= 299) return false;
  // Only a 404 shows that the path is free. Other statuses leave that unknown, so the file is not
  // sent.
  if (*status != 404) return std::unexpected(status_failure("检查 OneDrive 项目失败", *status));
  // "a/b/c.md" has its last slash at index 3, so "a/b" is made first. A name without a slash lies
  // in the root, which migrate_to_app_folder has already prepared.
  if (const std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto made = onedrive::ensure_dir(target, path.substr(0, slash), stop); !made) {
      return std::unexpected(std::move(made.error().text));
    }
  }
  auto content = onedrive::get(source, path, std::nullopt, stop);
  if (!content) return std::unexpected(content.error().text);
  if (auto sent = onedrive::upload(target, path, std::move(*content), stop); !sent) {
    return std::unexpected(std::move(sent.error().text));
  }
  return true;
}

}  // namespace

void sort_entries(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.directory != b.directory) return a.directory;
    // Depth is the number of slashes, so folder "z" (0) comes before "a/b" (1) and a parent is
    // made before its subfolders.
    const auto depth_a = std::count(a.path.begin(), a.path.end(), '/');
    const auto depth_b = std::count(b.path.begin(), b.path.end(), '/');
    if (depth_a != depth_b) return depth_a < depth_b;
    return a.path < b.path;
  });
}

std::expected<onedrive::OneDriveMigrationSummary, std::string> migrate_to_app_folder(std::string_view access_token,
                                                                                     std::string_view cloud,
                                                                                     const std::stop_token& stop) {
  if (secret::is_china_cloud(cloud)) return std::unexpected(std::string(kChinaRefused));
  const onedrive::OneDriveClient source(access_token, cloud, "legacy");
  const onedrive::OneDriveClient target(access_token, cloud, "appFolder");
  if (auto ready = onedrive::ensure_root(source, stop); !ready) return std::unexpected(ready.error().text);
  if (auto ready = onedrive::ensure_root(target, stop); !ready) return std::unexpected(ready.error().text);

  auto entries = walk(source, stop);
  if (!entries) return std::unexpected(entries.error());
  sort_entries(*entries);

  onedrive::OneDriveMigrationSummary summary;
  for (const Entry& entry : *entries) {
    const std::string path(trim_slashes(entry.path));
    if (path.empty()) continue;
    if (entry.directory) {
      // A folder that fails does not hold back its files, since copy_file asks for their parent
      // again. Folders made are not counted.
      if (auto made = onedrive::ensure_dir(target, path, stop); !made) {
        summary.failed.push_back(fmt::format("{}: {}", path, made.error().text));
      }
      continue;
    }
    auto copied = copy_file(source, target, path, stop);
    if (!copied) {
      summary.failed.push_back(fmt::format("{}: {}", path, copied.error()));
    } else if (*copied) {
      ++summary.copied;
    } else {
      ++summary.skipped;
    }
  }
  return summary;
}

}  // namespace quillora::sync::onedrive_migration
