/*
 * Cuts converted Markdown into cleaned text sections, stores and reloads them as JSON, and finds
 * the name a note gives an attachment. In split_sections a slide or sheet boundary closes the
 * section being filled, and text lines pass through plain_line into the open one. The regular
 * expressions sit in one shared table that serves the line cleaning, the slide test and the name
 * lookup alike.
 */
#include "index/document_sections.h"

#include <charconv>

#include "core/regex.h"
#include "core/text.h"
#include "library/note_repository_resources.h"
#include "index/attachment_references.h"

namespace quillora::document_index {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSlideLabelPrefix = "第 ";
constexpr std::string_view kSlideLabelSuffix = " 张幻灯片";
constexpr std::string_view kSheetLabelPrefix = "工作表：";
// The trailing space matters: "### Total" does not start with this, so deeper headings stay inside
// the current sheet.
constexpr std::string_view kSheetHeading = "## ";
constexpr std::string_view kNotesLine = "Notes:";
constexpr std::string_view kSpeakerNotes = "讲者备注：";

struct Patterns {
  // Group 1 holds the number of the comment form, with raw or escaped brackets, and group 2 that
  // of the heading form; a match fills one of the two.
  regex::Regex slide_marker{
      R"re(^(?:(?:<!--|&lt;!--) Slide number: ([0-9]+) (?:-->|--&gt;)|## 第 ([0-9]+) 张幻灯片)$)re"};
  regex::Regex image_element{R"re((?i)<img\b[^>]*>)re"};
  regex::Regex any_tag{R"re(</?[^>]+>)re"};
  regex::Regex markdown_image{R"re(!\[[^\]]*\]\((?:<[^>\r\n]+>|[^)\r\n]+)\))re"};
  regex::Regex markdown_link{R"re(\[([^\]]+)\]\((?:<[^>\r\n]+>|[^)\r\n]+)\))re"};
  regex::Regex attachment_element{R"re((?i)<[^>]+data-quillora-attachment[^>]*>)re"};
  regex::Regex data_name{R"re(data-name\s*=\s*["']([^"']+)["'])re"};
};

// Compiled on the first call and shared afterwards, since plain_line needs them for each line; C++
// makes the initialisation of a local static thread-safe.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Lines split at "\n"; a "\r" right before it belongs to the break.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final "\n" adds no empty
  // last line: "a\n" gives one line, "a\n\n" gives two.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::uint32_t> slide_number(std::string_view line) {
  const std::string trimmed = text::trim_white_space(line);
  auto match = patterns().slide_marker.find(trimmed);
  if (!match || match->start() != 0 || match->end() != trimmed.size()) return std::nullopt;
  const std::string_view digits = match->matched(1) ? match->group(1) : match->group(2);
  std::uint32_t number = 0;
  // A number above 4294967295 is out of range here, so the line counts as no marker and
  // split_sections handles it as ordinary text.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::string plain_line(std::string_view line, bool presentation) {
  const Patterns& p = patterns();
  // Images go first: the link pattern also matches the "[a](b.png)" inside "![a](b.png)" and would
  // leave "!a" behind.
  std::string s = p.markdown_image.replace_all(line, "");
  s = p.markdown_link.replace_all(s, "$1");
  s = p.image_element.replace_all(s, "");
  // Cell and row ends become separators before any_tag deletes the remaining tags:
  // "<tr><td>a</td><td>b</td></tr>" ends up as "a | b |" after trimming. The inserted breaks can
  // turn one input line into several.
  s = note_repository::replace_all(s, "</td>", " | ");
  s = note_repository::replace_all(s, "</th>", " | ");
  s = note_repository::replace_all(s, "</tr>", "\n");
  s = note_repository::replace_all(s, "<br>", "\n");
  s = note_repository::replace_all(s, "</p>", "\n");
  s = p.any_tag.replace_all(s, "");
  // Entities are decoded after the tags are gone, so an escaped "&lt;b&gt;" survives as the
  // literal text "<b>".
  s = note_repository::replace_all(s, "&lt;", "<");
  s = note_repository::replace_all(s, "&gt;", ">");
  s = note_repository::replace_all(s, "&quot;", "\"");
  // Must stay last, so that "&amp;lt;" yields "&lt;" and is not decoded twice.
  s = note_repository::replace_all(s, "&amp;", "&");
  // A line of nothing but "#" gives npos and becomes empty.
  const std::size_t first = s.find_first_not_of('#');
  s = text::trim_white_space(first == std::string::npos ? std::string_view() : std::string_view(s).substr(first));
  // Tested on the cleaned line, so "### Notes:" matches too.
  if (presentation && s == kNotesLine) s = kSpeakerNotes;
  return s;
}

}  // namespace

