// Keyword relevance of the knowledge base: the terms of a query, the
// wiki-link targets of a note and the score of a note against a query.
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillora::ai::knowledge {

// Lower-cased terms of a text in byte order, without duplicates or empty
// entries: the whole trimmed text, its word runs of two characters or more,
// the pairs of neighbouring CJK ideographs and the expansions of the fixed
// topic rows it triggers.
std::vector<std::string> extract_terms(std::string_view text);

// At most 8 distinct, non-empty link targets in order of appearance
// (core/wiki_links.h).
std::vector<std::string> extract_wiki_links(std::string_view text);

struct NoteScore {
  double score = 0;
  std::vector<std::string> reasons;
};

// The note's relevance to the query and its terms, with the reason labels
// the page shows. The path is scored as passed.
NoteScore score_note(std::string_view title, std::string_view path, std::string_view content,
                     std::string_view query, const std::vector<std::string>& terms);

// A note's title, path and content as text::to_lower_full gives them.
struct LoweredNote {
  std::string title, path, content;
};
// score_note over texts lower-cased once by the caller: `content` as read
// (for its headings and length), `lowered_query` the lower-cased query.
NoteScore score_lowered(const LoweredNote& lowered, std::string_view content, std::string_view lowered_query,
                        const std::vector<std::string>& terms);

// Helpers shared by the knowledge modules.
bool is_cjk_ideograph(char32_t c);       // U+4E00 to U+9FFF
bool is_term_char(char32_t c);           // ASCII alnum, Alphabetic, Numeric or CJK
bool heading_line(std::string_view line);  // first non-White_Space character is "#"
// Lines split at "\n", one trailing "\r" removed from each, no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// Occurrences from left to right, not overlapping.
std::size_t count_occurrences(std::string_view text, std::string_view needle);

}  // namespace quillora::ai::knowledge
