// Mind-map documents: the outline an import produces, the document the
// builder lays out from it, the stored text, and the check an imported
// ".nmap" file must pass.
//
// The builder lays nodes out depth first: leaves take rows 0, 1, 2 … in
// order, a parent the mean of its first and last child's rows; x = depth ×
// 260 + 80, y = row × 78 + 70. Nodes come in post-order (the root last) and
// the edge to a child follows the edges inside its subtree. Building, laying
// out and destroying an outline use explicit stacks, so an outline of any
// depth is safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::mindmap {

inline constexpr std::string_view kFormat = "quillora-mindmap";
inline constexpr double kColumnWidth = 260;
inline constexpr double kLeft = 80;
inline constexpr double kRowHeight = 78;
inline constexpr double kTop = 70;
inline constexpr int kNodeWidth = 190;
inline constexpr int kNodeHeight = 48;

struct OutlineNode {
  std::string text;
  std::vector<OutlineNode> children;

  OutlineNode() = default;
  explicit OutlineNode(std::string t) : text(std::move(t)) {}
  OutlineNode(OutlineNode&&) noexcept = default;
  OutlineNode& operator=(OutlineNode&&) noexcept = default;
  OutlineNode(const OutlineNode&) = delete;
  OutlineNode& operator=(const OutlineNode&) = delete;
  ~OutlineNode();  // iterative, however deep the subtree
};

Json build_mind_map_document(const std::string& title, const OutlineNode& root);

// Two-space indented JSON and one line feed; throws the writer's error.
std::string mind_map_document_text(const Json& document);

// Throws "思维导图 JSON 已损坏: …" or "不是受支持的 Quillora 思维导图文件".
void check_mind_map_document(std::string_view text);

}  // namespace quillora::mindmap