void to_json(OrderedJson& j, const Section& v) {
  j = OrderedJson::object();
  j["number"] = v.number;
  j["label"] = v.label;
  j["text"] = v.text;
}

void from_json(const Json& j, Section& v) {
  if (!j.is_object()) throw json::invalid_type(j, "struct Section");
  v.number = json::get_u32(j, "number");
  v.label = json::get_string(j, "label");
  v.text = json::get_string(j, "text");
}

std::vector<Section> split_sections(std::string_view markdown, std::string_view format) {
  const bool presentation = format == "pptx";
  const bool workbook = format == "xlsx";
  std::vector<Section> out;
  Section current;
  std::uint32_t sheets = 0;
  auto close = [&] {
    if (!text::trim_white_space(current.text).empty()) out.push_back(std::move(current));
    // Needed on both paths: a moved-from section has unspecified strings, and a dropped one would
    // leave its blank lines at the head of the next.
    current = Section{};
  };
  for (std::string_view line : split_lines(markdown)) {
    if (presentation) {
      if (auto number = slide_number(line)) {
        close();
        // Taken from the marker, not counted, so gaps and repeats in the deck's numbering carry
        // over.
        current.number = *number;
        current.label = std::string(kSlideLabelPrefix) + std::to_string(*number) + std::string(kSlideLabelSuffix);
        continue;
      }
    }
    if (workbook && line.starts_with(kSheetHeading)) {
      // Counted even if the sheet is later dropped as blank: with the bare headings "## A", "## "
      // and "## B", the last one is still number 3.
      ++sheets;
      close();
      current.number = sheets;
      current.label = std::string(kSheetLabelPrefix) + text::trim_white_space(line.substr(kSheetHeading.size()));
    }
    current.text += plain_line(line, presentation);
    current.text += '\n';
  }
  close();
  return out;
}

std::string sections_to_json(const std::vector<Section>& sections) {
  OrderedJson array = OrderedJson::array();
  for (const auto& section : sections) {
    OrderedJson item;
    to_json(item, section);
    array.push_back(std::move(item));
  }
  return array.dump();
}

std::optional<std::vector<Section>> sections_from_json(std::string_view text) {
  // Parse errors and misfits arrive as exceptions, and the partly filled vector is discarded with
  // them; an empty array is a valid result, distinct from none.
  try {
    const Json value = json::parse_strict(text);
    if (!value.is_array()) return std::nullopt;
    std::vector<Section> sections;
    sections.reserve(value.size());
    for (const auto& item : value) {
      Section section;
      from_json(item, section);
      sections.push_back(std::move(section));
    }
    return sections;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string attachment_display_name(std::string_view note_content, const fs::path& note_path,
                                    const fs::path& resource_path) {
  const Patterns& p = patterns();
  for (const auto& element : p.attachment_element.find_all(note_content)) {
    bool refers = false;
    for (const auto& reference : index::extract_attachment_references(element.str())) {
      auto resolved = index::resolve_attachment_reference(note_path, reference);
      // Compares the path values, so resource_path must have the same form as the paths
      // resolve_attachment_reference returns.
      if (resolved && *resolved == resource_path) {
        refers = true;
        break;
      }
    }
    if (!refers) continue;
    auto name = p.data_name.find(element.str());
    if (!name) continue;
    std::string decoded(name->group(1));
    decoded = note_repository::replace_all(decoded, "&quot;", "\"");
    decoded = note_repository::replace_all(decoded, "&lt;", "<");
    decoded = note_repository::replace_all(decoded, "&gt;", ">");
    decoded = note_repository::replace_all(decoded, "&amp;", "&");
    return decoded;
  }
  return text::lossy_utf8(resource_path.filename().native());
}

}  // namespace quillora::document_index
