// Local keyword retrieval over the knowledge notes of a folder: every note is
// read, scored and, when it scores above 0, turned into a KnowledgeSource
// with a snippet around its first match. No index, no cache, no database.
//
// Keywords are matched against the path below the searched folder, so the
// folder's own location gives no note a hit; the records carry the full path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::ai::knowledge {

struct KnowledgeSource {
  std::string note_id;
  std::string title;
  std::string file_path;
  std::string snippet;
  std::optional<std::string> heading;
  std::uint64_t line = 1;
  std::vector<std::string> matched_terms;
  std::vector<std::string> links;
  double score = 0;
  std::string quality;
  std::string match_reason;
};

// The "score" member of a hit: the 64-bit value, null when not finite.
void serialize_score_field(Json& j, double score);
void to_json(Json& j, const KnowledgeSource& s);

struct SnippetInfo {
  std::string snippet;
  std::optional<std::string> heading;
  std::uint64_t line = 1;
};

SnippetInfo build_snippet(std::string_view content, std::string_view query, const std::vector<std::string>& terms,
                          std::size_t width);
// At most 6: the query as typed when the text holds it, then the terms found.
std::vector<std::string> find_matched_terms(std::string_view text, std::string_view query,
                                            const std::vector<std::string>& terms);

// The text after `dir` and one "/" when `path` starts with it, else `path`.
std::string path_below(std::string_view path, std::string_view dir);
// The scope rule: "\" as "/", lower-cased, a substring of the lower-cased path.
bool in_scope(std::string_view file_path, const std::optional<std::string>& scope);
// The first n reasons joined with "、".
std::string join(const std::vector<std::string>& items, std::string_view separator, std::size_t n = SIZE_MAX);

// The best `limit` notes, best first (equal scores in walk order). Notes
// outside a non-blank scope are left out before the cut.
std::vector<KnowledgeSource> search_knowledge(const std::filesystem::path& dir, std::string_view query,
                                              std::size_t limit,
                                              const std::optional<std::string>& scope = std::nullopt);

inline constexpr std::size_t kSearchHits = 24;
inline constexpr std::size_t kSearchResults = 12;

// The ai_knowledge_search operation after its checks: the 24 best notes of
// the scope, the first 12 returned.
std::vector<KnowledgeSource> knowledge_search(const std::filesystem::path& dir, std::string_view trimmed_query,
                                              const std::optional<std::string>& scope);

}  // namespace quillora::ai::knowledge
