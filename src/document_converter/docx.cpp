// DOCX: word/document.xml with its styles, numbering and relationships.
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "document_converter/office.h"
#include "document_converter/xml.h"

namespace quillora::document_converter {
namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";
constexpr int kMaxHeadingLevel = 6;

// The footnotes or the endnotes of the document, by id, with the
// relationships their links and pictures resolve against.
struct Notes {
  std::unique_ptr<pugi::xml_document> xml;
  Relationships rels;
  std::map<std::string, pugi::xml_node, std::less<>> by_id;
};

struct Cited {
  const Notes* notes;
  pugi::xml_node note;
};

struct Docx {
  const Package& package;
  Output& out;
  Relationships rels;
  std::map<std::string, int, std::less<>> heading_level_by_style;
  // numId -> ilvl -> numFmt ("bullet", "decimal", ...)
  std::map<std::string, std::map<int, std::string>, std::less<>> list_formats;
  std::map<std::pair<std::string, int>, int> list_counters;
  Notes footnotes{};
  Notes endnotes{};
  // Notes in the order the text first cites them; note n is cited as "[n]".
  std::vector<Cited> cited{};
  std::map<std::pair<const Notes*, std::string>, std::size_t> number_of{};
  std::set<std::string, std::less<>> defined_styles{};
};

int to_int(std::string_view s, int fallback) {
  int value = 0;
  if (s.empty() || s.size() > 4) return fallback;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
  }
  return value;
}

int heading_level_from_style_name(std::string_view name) {
  std::string lower = text::ascii_lower(name);
  if (lower == "title") return 1;
  if (lower.starts_with("heading ")) return to_int(std::string_view(lower).substr(8), 0);
  return 0;
}

// The heading level a built-in style id names ("Heading1" … "Heading9",
// "Title"), for a paragraph whose style the package does not define.
int heading_level_from_style_id(std::string_view id) {
  const std::string lower = text::ascii_lower(id);
  if (lower == "title") return 1;
  if (lower.size() == 8 && lower.starts_with("heading") && lower[7] >= '1' && lower[7] <= '9') return lower[7] - '0';
  return 0;
}

void read_styles(Docx& doc) {
  const std::string* bytes = find_entry(doc.package, "word/styles.xml");
  if (bytes == nullptr) return;
  auto xml = parse_part(*bytes, "word/styles.xml");
  std::map<std::string, int, std::less<>> own;
  std::map<std::string, std::string, std::less<>> based_on;
  for (pugi::xml_node style : child_named(*xml, "styles").children()) {
    if (local_name(style) != "style") continue;
    const std::string id(attribute_named(style, "styleId"));
    doc.defined_styles.insert(id);
    int level = heading_level_from_style_name(attribute_named(child_named(style, "name"), "val"));
    if (pugi::xml_node outline = child_named(child_named(style, "pPr"), "outlineLvl"); level == 0 && outline)
      level = to_int(attribute_named(outline, "val"), 8) + 1;
    own[id] = level;
    if (pugi::xml_node base = child_named(style, "basedOn")) based_on[id] = std::string(attribute_named(base, "val"));
  }
  // A style without a level of its own takes its base's (a bounded chain).
  for (const auto& [id, level] : own) {
    int found = level;
    std::string_view at = id;
    for (int step = 0; found == 0 && step < 16; ++step) {
      const auto base = based_on.find(at);
      if (base == based_on.end()) break;
      at = base->second;
      if (const auto it = own.find(at); it != own.end()) found = it->second;
    }
    if (found >= 1 && found <= 9) doc.heading_level_by_style[id] = found;
  }
}

void read_numbering(Docx& doc) {
  const std::string* bytes = find_entry(doc.package, "word/numbering.xml");
  if (bytes == nullptr) return;
  auto xml = parse_part(*bytes, "word/numbering.xml");
  pugi::xml_node root = child_named(*xml, "numbering");
  std::map<std::string, std::map<int, std::string>, std::less<>> abstract_formats;
  for (pugi::xml_node node : root.children()) {
    if (local_name(node) != "abstractNum") continue;
    auto& levels = abstract_formats[std::string(attribute_named(node, "abstractNumId"))];
    for (pugi::xml_node lvl : node.children())
      if (local_name(lvl) == "lvl")
        levels[to_int(attribute_named(lvl, "ilvl"), 0)] = attribute_named(child_named(lvl, "numFmt"), "val");
  }
  for (pugi::xml_node node : root.children()) {
    if (local_name(node) != "num") continue;
    auto abstract = abstract_formats.find(attribute_named(child_named(node, "abstractNumId"), "val"));
    if (abstract != abstract_formats.end())
      doc.list_formats[std::string(attribute_named(node, "numId"))] = abstract->second;
  }
}

