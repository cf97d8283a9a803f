/*
 * Turns an outline tree into a mind-map document with positions, ids and edges, writes such a
 * document as text, and tests whether a text has the shape of one. The layout is a single
 * depth-first pass in which each finished node hands its row up to its parent.
 */
#include "mindmap/mindmap_document.h"

#include <chrono>
#include <optional>

#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

namespace quillora::mindmap {

namespace {

constexpr std::string_view kBrokenJson = "思维导图 JSON 已损坏: ";
constexpr std::string_view kUnsupported = "不是受支持的 Quillora 思维导图文件";

}  // namespace

OutlineNode::~OutlineNode() {
  // Nodes are taken apart through a heap list, since nested destructor calls would use one stack
  // level per outline level. Moving a node empties its `children`, so the shells left behind are
  // leaves as well.
  std::vector<OutlineNode> pending = std::move(children);
  while (!pending.empty()) {
    OutlineNode last = std::move(pending.back());
    pending.pop_back();
    for (auto& child : last.children) pending.push_back(std::move(child));
    last.children.clear();  // now a leaf: its destructor does not recurse
  }
}

Json build_mind_map_document(const std::string& title, const OutlineNode& root) {
  Json nodes = Json::array();
  Json edges = Json::array();
  double row_counter = 0;

  struct Frame {
    const OutlineNode* node;
    std::size_t depth;
    std::size_t next_child = 0;
    std::string id;
    // Rows of the first and the latest finished child; still empty when the node closes means it
    // is a leaf.
    std::optional<double> first_row;
    double last_row = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({&root, 0, 0, "node-" + uuid::new_v4(), std::nullopt, 0});
  std::string root_id = stack.back().id;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_child < top.node->children.size()) {
      const OutlineNode* child = &top.node->children[top.next_child++];
      // push_back may move the frames and leave `top` dangling, so the loop starts over at once.
      // `next_child` was advanced before that.
      stack.push_back({child, top.depth + 1, 0, "node-" + uuid::new_v4(), std::nullopt, 0});
      continue;
    }
    double row;
    if (top.first_row) {
      row = (*top.first_row + top.last_row) * 0.5;
    } else {
      row = row_counter;
      row_counter += 1;
    }
    nodes.push_back(Json{{"height", kNodeHeight},
                         {"id", top.id},
                         {"text", top.node->text},
                         {"type", "text"},
                         {"width", kNodeWidth},
                         {"x", static_cast<double>(top.depth) * kColumnWidth + kLeft},
                         {"y", row * kRowHeight + kTop}});
    // Saved before pop_back destroys the frame; the edge from the parent needs it.
    const std::string id = std::move(top.id);
    stack.pop_back();
    if (stack.empty()) break;
    Frame& parent = stack.back();
    if (!parent.first_row) parent.first_row = row;
    parent.last_row = row;
    // The root leaves the loop above, so n nodes get n - 1 edges.
    edges.push_back(Json{{"from", parent.id}, {"id", "edge-" + uuid::new_v4()}, {"to", id}, {"type", "hierarchy"}});
  }

  const std::string stamp = time::rfc3339_local(std::chrono::system_clock::now());
  return Json{{"boundaries", Json::array()},
              {"createdAt", stamp},
              {"edges", std::move(edges)},
              {"format", kFormat},
              {"id", "map-" + uuid::new_v4()},
              {"layout", "right"},
              {"nodes", std::move(nodes)},
              {"rootId", root_id},
              {"summaries", Json::array()},
              {"theme", "quillora"},
              {"title", title},
              {"updatedAt", stamp},
              {"version", 1}};
}

std::string mind_map_document_text(const Json& document) { return document.dump(2) + "\n"; }

// Looks at top-level fields alone; the entries of `nodes` and `edges` are not examined.
void check_mind_map_document(std::string_view text) {
  Json doc;
  try {
    doc = json::parse_strict(text);
  } catch (const std::exception& e) {
    throw Error(std::string(kBrokenJson) + e.what());
  }
  const auto ok = [&] {
    if (!doc.is_object()) return false;
    const auto format = doc.find("format");
    if (format == doc.end() || !format->is_string() || format->get<std::string>() != kFormat) return false;
    const auto version = doc.find("version");
    // An integer is required: 1.0 is refused although it equals 1.
    if (version == doc.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) return false;
    const auto root = doc.find("rootId");
    if (root == doc.end() || !root->is_string()) return false;
    const auto nodes = doc.find("nodes");
    const auto edges = doc.find("edges");
    return nodes != doc.end() && nodes->is_array() && edges != doc.end() && edges->is_array();
  };
  if (!ok()) throw Error(std::string(kUnsupported));
}

}  // namespace quillora::mindmap
