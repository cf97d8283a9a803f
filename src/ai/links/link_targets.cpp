#include "ai/links/link_targets.h"

#include "core/text.h"
#include "db/queries.h"

namespace quillora::commands::ai_commands::links {

std::unordered_set<std::string> wiki_link_targets(std::string_view text) {
  std::unordered_set<std::string> out;
  for (const auto& inside : db::extract_wiki_links(text)) {
    const auto cut = inside.find_first_of("|#");
    const std::string_view target = std::string_view(inside).substr(0, cut);
    out.insert(text::to_lower_full(text::trim_white_space(target)));
  }
  return out;
}

}  // namespace quillora::commands::ai_commands::links
