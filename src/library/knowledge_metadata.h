// Knowledge metadata: summary, topic tags and headings derived locally from a
// note's text and merged into the note's metadata JSON object.
//
// update_knowledge_metadata runs on the caller's (locked) writer connection
// inside the caller's transaction, if any; it takes no lock. It leaves
// updated_at as it was. Other members of the object stay; the object is
// stored compactly with its members in ascending byte order at every level.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::db {
class Connection;
}

namespace quillora::library {

inline constexpr std::string_view kKnowledgeIndexVersion = "1.8";
inline constexpr std::string_view kKnowledgeIndexedAt = "local";
inline constexpr std::string_view kNoSummaryText = "这篇笔记暂时还没有足够内容生成摘要。";
inline constexpr std::string_view kUncategorisedTag = "未分类";
// A failed read of the stored metadata ends the update before anything is written.
inline constexpr std::string_view kReadFailed = "读取知识库元数据失败: ";

struct KnowledgeFacts {
  std::string summary;
  std::vector<std::string> auto_tags;
  std::vector<std::string> headings;
};

// Pure part: what the update stores for this note.
KnowledgeFacts knowledge_facts(std::string_view title, std::string_view file_path,
                               std::string_view content);

// The metadata object text the update stores over `stored` (the column as
// read_note_metadata returns it: none when the stored value is not text):
// its other members kept, the facts' members set.
std::string knowledge_metadata_text(const std::optional<std::string>& stored, const KnowledgeFacts& facts);

// Returns an error text on failure ("更新知识库元数据失败: " + SQLite text), else nullopt.
std::optional<std::string> update_knowledge_metadata(db::Connection& conn, std::string_view note_id,
                                                     std::string_view title,
                                                     std::string_view file_path,
                                                     std::string_view content);

}  // namespace quillora::library
