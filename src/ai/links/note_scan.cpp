/*
 * Finds the library's notes, reads them and derives what link analysis compares. list_notes walks
 * the root and records sorted paths and titles without contents; visit_notes then reads the notes
 * one by one, and scan_notes collects them all. The text cleaners make excerpts from the contents,
 * while the title table and NoteFacts settle which notes can be link targets and which pairs are
 * linked already.
 */
#include "ai/links/note_scan.h"

#include <algorithm>

#include "access/path_policy.h"
#include "ai/links/link_targets.h"
#include "ai/links/note_ops.h"
#include "ai/links/options.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/path_text.h"
#include "core/text.h"
#include "library/own_names.h"
#include "library/portable_names.h"
#include "sync/local_operation.h"

namespace quillora::ai::links {

namespace fs = std::filesystem;

namespace {

// Decodes one code point at i (advancing i); an invalid byte is returned as
// U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the length and the first bits, and each following byte adds six. E4 BD A0
  // has length 3 and yields 4, then 0x13D, then U+4F60.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b < 0x80 ? b : text::kReplacementChar;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont >> 6) != 2) {
      ++i;
      return text::kReplacementChar;
    }
    c = (c << 6) | (cont & 0x3f);
  }
  i += len;
  return c;
}

// The first occurrence of a needle at or after a position, remembered so
// that searches from rising positions cost linear time in total.
class Finder {
 public:
  Finder(std::string_view hay, std::string_view needle) : hay_(hay), needle_(needle) {}
  std::size_t from(std::size_t pos) {
    // The old result still holds if the new position lies between the last search start and the
    // hit. After a search from 0 that found 10, position 5 reuses 10 and position 11 searches
    // again. "Not found" holds for every later position.
    if (searched_ && pos >= searched_from_ && (result_ == std::string_view::npos || result_ >= pos)) return result_;
    searched_ = true;
    searched_from_ = pos;
    result_ = hay_.find(needle_, pos);
    return result_;
  }

 private:
  std::string_view hay_;
  std::string_view needle_;
  bool searched_ = false;
  std::size_t searched_from_ = 0;
  std::size_t result_ = std::string_view::npos;
};

bool is_word_char(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }

// Leftmost-first removal of comments, fences, script/style elements and tags.
std::string strip_markup(std::string_view s, bool script_style) {
  // One Finder per closing mark serves the whole pass, so many unclosed openings do not each scan
  // to the end of the text.
  Finder comment_end(s, "-->"), backticks(s, "```"), tildes(s, "~~~"), gt(s, ">"), script_end(s, "</script>"),
      style_end(s, "</style>");
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  // Gives the length of the whole element at i, or 0 if it is not one or is never closed. For
  // "<style>a</style>" the closing tag starts at 8, so the length is 8 + 8 = 16.
  auto element = [&](std::string_view open, Finder& close, std::size_t close_len) -> std::size_t {
    if (s.compare(i, open.size(), open) != 0) return 0;
    const std::size_t after = i + open.size();
    if (after < s.size()) {
      std::size_t k = after;
      // The name must end here, so "<scripts>" is not taken for a script element.
      if (is_word_char(next_code_point(s, k))) return 0;
    }
    const std::size_t tag_end = gt.from(after);
    if (tag_end == std::string_view::npos) return 0;
    const std::size_t end = close.from(tag_end + 1);
    if (end == std::string_view::npos) return 0;
    return end + close_len - i;
  };
  while (i < s.size()) {
    const char c = s[i];
    std::size_t len = 0;
    if (c == '<') {
      if (s.compare(i, 4, "<!--") == 0) {
        const std::size_t end = comment_end.from(i + 4);
        if (end != std::string_view::npos) len = end + 3 - i;
      }
      if (!len && script_style) len = element("<script", script_end, 9);
      if (!len && script_style) len = element("<style", style_end, 8);
      // Also catches a comment or element that had no end: then only the part up to the next ">"
      // goes. With no ">" left, the "<" stays as text.
      if (!len) {
        const std::size_t end = gt.from(i + 1);
        if (end != std::string_view::npos) len = end + 1 - i;
      }
    } else if (c == '`' || c == '~') {
      // A fence counts anywhere in a line and runs to the next run of the same three characters.
      // An unclosed one stays as text.
      const std::string_view fence = c == '`' ? "```" : "~~~";
      if (s.compare(i, 3, fence) == 0) {
        const std::size_t end = (c == '`' ? backticks : tildes).from(i + 3);
        if (end != std::string_view::npos) len = end + 3 - i;
      }
    }
    if (len) {
      // A space takes the place of the removed part, so "a<br>b" becomes "a b" and not "ab".
      out += ' ';
      i += len;
    } else {
      // Copying single bytes keeps UTF-8 whole, because the ASCII marks tested above never occur
      // inside a longer sequence.
      out += c;
      ++i;
    }
  }
  return out;
}

