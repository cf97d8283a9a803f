// Document sections: the converter's Markdown of an Office attachment cut
// into searchable plain-text sections, and the name a note shows for an
// attachment.
//
// split_sections cuts a "pptx" at its slide marker lines (the marker adds no
// text) and an "xlsx" at its "## <sheet>" lines (the heading stays as the
// sheet's first text line); any other format gives at most one section.
// Text ahead of the first boundary is a section numbered 0; a section whose
// text is only white space is dropped. Each line loses images, link syntax,
// tags, a few entities and its leading "#" marks; every line of a section's
// text ends in "\n". No limits are applied here.
//
// The sections' JSON form is a compact array of {"number","label","text"}
// objects; reading requires all three keys (in any order) and refuses the
// whole array on any misfit.
//
// Everything here is a pure function of its arguments, except that
// attachment_display_name resolves references on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::document_index {

// The converter version every document row and cache row is written under;
// rows under another key are stale.
inline constexpr std::string_view kDocumentEngineKey = "markitdown-0.1.8/office-layout-sections-v4";

struct Section {
  std::uint32_t number = 0;  // slide number, 1-based sheet position, or 0
  std::string label;         // "第 N 张幻灯片", "工作表：<title>" or empty
  std::string text;          // plain text, each line followed by "\n"

  bool operator==(const Section&) const = default;
};

void to_json(OrderedJson& j, const Section& v);
void from_json(const Json& j, Section& v);

// format: the lower-case extension ("docx", "pptx", "xlsx").
std::vector<Section> split_sections(std::string_view markdown, std::string_view format);

std::string sections_to_json(const std::vector<Section>& sections);
// None when the text is not such an array.
std::optional<std::vector<Section>> sections_from_json(std::string_view text);

// The data-name of the first attachment element of the note that refers to
// `resource_path` and carries one (entities decoded); else the path's file name.
std::string attachment_display_name(std::string_view note_content,
                                    const std::filesystem::path& note_path,
                                    const std::filesystem::path& resource_path);

}  // namespace quillora::document_index
