/*
 * Walks note text one code point at a time to count words and to collect ideographs, and leaves
 * wiki links to their own parser. The walks have no step of their own: next_code_point moves the
 * index forward.
 */
#include "core/note_text.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"
#include "core/utf8_walk.h"
#include "core/wiki_links.h"

namespace quillora::note_text {

std::size_t word_count(std::string_view content) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < content.size();) {
    const char32_t c = text::next_code_point(content, i);
    if (text::is_white_space(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      // Counted at a word's first character, so a word that runs to the end of the text needs no
      // extra step.
      ++words;
    }
  }
  return words;
}

std::vector<std::string> extract_wiki_links(std::string_view content) { return wiki_links::targets(content); }

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

std::vector<std::string> cjk_characters(std::string_view text) {
  std::unordered_set<char32_t> seen;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = text::next_code_point(text, i);
    if (is_cjk_ideograph(c)) seen.insert(c);
  }
  std::vector<std::string> out;
  out.reserve(seen.size());
  for (char32_t c : seen) out.push_back(text::to_utf8(c));
  // The set has no order. Sorting UTF-8 by bytes gives code point order, so the result is the same
  // on every run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillora::note_text
