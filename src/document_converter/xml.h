// Parsing the XML parts of an Office document, and lookups by local name.
//
// parse_part accepts UTF-8 (with or without a byte-order mark) and UTF-16
// text. It refuses, with a quillora::Error carrying the Chinese reason, any
// document type declaration or other markup declaration, any entity reference
// other than the five predefined ones and numeric character references,
// malformed XML, and nesting deeper than kMaxXmlDepth. Element and attribute
// names are matched by their local name (the part after the prefix), since
// Office parts bind their namespaces to the usual prefixes.
#pragma once

#include <memory>
#include <pugixml.hpp>
#include <string_view>

namespace quillora::document_converter {

std::unique_ptr<pugi::xml_document> parse_part(std::string_view bytes, std::string_view part_name);

std::string_view local_name(const char* qualified);
inline std::string_view local_name(pugi::xml_node node) { return local_name(node.name()); }

// The first child element with that local name (an empty node when none).
pugi::xml_node child_named(pugi::xml_node parent, std::string_view local);
// The first descendant element with that local name, depth first.
pugi::xml_node descendant_named(pugi::xml_node parent, std::string_view local);
// The value of the attribute with that local name ("" when absent).
std::string_view attribute_named(pugi::xml_node node, std::string_view local);
// The same for a prefixed attribute only, so r:id is never confused with id.
std::string_view prefixed_attribute(pugi::xml_node node, std::string_view local);

}  // namespace quillora::document_converter