// The ")" ends the address of a Markdown link, so the text after the link is kept.
bool address_stop(char32_t c) { return c == U')' || c == U'<' || c == U'>' || text::is_white_space(c); }

std::string strip_addresses(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Zero can stand for "no scheme here", since a match puts start at 5 or more.
    std::size_t start = 0;
    if (s[i] == 'h' && s.compare(i, 7, "http://") == 0) start = i + 7;
    else if (s[i] == 'h' && s.compare(i, 8, "https://") == 0) start = i + 8;
    else if (s[i] == 'd' && s.compare(i, 5, "data:") == 0) start = i + 5;
    if (start && start < s.size()) {
      std::size_t k = start, end = start;
      while (k < s.size()) {
        std::size_t next = k;
        if (address_stop(next_code_point(s, next))) break;
        k = next;
        end = k;
      }
      // A scheme with nothing behind it is kept: in "data: x" the space stops the scan at once.
      if (end > start) {
        out += ' ';
        i = end;
        continue;
      }
    }
    out += s[i];
    ++i;
  }
  return out;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  bool pending = false;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = next_code_point(s, i);
    if (text::is_white_space(c)) {
      // White space before the first character is dropped, and a space still pending at the end is
      // never written, so the result is trimmed on both sides.
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Markup goes first, taking addresses inside tags with it. White space comes last, because the
// other two passes leave spaces behind.
std::string clean_note_text(std::string_view text, bool script_style) {
  return collapse_white_space(strip_addresses(strip_markup(text, script_style)));
}

// Script and style elements lose only their tags here; the text between them stays in the excerpt.
std::string note_excerpt(std::string_view content) {
  return text::first_chars(clean_note_text(content, false), kExcerptChars);
}

// Compares whole components, so "/a/b" is a prefix of "/a/b/c" but not of "/a/bc". Nothing is
// resolved on disk; callers pass paths already in comparable form.
bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == prefix.end()) break;  // a trailing separator
    if (p == path.end() || p->native() != q->native()) return false;
  }
  return true;
}

// Expects a path relative to the root, and one bad component at any depth hides the note. An empty
// path counts as visible.
bool is_visible_note_path(const fs::path& rel) {
  for (const auto& part : rel) {
    const std::string name = path_text::path_to_text(part);
    if (name.starts_with('.') || own_names::classify(name) == own_names::Kind::assets) return false;
  }
  return true;
}

// The Markdown section writes titles unescaped between "[[" and "]]", so characters that could end
// or split the link, or read as markup, rule a title out.
bool is_linkable_title(std::string_view title) {
  if (text::trim_white_space(title).empty()) return false;
  return title.find_first_of("[]|#<>&\"\n\r") == std::string_view::npos;
}

// Counts by lower-cased title, so "Plan" and "plan" share one entry with the count 2.
TitleTable title_counts(const std::vector<ScannedNote>& notes) {
  TitleTable table;
  for (const auto& n : notes) ++table[text::to_lower_full(n.title)];
  return table;
}

// The count must be exactly 1, because a link by title could not tell two notes of the same name
// apart. lower_title must be the lower-cased form of title.
bool is_target_title(const TitleTable& table, const std::string& lower_title, std::string_view title) {
  const auto it = table.find(lower_title);
  return it != table.end() && it->second == 1 && is_linkable_title(title);
}

