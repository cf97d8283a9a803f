/*
 * Ranks the notes of a folder against a query by reading and scoring them on the spot.
 * search_knowledge splits the query into terms and lists the files, then worker threads filter,
 * read and score them, and build a KnowledgeSource for those scoring above 0. The results are
 * gathered in walk order, sorted by score and cut to the limit. The internal helpers take text
 * that is already lower-cased, while find_matched_terms and build_snippet lower-case raw text
 * first and then call the same helpers.
 */
#include "ai/knowledge/knowledge_search.h"

#include <algorithm>
#include <cmath>

#include "ai/knowledge/knowledge_corpus.h"
#include "ai/knowledge/query_terms.h"
#include "core/parallel.h"
#include "core/text.h"

namespace quillora::ai::knowledge {
namespace {

// Both sizes are in code points. A match far enough into the note has 60 of the 220 before it,
// which leaves 160 for the match and what follows.
constexpr std::size_t kSearchWidth = 220;
constexpr std::size_t kSnippetLead = 60;
// An upper bound; small folders use fewer. 600 files ask for 600 / 256 + 1 = 3 threads, and from
// 768 files on the bound of 4 holds.
constexpr std::size_t kSearchThreads = 4;

// Byte offset of code point `index` (or the end).
std::size_t byte_offset_of(std::string_view s, std::size_t index) {
  // Each round passes one lead byte and the continuation bytes after it (10xxxxxx), so in valid
  // UTF-8 the offset falls on a character start. In "éa", index 1 gives offset 2.
  std::size_t i = 0, seen = 0;
  while (i < s.size() && seen < index) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++seen;
  }
  return i;
}

// Runs of white space become one space. A space is written only when a later character needs it,
// so both ends come out trimmed: "  a \n b " gives "a b".
std::string collapse_white_space(std::string_view window) {
  std::string out;
  bool pending = false;
  for (char32_t c : text::to_u32(window)) {
    if (text::is_white_space(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += text::to_utf8(c);
  }
  return out;
}

// Both bounds are inclusive: 75 is strong, 38 is good and 37.9 is weak.
std::string quality_of(double score) { return score >= 75 ? "strong" : score >= 38 ? "good" : "weak"; }

}  // namespace

void serialize_score_field(Json& j, double score) {
  // JSON has no number for infinity or NaN.
  j["score"] = std::isfinite(score) ? Json(score) : Json(nullptr);
}

void to_json(Json& j, const KnowledgeSource& s) {
  j = Json::object();
  j["note_id"] = s.note_id;
  j["title"] = s.title;
  j["file_path"] = s.file_path;
  j["snippet"] = s.snippet;
  // The key is written even without a heading, with null as its value.
  j["heading"] = s.heading ? Json(*s.heading) : Json(nullptr);
  j["line"] = s.line;
  j["matched_terms"] = s.matched_terms;
  j["links"] = s.links;
  serialize_score_field(j, s.score);
  j["quality"] = s.quality;
  j["match_reason"] = s.match_reason;
}

namespace {

// find_matched_terms over the text's lower-cased form.
std::vector<std::string> matched_in_lowered(std::string_view lt, std::string_view query, std::string_view lq,
                                            const std::vector<std::string>& terms) {
  // out holds the words to show and lowered their lower-cased forms, used to spot repeats. If the
  // query "Plan" is listed, a term "plan" is not added again.
  std::vector<std::string> out;
  std::vector<std::string> lowered;
  if (text::code_point_count(lq) >= 2 && lt.find(lq) != std::string::npos) {
    out.push_back(text::trim_white_space(query));
    lowered.push_back(text::to_lower_full(out.back()));
  }
  for (const auto& term : terms) {
    if (out.size() >= 6) break;
    // Terms are searched as they stand in lower-cased text, so a term with capitals does not
    // match. Single characters are left out as too common to show.
    if (text::code_point_count(term) < 2 || lt.find(term) == std::string::npos) continue;
    if (std::find(lowered.begin(), lowered.end(), term) != lowered.end()) continue;
    out.push_back(term);
    lowered.push_back(text::to_lower_full(term));
  }
  return out;
}

// build_snippet over the content's and the query's lower-cased forms.
SnippetInfo snippet_of(std::string_view content, std::string_view lc, std::string_view lq,
                       const std::vector<std::string>& terms, std::size_t width) {
  // The whole query is tried first, then the terms in their given order, so the first term that
  // occurs wins even if another stands earlier in the text. A blank query is skipped, because it
  // would match any equal stretch of white space.
  std::size_t pos = std::string::npos;
  if (!text::trim_white_space(lq).empty()) pos = lc.find(lq);
  if (pos == std::string::npos) {
    for (const auto& term : terms) {
      if ((pos = lc.find(term)) != std::string::npos) break;
    }
  }
  // A note may have matched by title or path alone; its snippet then starts at the top.
  if (pos == std::string::npos) pos = 0;
  // The offset was found in the lowered text but is used on the original, which can be shorter, so
  // it is capped before any indexing.
  pos = std::min(pos, content.size());
  // Lower-casing may change lengths: step back to a character start.
  while (pos > 0 && pos < content.size() && (static_cast<unsigned char>(content[pos]) & 0xC0) == 0x80) --pos;

  SnippetInfo info;
  const std::string_view before = content.substr(0, pos);
  info.line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t chars_before = text::code_point_count(before);
  // With 200 characters before the match the window starts at 140; with 30 it starts at 0, where a
  // plain subtraction would wrap around.
  const std::size_t start_char = chars_before > kSnippetLead ? chars_before - kSnippetLead : 0;
  const std::size_t from = byte_offset_of(content, start_char);
  // Near the end of the content byte_offset_of stops at the last byte, so the window just gets
  // shorter.
  const std::size_t to = from + byte_offset_of(content.substr(from), width);
  info.snippet = collapse_white_space(content.substr(from, to - from));
  // A window of nothing but white space collapses to an empty string; the start of the note is
  // shown instead.
  if (info.snippet.empty()) info.snippet = text::first_chars(content, width);

  std::uint64_t line_no = 0;
  std::size_t start = 0;
  while (line_no < info.line && start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    ++line_no;
    const std::string_view line = content.substr(start, end - start);
    if (heading_line(line)) {
      const std::string trimmed = text::trim_white_space(line);
      // Drops the leading "#" marks, so "## Plan" becomes "Plan". A line of marks alone leaves
      // nothing, and the earlier heading is kept.
      const std::string rest = text::trim_white_space(std::string_view(trimmed).substr(trimmed.find_first_not_of('#') == std::string::npos ? trimmed.size() : trimmed.find_first_not_of('#')));
      if (!rest.empty()) info.heading = rest;
    }
    if (end == content.size()) break;
    start = end + 1;
  }
  return info;
}

}  // namespace

std::vector<std::string> find_matched_terms(std::string_view text_in, std::string_view query,
                                            const std::vector<std::string>& terms) {
  return matched_in_lowered(text::to_lower_full(text_in), query, text::to_lower_full(query), terms);
}

SnippetInfo build_snippet(std::string_view content, std::string_view query, const std::vector<std::string>& terms,
                          std::size_t width) {
  return snippet_of(content, text::to_lower_full(content), text::to_lower_full(query), terms, width);
}

std::string path_below(std::string_view path, std::string_view dir) {
  if (!dir.empty() && path.starts_with(dir)) {
    std::string_view rest = path.substr(dir.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    return std::string(rest);
  }
  return std::string(path);
}

bool in_scope(std::string_view file_path, const std::optional<std::string>& scope) {
  // A blank scope counts as no scope and admits every path.
  if (!scope || text::trim_white_space(*scope).empty()) return true;
  std::string s = *scope;
  std::replace(s.begin(), s.end(), '\\', '/');
  return text::to_lower_full(file_path).find(text::to_lower_full(s)) != std::string::npos;
}

std::string join(const std::vector<std::string>& items, std::string_view separator, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < n; ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::vector<KnowledgeSource> search_knowledge(const std::filesystem::path& dir, std::string_view query,
                                              std::size_t limit, const std::optional<std::string>& scope) {
  const std::vector<std::string> terms = extract_terms(query);
  const std::string lowered_query = text::to_lower_full(query);
  // Only the walk is done in order; the rule, the scope and the scoring of
  // each file are done on a few threads, each result kept at its walk position.
  std::vector<std::filesystem::path> files;
  each_regular_file(dir, [&](std::filesystem::path&& path) { files.push_back(std::move(path)); });
  // Sized before the threads start, so the vector does not move while they run. Each call writes
  // only its own element, which is why no lock is needed.
  std::vector<std::optional<KnowledgeSource>> found(files.size());
  // The first failure in walk order is the one a walk in order would meet.
  parallel::for_each_index(files.size(), std::min<std::size_t>(kSearchThreads, files.size() / 256 + 1),
                           [&](std::size_t i) {
    const auto note = passing_note_file(dir, files[i], NoteRule::knowledge);
    // The scope is tested on the full path and before the file is read, so notes outside it cost
    // no read.
    if (!note || !in_scope(note->path_text, scope)) return;
    const NoteFile& f = *note;
    const std::string content = read_note_text(f.path);
    const std::string title = note_title(f.path);
    // When the root is itself the file there is no relative path, so the file name stands in and
    // keywords can still match it.
    const std::string below =
        f.relative_text.empty() ? text::lossy_utf8(f.path.filename().string()) : f.relative_text;
    // Each text is lower-cased once for the score, the snippet and the
    // matched terms.
    LoweredNote lowered{text::to_lower_full(title), text::to_lower_full(below), text::to_lower_full(content)};
    NoteScore score = score_lowered(lowered, content, lowered_query, terms);
    // Written as a negated comparison so that NaN is rejected too, which "<= 0" would let through.
    if (!(score.score > 0)) return;
    SnippetInfo snip = snippet_of(content, lowered.content, lowered_query, terms, kSearchWidth);
    KnowledgeSource s;
    s.note_id = f.path_text;
    s.title = title;
    s.file_path = f.path_text;
    s.snippet = std::move(snip.snippet);
    s.heading = std::move(snip.heading);
    s.line = snip.line;
    // Lower-casing keeps each "\n" and reads no context across one, so
    // the three lowered texts joined are the lowered join.
    s.matched_terms = matched_in_lowered(lowered.title + "\n" + lowered.path + "\n" + lowered.content, query,
                                         lowered_query, terms);
    s.links = extract_wiki_links(content);
    s.score = score.score;
    s.quality = quality_of(score.score);
    s.match_reason = join(score.reasons, "、", 4);
    found[i] = std::move(s);
  });
  std::vector<KnowledgeSource> hits;
  for (auto& h : found)
    if (h) hits.push_back(std::move(*h));
  // hits is still in walk order here, and the stable sort keeps that order among equal scores. NaN
  // was dropped above, so the comparison is a valid ordering.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

std::vector<KnowledgeSource> knowledge_search(const std::filesystem::path& dir, std::string_view trimmed_query,
                                              const std::optional<std::string>& scope) {
  auto hits = search_knowledge(dir, trimmed_query, kSearchHits, scope);
  if (hits.size() > kSearchResults) hits.resize(kSearchResults);
  return hits;
}

}  // namespace quillora::ai::knowledge
