/*
 * Turns the raw bytes of an XML part into a checked pugixml tree and offers lookups over it that
 * ignore namespace prefixes. parse_part converts to UTF-8, scans the text for forbidden
 * constructs, parses, and then measures the depth. The scan must follow the conversion because it
 * compares single-byte characters, and must precede parsing because pugixml by default skips a
 * DOCTYPE and leaves unknown entities in place without an error. The node lookups return an empty
 * node when nothing matches, so callers can chain them without testing each step.
 */
#include "document_converter/xml.h"

#include <cstring>
#include <string>

#include "core/error.h"
#include "core/text.h"
#include "document_converter/limits.h"

namespace quillora::document_converter {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool starts_with_bytes(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// UTF-16 (by byte-order mark, or by the zero byte beside the first "<") to UTF-8.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
  std::u32string decoded;
  // Reads the code unit at byte offset i; the caller must make sure that i + 1 is still in range.
  auto unit = [&](std::size_t i) -> char16_t {
    auto lo = static_cast<unsigned char>(bytes[little_endian ? i : i + 1]);
    auto hi = static_cast<unsigned char>(bytes[little_endian ? i + 1 : i]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  // The bound leaves out a trailing odd byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    // Joins a high and a low surrogate into one code point: D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600. An unpaired surrogate is passed on as it is.
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    decoded.push_back(c);
  }
  return text::to_utf8(decoded);
}

std::string as_utf8(std::string_view bytes) {
  if (starts_with_bytes(bytes, kUtf8Bom)) return std::string(bytes.substr(kUtf8Bom.size()));
  if (starts_with_bytes(bytes, std::string_view("\xFF\xFE", 2))) return utf16_to_utf8(bytes.substr(2), true);
  if (starts_with_bytes(bytes, std::string_view("\xFE\xFF", 2))) return utf16_to_utf8(bytes.substr(2), false);
  // The explicit length is needed because the pattern contains a zero byte; built from a plain
  // literal, the view would end there, and the empty "\0<" pattern below would match every input.
  // Nothing is cut off here, since "<" is already content.
  if (starts_with_bytes(bytes, std::string_view("<\0", 2))) return utf16_to_utf8(bytes, true);
  if (starts_with_bytes(bytes, std::string_view("\0<", 2))) return utf16_to_utf8(bytes, false);
  return std::string(bytes);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of a valid reference starting at text[0] == '&', or 0.
std::size_t reference_length(std::string_view text) {
  std::size_t semi = text.find(';');
  // A semicolon at index 1 is the empty reference "&;", which is refused; this also guarantees
  // that name[0] exists.
  if (semi == std::string_view::npos || semi < 2) return 0;
  std::string_view name = text.substr(1, semi - 1);
  if (name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos") return semi + 1;
  if (name[0] != '#') return 0;
  std::string_view digits = name.substr(1);
  bool hex = !digits.empty() && (digits[0] == 'x');
  if (hex) digits.remove_prefix(1);
  // Limits the number of digits only; the value is not examined. For "&#x1F600;" the digits are
  // "1F600" and the result is 9.
  if (digits.empty() || digits.size() > 8) return 0;
  for (char c : digits)
    if (!(hex ? is_ascii_hex(c) : is_ascii_digit(c))) return 0;
  return semi + 1;
}

// Refuses markup declarations and entity references pugixml would leave unexpanded.
void check_declarations(std::string_view xml) {
  std::size_t i = 0;
  auto skip_past = [&](std::string_view close) {
    std::size_t end = xml.find(close, i);
    // An unclosed section moves to the end of the text, and pugixml then reports it as malformed.
    i = end == std::string_view::npos ? xml.size() : end + close.size();
  };
  while (i < xml.size()) {
    char c = xml[i];
    if (c == '<') {
      std::string_view rest = xml.substr(i);
      // Comments and CDATA also begin with "<!", so they must be recognised before the general
      // case that throws. Their content is skipped whole, as "&" and "<" are plain characters
      // there.
      if (starts_with_bytes(rest, "<!--")) {
        skip_past("-->");
      } else if (starts_with_bytes(rest, "<![CDATA[")) {
        skip_past("]]>");
      } else if (starts_with_bytes(rest, "<?")) {
        skip_past("?>");
      } else if (starts_with_bytes(rest, "<!")) {
        throw Error("文档包含不允许的 DTD 声明");
      } else {
        ++i;
      }
    } else if (c == '&') {
      // The longest accepted reference takes 12 characters ("&#x", eight digits, ";"), so a window
      // of 16 is enough and keeps each "&" from searching the whole remaining text for a
      // semicolon.
      std::size_t n = reference_length(xml.substr(i, 16));
      if (n == 0) throw Error("文档包含未知的 XML 实体");
      i += n;
    } else {
      ++i;
    }
  }
}

// Stops the walk at the first node that is too deep. pugixml counts the root element as depth 0,
// so depths up to kMaxXmlDepth - 1 pass. Recursive code such as descendant_named relies on this
// limit.
struct DepthCheck : pugi::xml_tree_walker {
  bool too_deep = false;
  bool for_each(pugi::xml_node&) override {
    if (static_cast<std::size_t>(depth()) >= kMaxXmlDepth) {
      too_deep = true;
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<pugi::xml_document> parse_part(std::string_view bytes, std::string_view part_name) {
  std::string xml = as_utf8(bytes);
  check_declarations(xml);
  auto doc = std::make_unique<pugi::xml_document>();
  // The encoding is fixed so that pugixml reads the same text that was just checked instead of
  // guessing. load_buffer makes its own copy, so the local string may go away afterwards.
  pugi::xml_parse_result parsed = doc->load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) throw Error("文档内容无法解析：" + std::string(part_name));
  DepthCheck check;
  doc->traverse(check);
  if (check.too_deep) throw Error("文档结构嵌套过深：" + std::string(part_name));
  return doc;
}

std::string_view local_name(const char* qualified) {
  std::string_view name(qualified);
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node child : parent.children())
    if (child.type() == pugi::node_element && local_name(child) == local) return child;
  return {};
}

pugi::xml_node descendant_named(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node child : parent.children()) {
    if (child.type() != pugi::node_element) continue;
    if (local_name(child) == local) return child;
    if (pugi::xml_node found = descendant_named(child, local)) return found;
  }
  return {};
}

// The returned view points into the document's memory and is valid only while that document lives
// and the attribute is unchanged.
std::string_view attribute_named(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_attribute attr : node.attributes())
    if (local_name(attr.name()) == local) return attr.value();
  return {};
}

std::string_view prefixed_attribute(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_attribute attr : node.attributes()) {
    std::string_view name = attr.name();
    if (name.find(':') != std::string_view::npos && local_name(attr.name()) == local) return attr.value();
  }
  return {};
}

}  // namespace quillora::document_converter
