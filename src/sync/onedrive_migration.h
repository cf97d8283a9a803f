// Copies everything under the drive-root folder "Quillora" into the App
// Folder, for users leaving the older layout. Nothing is deleted, moved or
// overwritten: a file whose path already has an item in the App Folder is
// skipped, so a second run copies only what is still missing.
//
// The whole source tree is listed first (the store's page reader: next-page
// links stay on the Graph origin and never repeat); a listing failure, or a
// failure to reach either root, ends the migration before anything is
// copied. Then folders (shallow first) and files are handled one by one in
// sort order; a failure of one entry is recorded as "{path}: {error}" and
// the next entry goes on. Requests use the store's connect and inactivity
// limits. The China cloud is refused before any request.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sync/onedrive.h"

namespace quillora::sync::onedrive_migration {

inline constexpr std::string_view kChinaRefused = "世纪互联账号目前不支持委托式 App Folder 最小权限迁移";

struct Entry {
  std::string path;  // relative, "/"-separated
  bool directory = false;
  bool operator==(const Entry&) const = default;
};

// Directories first, then fewer "/" first, then the paths byte by byte.
void sort_entries(std::vector<Entry>& entries);

std::expected<onedrive::OneDriveMigrationSummary, std::string> migrate_to_app_folder(std::string_view access_token,
                                                                                     std::string_view cloud,
                                                                                     const std::stop_token& stop = {});

}  // namespace quillora::sync::onedrive_migration
