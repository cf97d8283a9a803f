// The outline of an XMind workbook (".xmind": "content.json", else
// "content.xml") or an OPML outline (".opml"), from which the mind-map import
// lays out a new map with the document builder. Only structure and texts are
// carried over.
//
// XML is read by pugixml with escapes, DOCTYPE and comments left unparsed:
// no entity is ever loaded or expanded, so a DOCTYPE bomb or an external
// entity reads nothing. Text runs and attribute values resolve the five
// predefined entities and numeric references here; a run with an unknown
// reference stays as written. CDATA is ignored. The trees are walked with
// explicit stacks, so a deep outline cannot exhaust the call stack. Entries
// of an ".xmind" file are read up to 20 MiB + 1 bytes whatever the archive
// declares.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mindmap/mindmap_document.h"

namespace quillora::mindmap {

inline constexpr std::uint64_t kMaxXmindBytes = 200ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxOpmlBytes = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxXmindEntryBytes = 20ull * 1024 * 1024;

struct ImportedOutline {
  std::string title;
  OutlineNode root;
};

ImportedOutline read_xmind_json_outline(std::string_view bytes);
ImportedOutline read_xmind_xml_outline(std::string_view bytes);
ImportedOutline read_opml_outline(std::string_view bytes);
ImportedOutline read_xmind_file(const std::filesystem::path& file);

// A run of character data with its references resolved; as written when one
// cannot be resolved. nullopt marks an unresolvable reference.
std::optional<std::string> resolve_references(std::string_view text);
std::string xml_text_run(std::string_view run);

// The outline of the file by its extension (ASCII case ignored): ".xmind" up
// to 200 MB, ".opml" up to 20 MB; throws Error with the user text for another
// type, a file too large or unreadable, or a broken or empty outline.
ImportedOutline read_outline_file(const std::filesystem::path& source);

}  // namespace quillora::mindmap
