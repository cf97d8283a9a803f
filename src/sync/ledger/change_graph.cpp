/*
 * Finds heads by subtraction: each id is collected under its path, the graph is checked, and then
 * ids named as parents are erased. The string views used while counting point into the caller's
 * event set, which must stay unchanged during the call. Sorted containers give the result its
 * order.
 */
#include "sync/ledger/change_graph.h"

#include <set>
#include <unordered_map>

namespace quillora::sync::ledger {

Result<HeadMap> compute_change_heads(const EventSet& events) {
  std::map<std::string, std::set<std::string>> ids_per_path;
  for (const auto& [id, change] : events) {
    if (auto bad = validate_change(change)) return std::unexpected(*bad);
    for (const auto& p : change.parents) {
      const auto parent = events.find(p);
      if (parent == events.end()) return std::unexpected(std::string(kGraphIncomplete));
      if (parent->second.rel != change.rel || p == id) return std::unexpected(std::string(kGraphInvalid));
    }
    ids_per_path[change.rel].insert(id);
  }

  std::unordered_map<std::string_view, std::size_t> pending;
  std::unordered_map<std::string_view, std::vector<std::string_view>> children;
  std::vector<std::string_view> stack;
  for (const auto& [id, change] : events) {
    // A parent listed twice counts twice here and adds two child edges below, so the count still
    // reaches zero.
    pending[id] = change.parents.size();
    for (const auto& p : change.parents) children[p].push_back(id);
  }
  for (const auto& [id, change] : events)
    if (change.parents.empty()) stack.push_back(id);
  std::size_t visited = 0;
  while (!stack.empty()) {
    const std::string_view id = stack.back();
    stack.pop_back();
    ++visited;
    const auto it = children.find(id);
    if (it == children.end()) continue;
    for (const auto child : it->second)
      if (--pending[child] == 0) stack.push_back(child);
  }
  // Events on a cycle, or descended from one, keep a count above zero. With A and B naming each
  // other beside a root C, visited is 1 of 3.
  if (visited != events.size()) return std::unexpected(std::string(kGraphCycle));

  for (const auto& [id, change] : events)
    for (const auto& p : change.parents) ids_per_path[change.rel].erase(p);
  HeadMap heads;
  for (auto& [path, ids] : ids_per_path) heads.emplace(path, std::vector<std::string>(ids.begin(), ids.end()));
  return heads;
}

}  // namespace quillora::sync::ledger
