// The wiki-link grammar every reader of note text shares: the database's
// backlinks, the index, the command line, the AI link analysis and the
// knowledge base. The preview's Markdown rule follows the same grammar.
//
// A link is "[[" inside "]]" on one line, the inside neither blank nor holding
// "[" or "]"; "![[" inside "]]" (an embed) is a link too. Inside a fenced code
// block or an inline code span nothing is a link, and a backslash escapes the
// punctuation after it. The inside reads as
//     target [ "#" heading | "#^" block ] [ "|" label ]
// cut first at the first "|" (a "\" just before it, as tables write it, is
// dropped), then at the first "#". Each part is trimmed of White_Space. The
// target names the note; heading, block and label are for display only. An
// empty target with a heading or block ("[[#^b1]]", "[[#Goals]]") refers to
// the note that holds it; an empty target without one ("[[|x]]") is no link.
//
// Pure; one pass over the text, safe on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::wiki_links {

struct WikiLink {
  std::string target;   // empty: the note holding the link
  std::string heading;  // after "#", unless it is a block reference
  std::string block;    // after "#^"
  std::string label;    // after "|"
  bool embed = false;   // written "![[…]]"
  std::size_t offset = 0;  // of the first "[" in the text
};

// Every link of the text in order of appearance; duplicates kept.
std::vector<WikiLink> parse(std::string_view text);
// parse, handing each link over as it is found.
void each_link(std::string_view text, const std::function<void(WikiLink&&)>& visit);
// The targets of parse, in order.
std::vector<std::string> targets(std::string_view text);
// The text holds at least one link.
bool has_links(std::string_view text);

// The link an inside (the text between the brackets) makes, as parse reads
// it; false when it is no link.
bool read_inside(std::string_view inside, WikiLink& out);
// The target of an inside alone; the inside itself (trimmed) when it holds
// neither "|" nor "#".
std::string target_of(std::string_view inside);

}  // namespace quillora::wiki_links