// The footnotes or endnotes part the document's relationships name; the
// separators Word keeps there are no notes.
Notes read_notes(const Docx& doc, std::string_view kind, std::string_view element) {
  Notes notes;
  auto rel = std::find_if(doc.rels.begin(), doc.rels.end(),
                          [&](const auto& r) { return !r.second.external && relationship_is(r.second, kind); });
  if (rel == doc.rels.end()) return notes;
  const std::string& part = rel->second.target;
  const Package& package = doc.package;
  const std::string* bytes = find_entry(package, part);
  if (bytes == nullptr) return notes;
  notes.xml = parse_part(*bytes, part);
  notes.rels = read_relationships(package, part);
  for (pugi::xml_node note : child_named(*notes.xml, kind).children()) {
    if (local_name(note) != element) continue;
    std::string_view type = attribute_named(note, "type");
    if (!type.empty() && type != "normal") continue;
    notes.by_id.emplace(std::string(attribute_named(note, "id")), note);
  }
  return notes;
}

// A footnote or endnote reference: the note's number in brackets; the note
// itself follows the document (add_notes).
void cite(Docx& doc, const Notes& notes, pugi::xml_node reference, Inline& line) {
  auto it = notes.by_id.find(attribute_named(reference, "id"));
  if (it == notes.by_id.end()) return;
  auto [number, added] = doc.number_of.try_emplace({&notes, it->first}, doc.cited.size() + 1);
  if (added) doc.cited.push_back({&notes, it->second});
  line.text("[" + std::to_string(number->second) + "]");
}

std::string image_for(Docx& doc, std::string_view rel_id, std::string_view alt) {
  auto rel = doc.rels.find(rel_id);
  if (rel == doc.rels.end() || rel->second.external) return {};
  const std::string* bytes = find_entry(doc.package, rel->second.target);
  if (bytes == nullptr) {
    doc.out.warnings.add("图片缺失：" + rel->second.target);
    return {};
  }
  std::optional<std::string> name = add_image(doc.out.assets, doc.out.warnings, rel->second.target, *bytes);
  return name ? image(alt, *name) : std::string();
}

void add_runs(Docx& doc, pugi::xml_node node, Inline& line);
void add_text_box(Docx& doc, pugi::xml_node box, Inline& line);
void collect_paragraphs(pugi::xml_node node, std::vector<pugi::xml_node>& found);

// Pictures and text boxes inside a drawing or a legacy picture, with the drawing's description as alt text.
void add_pictures(Docx& doc, pugi::xml_node node, std::string_view alt, Inline& line) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = local_name(child);
    std::string_view here_alt = alt;
    if (name == "docPr") continue;
    if (name == "inline" || name == "anchor") {
      pugi::xml_node pr = child_named(child, "docPr");
      here_alt = attribute_named(pr, "descr").empty() ? attribute_named(pr, "name") : attribute_named(pr, "descr");
    }
    if (name == "blip") {
      if (std::string md = image_for(doc, prefixed_attribute(child, "embed"), alt); !md.empty()) line.markup(md);
    } else if (name == "imagedata") {
      if (std::string md = image_for(doc, prefixed_attribute(child, "id"), alt); !md.empty()) line.markup(md);
    } else if (name == "txbxContent") {
      add_text_box(doc, child, line);
    } else if (name == "Fallback") {
      continue;  // the same picture again, for older readers
    } else {
      add_pictures(doc, child, here_alt, line);
    }
  }
}

void add_hyperlink(Docx& doc, pugi::xml_node node, Inline& line) {
  Inline label;
  add_runs(doc, node, label);
  auto rel = doc.rels.find(prefixed_attribute(node, "id"));
  bool external = rel != doc.rels.end() && rel->second.external;
  bool has_markup = std::any_of(label.segments.begin(), label.segments.end(), [](auto& seg) { return seg.markup; });
  if (!external || has_markup) {  // an anchor inside the document, or a linked picture: keep the content
    for (auto& seg : label.segments) seg.markup ? line.markup(seg.value) : line.text(seg.value);
    return;
  }
  std::string text;
  for (auto& seg : label.segments) text += seg.value;
  line.markup(link(text, rel->second.target));
}

// A text box's paragraphs join the paragraph that anchors it, one per line.
void add_text_box(Docx& doc, pugi::xml_node box, Inline& line) {
  std::vector<pugi::xml_node> paragraphs;
  collect_paragraphs(box, paragraphs);
  for (pugi::xml_node p : paragraphs) {
    line.text("\n");
    add_runs(doc, p, line);
  }
  line.text("\n");
}

// Text, breaks, links and pictures of a paragraph, in order.
void add_runs(Docx& doc, pugi::xml_node node, Inline& line) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = local_name(child);
    if (name == "t") {
      line.text(child.text().get());
    } else if (name == "tab") {
      line.text("\t");
    } else if (name == "br" || name == "cr") {
      line.text("\n");
    } else if (name == "hyperlink") {
      add_hyperlink(doc, child, line);
    } else if (name == "drawing" || name == "pict") {
      add_pictures(doc, child, {}, line);
    } else if (name == "txbxContent") {
      add_text_box(doc, child, line);
    } else if (name == "footnoteReference") {
      cite(doc, doc.footnotes, child, line);
    } else if (name == "endnoteReference") {
      cite(doc, doc.endnotes, child, line);
    } else if (name == "del" || name == "pPr" || name == "rPr" || name == "instrText" || name == "Fallback") {
      continue;  // deleted text, properties, field codes, duplicate fallbacks
    } else {
      add_runs(doc, child, line);  // r, ins, smartTag, fldSimple, sdt, AlternateContent ...
    }
  }
}

