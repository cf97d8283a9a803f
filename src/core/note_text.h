// What the index reads out of a note's text apart from the database: its
// word count, its CJK ideographs and the targets of its wiki links.
//
// Pure; safe on any thread. Text that is not UTF-8 is read as the code point
// walk of core/utf8_walk.h reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::note_text {

// Runs of characters that are not Unicode White_Space.
std::size_t word_count(std::string_view content);

// The targets of the text's wiki links in order of appearance, duplicates
// kept (core/wiki_links.h); an empty one refers to the note itself.
std::vector<std::string> extract_wiki_links(std::string_view content);

// The ranges the CJK character index holds: U+3400..4DBF, U+4E00..9FFF,
// U+F900..FAFF.
bool is_cjk_ideograph(char32_t c);
// Distinct ideographs of those ranges, each as UTF-8, ascending.
std::vector<std::string> cjk_characters(std::string_view text);

}  // namespace quillora::note_text
