// Portable names: file names made from user titles that stay valid on every
// device a notes folder travels to, at most 200 bytes, and still unique when a
// long title had to be cut ("--nn-" and 12 hex digits of the title's SHA-256).
//
// Also the display title of a note file (read back from a "# " heading for
// shortened names) and the rule that puts that heading in front of content.
// Pure except heading_title / note_title_from_path, which read a first line.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::portable_names {

inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr std::size_t kMaxExtensionChars = 16;
inline constexpr std::string_view kShortMarker = "--nn-";
inline constexpr std::string_view kUntitled = "Untitled";
// The longest title a new note or mind map may be given, in characters: a
// long title is kept whole in the note's heading, so it is bounded here.
inline constexpr std::size_t kMaxTitleChars = 500;
inline constexpr std::string_view kTitleTooLong = "标题过长，最多 500 个字符";

std::string portable_file_name(std::string_view stem, std::string_view extension,
                               std::optional<unsigned> counter = std::nullopt);
std::array<unsigned char, 32> name_hash(std::string_view text);
std::filesystem::path portable_note_file_name(const std::filesystem::path& path);

// Whether the title has at most kMaxTitleChars characters (code points).
bool title_within_limit(std::string_view title);

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (upper-cased input).
bool is_reserved_device_name(std::string_view upper);

}  // namespace quillora::portable_names

namespace quillora::note_repository {

std::optional<std::string> heading_title(const std::filesystem::path& path);
std::string note_title_from_path(const std::filesystem::path& path);
std::string ensure_title_heading(std::string_view title, std::string_view content);

}  // namespace quillora::note_repository
