// The knowledge index summary of a notes library: how many active notes,
// their words, the latest update and how many carry an automatic summary
// and automatic tags. Reads only, on a connection its caller has locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillora::db {
class Connection;
}

namespace quillora::index {

inline constexpr std::string_view kKnowledgeStatusFailed = "读取知识库索引状态失败: ";

struct KnowledgeIndexStatus {
  std::uint32_t indexed_count = 0;
  std::uint32_t total_words = 0;
  std::optional<std::string> last_indexed_at;
  std::uint32_t auto_summary_count = 0;
  std::uint32_t auto_tag_count = 0;
  bool operator==(const KnowledgeIndexStatus&) const = default;
};
void to_json(OrderedJson& j, const KnowledgeIndexStatus& s);

// folder: a text prefix ("\" read as "/", one trailing "/"), compared byte
// for byte with each note's path; none counts every active note.
KnowledgeIndexStatus compute_knowledge_index_status(db::Connection& conn,
                                                    const std::optional<std::string>& folder);

}  // namespace quillora::index