void add_paragraph(Docx& doc, pugi::xml_node p) {
  Inline line;
  add_runs(doc, p, line);
  pugi::xml_node props = child_named(p, "pPr");
  int level = 0;
  const std::string_view style = attribute_named(child_named(props, "pStyle"), "val");
  if (auto it = doc.heading_level_by_style.find(style); it != doc.heading_level_by_style.end())
    level = it->second;
  else if (!doc.defined_styles.contains(style))
    level = heading_level_from_style_id(style);
  if (pugi::xml_node outline = child_named(props, "outlineLvl")) level = to_int(attribute_named(outline, "val"), 8) + 1;

  pugi::xml_node num = child_named(props, "numPr");
  std::string num_id(attribute_named(child_named(num, "numId"), "val"));
  if (level >= 1 && level <= 9) {
    std::string text = line.render_line();
    if (!text.empty())
      doc.out.markdown.block(std::string(static_cast<std::size_t>(std::min(level, kMaxHeadingLevel)), '#') + " " +
                             text);
    return;
  }
  if (num && !num_id.empty() && num_id != "0") {
    std::string text = line.render_line();
    if (text.empty()) return;
    int ilvl = to_int(attribute_named(child_named(num, "ilvl"), "val"), 0);
    std::string format = "bullet";
    if (auto fmt = doc.list_formats.find(num_id); fmt != doc.list_formats.end() && fmt->second.contains(ilvl))
      format = fmt->second.at(ilvl);
    // A new item at one level restarts the deeper levels.
    for (auto it = doc.list_counters.begin(); it != doc.list_counters.end();)
      it = it->first.first == num_id && it->first.second > ilvl ? doc.list_counters.erase(it) : std::next(it);
    std::string marker = format == "bullet" || format == "none"
                             ? std::string("-")
                             : std::to_string(++doc.list_counters[{num_id, ilvl}]) + ".";
    std::string indent(static_cast<std::size_t>(std::min(ilvl, 8)) * 2, ' ');
    doc.out.markdown.line(indent + marker + " " + text);
    return;
  }
  std::string text = line.render();
  doc.out.markdown.block(text);
}

void collect_paragraphs(pugi::xml_node node, std::vector<pugi::xml_node>& found) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (local_name(child) == "p")
      found.push_back(child);
    else
      collect_paragraphs(child, found);
  }
}

void add_table(Docx& doc, pugi::xml_node tbl) {
  doc.out.markdown.block(office_table(tbl, [&](pugi::xml_node tc, Inline& cell) {
    std::vector<pugi::xml_node> paragraphs;
    collect_paragraphs(tc, paragraphs);
    for (pugi::xml_node p : paragraphs) {
      add_runs(doc, p, cell);
      cell.text("\n");
    }
  }));
}

void add_blocks(Docx& doc, pugi::xml_node parent) {
  for (pugi::xml_node child : parent.children()) {
    std::string_view name = local_name(child);
    if (name == "p")
      add_paragraph(doc, child);
    else if (name == "tbl")
      add_table(doc, child);
    else if (name == "sdt")
      add_blocks(doc, child_named(child, "sdtContent"));
    else if (name == "customXml" || name == "ins")
      add_blocks(doc, child);
  }
}

// Each cited note as a paragraph "[n] text" after the document, in citation
// order; a note that cites another adds it to the end.
void add_notes(Docx& doc) {
  Relationships document_rels = std::move(doc.rels);
  for (std::size_t i = 0; i < doc.cited.size(); ++i) {
    const Cited cited = doc.cited[i];
    doc.rels = cited.notes->rels;
    std::vector<pugi::xml_node> paragraphs;
    collect_paragraphs(cited.note, paragraphs);
    Inline line;
    for (std::size_t p = 0; p < paragraphs.size(); ++p) {
      if (p > 0) line.text("\n");
      add_runs(doc, paragraphs[p], line);
    }
    doc.out.markdown.block("\\[" + std::to_string(i + 1) + "\\] " + line.render());
  }
  doc.rels = std::move(document_rels);
}

}  // namespace

void convert_docx(const Package& package, Output& out) {
  auto xml = parse_part(required_part(package, kDocumentPart), kDocumentPart);
  Docx doc{package, out, read_relationships(package, kDocumentPart), {}, {}, {}};
  doc.footnotes = read_notes(doc, "footnotes", "footnote");
  doc.endnotes = read_notes(doc, "endnotes", "endnote");
  read_styles(doc);
  read_numbering(doc);
  add_blocks(doc, child_named(child_named(*xml, "document"), "body"));
  add_notes(doc);
}

}  // namespace quillora::document_converter
