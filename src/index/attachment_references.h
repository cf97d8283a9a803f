// Attachment references: which files a note's text points to, and what those
// files are.
//
// extract_attachment_references is pure: it reads the src / data-src / title
// attributes and the Markdown link and image destinations of a text and
// returns each reference once, normalised (trimmed, quotes and angle
// brackets stripped, query and fragment cut, entities and percent-escapes
// decoded). Web and data URLs, fragment-only links and texts that do not
// decode to valid UTF-8 without NUL are dropped. Separators stay "/".
//
// attachment_type_for_path looks only at the extension. The resolution
// functions touch the file system (metadata and realpath) but never the
// database; they do not check that a result lies inside the notes folder.
// Everything here is safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillora::index {

enum class AttachmentType { image, pdf, document };

// "image", "pdf" or "document".
std::string_view attachment_type_text(AttachmentType type);

// By the lower-cased extension of the last component: png jpg jpeg webp bmp
// tif tiff -> image, pdf -> pdf, docx pptx xlsx -> document, else none.
std::optional<AttachmentType> attachment_type_for_path(const std::filesystem::path& path);

// Every reference written in the text, once each.
std::set<std::string> extract_attachment_references(std::string_view text);

// The canonical path of the existing regular file of a known type that
// `reference` (relative to the note's folder, or absolute) names; else none.
std::optional<std::filesystem::path> resolve_attachment_reference(
    const std::filesystem::path& note_path, std::string_view reference);

// True when some reference of `content`, resolved against note_path, is the
// file `resource` (compared as paths, component by component).
bool note_references_attachment(const std::filesystem::path& note_path, std::string_view content,
                                const std::filesystem::path& resource);

}  // namespace quillora::index
