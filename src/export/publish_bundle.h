// Publication bundles: export_publish_bundle stores a page the front end sends
// as a new folder "publish_queue/<stem>-<stamp>[-n]" in the desktop data
// folder, holding the page as "index.html" and "meta.json" (exportedAt,
// sourceNotePath, title). It never reuses a folder, touches neither the
// notes folder nor the database and takes no lock; nothing created before a
// failure is removed. Runs on the worker pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace quillora::exports {

inline constexpr std::string_view kPublishQueueFolder = "publish_queue";
inline constexpr std::size_t kExportStemMaxChars = 40;

// Letters, digits, blanks, "-", "_" and "." kept, everything else a blank;
// trimmed, cut to 40 characters; "note" when nothing is left.
std::string export_folder_stem(std::string_view title);

// Writes one bundle into `queue` (created when missing); returns its folder.
std::filesystem::path write_publish_bundle(const std::filesystem::path& queue, std::string_view html,
                                           std::string_view title,
                                           const std::optional<std::string>& source_note_path);


}  // namespace quillora::exports
