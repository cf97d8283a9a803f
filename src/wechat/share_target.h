// The share target's own logic, driven by apps/share_target without a
// process in between: publishing one batch of chat archives into the share
// inbox, writing the desktop entry that offers the program in the file
// manager's "Open With" list, and the check that this entry exists.
//
// A batch is staged in <root>/incoming/<uuid> (same volume), each payload
// hashed while it is copied, the manifest written within the store's
// bounds, files and folder flushed, then moved to <root>/ready/<batchId> by
// one rename. A file that is no ZIP or breaks a bound throws
// quillora::Error and leaves nothing in ready.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillora::wechat {

inline constexpr std::string_view kDesktopEntryName = "quillora-share-target.desktop";
inline constexpr std::string_view kRegistrationFileName = "registration.json";

struct PublishedBatch {
  std::string batch_id;
  std::filesystem::path folder;
};

PublishedBatch publish_share_batch(const std::filesystem::path& inbox_root,
                                   const std::vector<std::filesystem::path>& files);

// <data home>/applications/quillora-share-target.desktop.
std::filesystem::path share_desktop_entry(const std::filesystem::path& data_home);
std::string share_desktop_entry_text(const std::filesystem::path& program);
// Writes the entry and registration.json (state "send-to-only") beside
// the inbox root, both atomically.
void register_share_target(const std::filesystem::path& data_home, const std::filesystem::path& inbox_root,
                           const std::filesystem::path& program);
bool share_target_registered(const std::filesystem::path& data_home, const std::filesystem::path& program);

}  // namespace quillora::wechat
