// PPTX: the slides of ppt/presentation.xml in their order, with speaker notes.
#include <string>
#include <vector>

#include "document_converter/office.h"
#include "document_converter/xml.h"

namespace quillora::document_converter {
namespace {

constexpr std::string_view kPresentationPart = "ppt/presentation.xml";

// The context the shape handlers pass around. Relationship ids are only unique within one part, so
// rels must belong to the very part whose shapes are being read. The two references must outlive
// the Slide.
struct Slide {
  const Package& package;
  Output& out;
  Relationships rels;
};

// A shape without a placeholder element yields an empty type and is treated as ordinary text.
bool is_title_placeholder(pugi::xml_node shape) {
  pugi::xml_node ph = child_named(child_named(child_named(shape, "nvSpPr"), "nvPr"), "ph");
  std::string_view type = attribute_named(ph, "type");
  return ph && (type == "title" || type == "ctrTitle");
}

std::string_view placeholder_type(pugi::xml_node shape) {
  return attribute_named(child_named(child_named(child_named(shape, "nvSpPr"), "nvPr"), "ph"), "type");
}

// Only runs and fields carry text here; other children, such as the paragraph properties, are
// passed over. A run becomes a link only when its click target is an external relationship, so a
// jump to another slide stays plain text.
void add_runs(const Slide& slide, pugi::xml_node p, Inline& line) {
  for (pugi::xml_node child : p.children()) {
    std::string_view name = local_name(child);
    if (name == "br") {
      line.text("\n");
      continue;
    }
    if (name != "r" && name != "fld") continue;
    std::string text = child_named(child, "t").text().get();
    // A run without properties or a link gives empty nodes down the chain, and the search is then
    // made with an empty id instead of failing.
    auto rel = slide.rels.find(prefixed_attribute(child_named(child_named(child, "rPr"), "hlinkClick"), "id"));
    if (rel != slide.rels.end() && rel->second.external)
      line.markup(link(text, rel->second.target));
    else
      line.text(text);
  }
}

bool has_bullet(pugi::xml_node p) {
  pugi::xml_node props = child_named(p, "pPr");
  return child_named(props, "buChar") || child_named(props, "buAutoNum");
}

// Each paragraph gets its own Inline, and its form depends on where it stands: title paragraphs
// become "###" headings below the slide's own "##", bulleted ones list lines, the rest blocks.
// Empty titles and bullets are dropped.
void add_text_body(const Slide& slide, pugi::xml_node body, bool title) {
  for (pugi::xml_node p : body.children()) {
    if (local_name(p) != "p") continue;
    Inline line;
    add_runs(slide, p, line);
    if (title) {
      if (std::string text = line.render_line(); !text.empty()) slide.out.markdown.block("### " + text);
    } else if (has_bullet(p)) {
      std::string text = line.render_line();
      // A missing level reads as 0, and the clamp to 0..8 keeps a negative number from turning
      // into a huge indent when cast to size_t. Level 2 indents by four spaces.
      int level =
          std::min(8, std::max(0, std::atoi(std::string(attribute_named(child_named(p, "pPr"), "lvl")).c_str())));
      if (!text.empty()) slide.out.markdown.line(std::string(static_cast<std::size_t>(level) * 2, ' ') + "- " + text);
    } else {
      slide.out.markdown.block(line.render());
    }
  }
}

void add_table(const Slide& slide, pugi::xml_node tbl) {
  slide.out.markdown.block(office_table(tbl, [&](pugi::xml_node tc, Inline& cell) {
    for (pugi::xml_node p : child_named(tc, "txBody").children()) {
      if (local_name(p) != "p") continue;
      add_runs(slide, p, cell);
      // All paragraphs of a cell share one Inline, so this newline keeps the end of one from
      // running into the start of the next.
      cell.text("\n");
    }
  }));
}

void add_picture(const Slide& slide, pugi::xml_node pic) {
  pugi::xml_node blip = descendant_named(child_named(pic, "blipFill"), "blip");
  auto rel = slide.rels.find(prefixed_attribute(blip, "embed"));
  // A linked picture has no bytes in the package and is skipped silently; an embedded one whose
  // entry is absent gets a warning below.
  if (rel == slide.rels.end() || rel->second.external) return;
  const std::string* bytes = find_entry(slide.package, rel->second.target);
  if (bytes == nullptr) {
    slide.out.warnings.add("图片缺失：" + rel->second.target);
    return;
  }
  std::optional<std::string> name = add_image(slide.out.assets, slide.out.warnings, rel->second.target, *bytes);
  pugi::xml_node props = child_named(child_named(pic, "nvPicPr"), "cNvPr");
  // The description is preferred as alternative text, with the shape's name used when it is empty.
  std::string_view alt =
      attribute_named(props, "descr").empty() ? attribute_named(props, "name") : attribute_named(props, "descr");
  if (name) slide.out.markdown.block(image(alt, *name));
}

// Walks the shapes in document order and calls itself for containers. The recursion is bounded
// because parse_part has already refused trees nested too deeply.
void add_shapes(const Slide& slide, pugi::xml_node tree) {
  for (pugi::xml_node shape : tree.children()) {
    std::string_view name = local_name(shape);
    if (name == "sp") {
      add_text_body(slide, child_named(shape, "txBody"), is_title_placeholder(shape));
    } else if (name == "graphicFrame") {
      if (pugi::xml_node tbl = descendant_named(shape, "tbl")) add_table(slide, tbl);
    } else if (name == "pic") {
      add_picture(slide, shape);
    } else if (name == "grpSp") {
      add_shapes(slide, shape);
    } else if (name == "AlternateContent") {
      // Only the Choice branch is read; its Fallback sibling holds a substitute for the same
      // content, which would otherwise appear twice.
      add_shapes(slide, child_named(shape, "Choice"));
    }
  }
}

// Uses the first internal notes relationship and then stops. Only the body placeholder is taken,
// so other shapes on the notes page, such as a slide number, stay out.
void add_notes(const Package& package, Output& out, const Relationships& slide_rels) {
  for (const auto& [id, rel] : slide_rels) {
    if (rel.external || !relationship_is(rel, "notesSlide")) continue;
    const std::string* bytes = find_entry(package, rel.target);
    if (bytes == nullptr) return;
    auto xml = parse_part(*bytes, rel.target);
    // The notes go to a scratch output first, so the notes line is written only once there is
    // known to be text to follow it.
    Output notes_out;
    Slide notes{package, notes_out, read_relationships(package, rel.target)};
    pugi::xml_node tree = child_named(child_named(child_named(*xml, "notes"), "cSld"), "spTree");
    for (pugi::xml_node shape : tree.children())
      if (local_name(shape) == "sp" && placeholder_type(shape) == "body")
        add_text_body(notes, child_named(shape, "txBody"), false);
    std::string text = notes_out.markdown.text;
    while (text.ends_with('\n')) text.pop_back();
    if (text.empty()) return;
    out.markdown.block(kNotesLine);
    out.markdown.block(text);
    return;
  }
}

}  // namespace

void convert_pptx(const Package& package, Output& out) {
  auto xml = parse_part(required_part(package, kPresentationPart), kPresentationPart);
  Relationships rels = read_relationships(package, kPresentationPart);
  unsigned number = 0;
  for (pugi::xml_node id : child_named(child_named(*xml, "presentation"), "sldIdLst").children()) {
    if (local_name(id) != "sldId") continue;
    // A slide entry such as id="256" r:id="rId2" has two ids, and only the prefixed one is a key
    // into the relationships.
    auto rel = rels.find(prefixed_attribute(id, "id"));
    if (rel == rels.end() || rel->second.external) continue;
    const std::string& bytes = required_part(package, rel->second.target);
    auto slide_xml = parse_part(bytes, rel->second.target);
    Slide slide{package, out, read_relationships(package, rel->second.target)};
    // The number rises only for slides that are written, so a skipped entry leaves no gap in the
    // headings.
    out.markdown.block("## 第 " + std::to_string(++number) + " 张幻灯片");
    add_shapes(slide, child_named(child_named(child_named(*slide_xml, "sld"), "cSld"), "spTree"));
    add_notes(package, out, slide.rels);
  }
}

}  // namespace quillora::document_converter
