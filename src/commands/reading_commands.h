// Reading commands: the first 8 KiB of a note's text for a preview, and the
// bytes of an image a note refers to (an inline "data:image/" URL or a file
// of the library found from the reference).
//
// Both resolve the note with require_markdown_note_path first, only read,
// and take no lock. Images are capped at 32 MiB before any large read or
// decode. read_note_image_display answers with a binary JSON value, which
// the bridge sends as a raw byte body.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::commands {

inline constexpr std::size_t kPreviewBytes = 8192;
inline constexpr std::size_t kMaxImageBytes = 32 * 1024 * 1024;

std::string read_preview_text(const std::filesystem::path& note);
std::string decode_inline_image(std::string_view source);
std::vector<std::filesystem::path> image_source_candidates(const std::filesystem::path& note, std::string_view source);
std::optional<std::filesystem::path> first_image_file_in_library(const std::vector<std::filesystem::path>& candidates,
                                                                 const path_policy::PathPolicy& policy);
std::string read_image_file_capped(const std::filesystem::path& path);

std::vector<bridge::CommandEntry> reading_commands();

}  // namespace quillora::commands