std::size_t count_unlinkable_notes(const std::vector<ScannedNote>& notes, const TitleTable& table) {
  std::size_t count = 0;
  for (const auto& n : notes)
    if (!is_target_title(table, text::to_lower_full(n.title), n.title)) ++count;
  return count;
}

// Parses the contents on each call. For many pairs, use the NoteFacts form below, which parses
// each note once.
bool already_linked(const ScannedNote& a, const ScannedNote& b) {
  return names_note(wiki_link_targets(a.content), text::to_lower_full(b.title), note_path_key(b.path)) ||
         names_note(wiki_link_targets(b.content), text::to_lower_full(a.title), note_path_key(a.path));
}

// The result keeps the order of the notes, so the same index serves both lists.
std::vector<NoteFacts> note_facts(const std::vector<ScannedNote>& notes, const TitleTable& table) {
  std::vector<NoteFacts> out;
  out.reserve(notes.size());
  for (const auto& n : notes) {
    NoteFacts f;
    f.lower_title = text::to_lower_full(n.title);
    f.path_key = note_path_key(n.path);
    f.link_targets = wiki_link_targets(n.content);
    f.target_ok = is_target_title(table, f.lower_title, n.title);
    out.push_back(std::move(f));
  }
  return out;
}

// A link in either direction is enough.
bool already_linked(const NoteFacts& a, const NoteFacts& b) {
  return names_note(a.link_targets, b.lower_title, b.path_key) || names_note(b.link_targets, a.lower_title, a.path_key);
}

bool is_note_in_scope(const ScannedNote& note, const fs::path& scope) { return is_note_in_scope(note.path, scope); }

// The scope must already be canonical, as only the note is resolved here. A note that cannot be
// resolved, for instance after deletion, is out of scope.
bool is_note_in_scope(std::string_view note_path, const fs::path& scope) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(note_path), ec);
  if (ec) return false;
  return path_starts_with(canonical, scope);
}

namespace {

std::string stem_text(std::string_view path) { return fs::path(path).stem().native(); }

}  // namespace

std::string_view NoteListing::path(std::size_t i) const { return at(notes_[i].path, notes_[i].path_size); }

// The path as met in the walk, used for opening the file and in error texts; path() gives the
// resolved one.
std::string_view NoteListing::walked(std::size_t i) const {
  const Entry& e = notes_[i];
  return e.own_walked ? at(e.walked, e.walked_size) : path(i);
}

std::string NoteListing::title(std::size_t i) const {
  const Entry& e = notes_[i];
  return e.own_title ? std::string(at(e.title, e.title_size)) : stem_text(path(i));
}

// The file is read at this moment, not when listed. An oversized note comes back with its path and
// title but empty content and excerpt.
ScannedNote NoteListing::read(std::size_t i, bool with_excerpt) const {
  ScannedNote note;
  note.path = path(i);
  note.title = title(i);
  if (!notes_[i].oversized) {
    const std::string_view from = walked(i);
    try {
      note.content = read_note_text(fs::path(from));
    } catch (const Error& err) {
      throw Error(std::string(kUnreadablePrefix) + std::string(from) + ": " + err.what());
    }
    if (with_excerpt) note.excerpt = note_excerpt(note.content);
  }
  return note;
}

