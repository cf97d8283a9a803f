// The review exchange with the chat model: the request items, the two
// reviewer prompts, and the strict reader of the reply. Nothing the reviewer
// returns is trusted: ids must name an item of the request, evidence must
// occur verbatim in the text that was sent, lengths are bounded, and the
// accepted texts are kept as data (the section writer escapes them).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/chat_request.h"
#include "ai/links/note_scan.h"
#include "ai/links/suggestion.h"

namespace quillora::ai::links {

inline constexpr std::string_view kBadReply = "AI 返回的关联结果不是有效 JSON，请重试";
inline constexpr std::size_t kMinEvidenceChars = 4;
inline constexpr std::size_t kMaxEvidenceChars = 160;
inline constexpr std::size_t kMaxReasonChars = 200;

extern const std::string_view kPreviewPrompt;
extern const std::string_view kStepPrompt;

struct ReviewItem {
  std::uint64_t id = 0;
  std::string source_title;
  std::string source_text;
  std::string target_title;
  std::string target_text;
};

using ReviewPair = std::pair<std::size_t, std::size_t>;

// The compact JSON array of the items, non-ASCII kept as UTF-8.
std::string review_items_json(const std::vector<ReviewItem>& items);
std::vector<ai::ChatMessage> review_messages(std::string_view prompt, const std::vector<ReviewItem>& items);

// Throws Error(kBadReply) when the reply is not one Decisions value.
std::vector<LinkSuggestion> parse_review_reply(std::string_view reply, const std::vector<ReviewPair>& pairs,
                                               const std::vector<ScannedNote>& notes);

// The job step's relation rule.
std::string normalize_relation(std::string_view relation);

}  // namespace quillora::ai::links