NoteListing list_notes(const path_policy::PathPolicy& policy, const LinkOptions& options) {
  const fs::path root = policy.notes_root();
  NoteListing listing;
  std::string& text = listing.text_;
  const auto append = [&](std::string_view s) {
    const std::size_t offset = text.size();
    text.append(s);
    return offset;
  };
  std::size_t oversized = 0;
  std::error_code ec;
  // With no options set, the walk does not enter directories that are symbolic links.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) throw Error(std::string(kScanFailedPrefix) + error_text::io(ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const fs::path& path = entry.path();
    const std::string name = path.filename().native();
    std::error_code sec;
    // Looks at the entry itself, so a symbolic link is neither a directory nor a regular file and
    // is passed over below.
    const auto status = entry.symlink_status(sec);
    const bool is_dir = !sec && fs::is_directory(status);
    bool pass =
        text::is_valid_utf8(name) && !name.starts_with('.') && own_names::classify(name) != own_names::Kind::assets;
    if (pass && !options.excluded_paths.empty() && is_excluded_path(root, path_text::path_to_text(path), options))
      pass = false;
    if (!pass) {
      // Needed because the name test sees only the last component: without it, notes inside a
      // hidden or excluded directory would still be listed.
      if (is_dir) it.disable_recursion_pending();
      continue;
    }
    if (sec || !fs::is_regular_file(status)) continue;
    if (path.extension().native() != ".md") continue;

    // An exception here ends the whole listing, not just this entry.
    const fs::path resolved = sync::local_operation::require_markdown_note_path(policy, path);
    std::error_code size_ec;
    const auto size = fs::file_size(path, size_ec);
    if (size_ec) throw Error(error_text::io(size_ec));
    // A note of exactly kMaxNoteBytes is still read. Larger ones stay in the list and are counted
    // for the warning.
    if (size > kMaxNoteBytes) ++oversized;
    NoteListing::Entry e;
    const std::string resolved_text = path_text::path_to_text(resolved);
    // Entries hold offsets, not views, because text_ may move as it grows.
    e.path = append(resolved_text);
    e.path_size = static_cast<std::uint32_t>(resolved_text.size());
    // The walked path is stored only where it differs from the resolved one; walked() falls back
    // to path() otherwise.
    e.own_walked = path.native() != resolved_text;
    if (e.own_walked) {
      e.walked = append(path.native());
      e.walked_size = static_cast<std::uint32_t>(path.native().size());
    }
    e.oversized = size > kMaxNoteBytes;
    listing.notes_.push_back(e);
  }
  // A failed increment also makes the iterator equal to the end, so the loop can finish without
  // reaching its own check. Testing again turns a broken walk into an error instead of a short
  // list.
  if (ec) throw Error(std::string(kScanFailedPrefix) + error_text::io(ec));
  // Directory order is unspecified; sorting by resolved path makes the order repeatable.
  std::stable_sort(listing.notes_.begin(), listing.notes_.end(),
                   [&](const NoteListing::Entry& a, const NoteListing::Entry& b) {
                     return listing.at(a.path, a.path_size) < listing.at(b.path, b.path_size);
                   });
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const std::string title = note_repository::note_title_from_path(fs::path(listing.path(i)));
    NoteListing::Entry& e = listing.notes_[i];
    // Only a title that differs from the file stem is stored. The view from path(i) is used up
    // before append runs, which could leave it dangling.
    e.own_title = title != stem_text(listing.path(i));
    if (e.own_title) {
      e.title = append(title);
      e.title_size = static_cast<std::uint32_t>(title.size());
    }
  }
  if (oversized > 0) listing.warnings.push_back(std::to_string(oversized) + std::string(kOversizedSuffix));
  return listing;
}

// `listed`, if given, gets every path before the first file is read. Each note is then handed over
// by move, so only one content is held at a time unless `visit` keeps it.
std::vector<std::string> visit_notes(const path_policy::PathPolicy& policy, const LinkOptions& options,
                                     bool with_excerpt, const std::function<void(ScannedNote&&)>& visit,
                                     const std::function<void(std::string_view path)>& listed) {
  NoteListing listing = list_notes(policy, options);
  if (listed)
    for (std::size_t i = 0; i < listing.size(); ++i) listed(listing.path(i));
  for (std::size_t i = 0; i < listing.size(); ++i) visit(listing.read(i, with_excerpt));
  return std::move(listing.warnings);
}

// Keeps every note's content and excerpt in memory together, unlike visit_notes.
NoteScan scan_notes(const path_policy::PathPolicy& policy, const LinkOptions& options) {
  NoteScan scan;
  scan.warnings = visit_notes(policy, options, true, [&](ScannedNote&& n) { scan.notes.push_back(std::move(n)); });
  return scan;
}

}  // namespace quillora::ai::links
