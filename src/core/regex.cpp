/*
 * Wraps PCRE2 so that compiled patterns, limits and match buffers are freed by their owners and
 * errors become exceptions. The constructor compiles once into a shared, constant Code; searches
 * go through match_at, which copies PCRE2's offsets into a Match. find_all repeats that search
 * across the subject, and the replace functions build their output from the matches and the gaps
 * between them. A Match views the subject without owning it, so the subject must outlive it.
 */
#include "core/regex.h"

#include <pcre2.h>

#include <fmt/core.h>

#include "core/error.h"

namespace quillora::regex {
namespace {

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct ContextFree {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct DataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

std::string pcre_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  // Negative when PCRE2 has no text for the code or the buffer is too small.
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Byte length of the code point starting at s[i] (1 for a stray byte).
std::size_t code_point_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: below 0xC0 one byte, then two, three or four.
  std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = 1;
  for (std::size_t k = 1; k < n; ++k) {
    // A broken sequence counts as one byte: E2 28 A1 claims three, but 28 is no continuation byte.
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

struct Regex::Code {
  std::unique_ptr<pcre2_code, CodeFree> code;
  std::unique_ptr<pcre2_match_context, ContextFree> context;
  // Set when JIT compilation succeeded; match_at picks the engine by it.
  bool jit = false;
};

std::string_view Match::group(std::size_t index) const {
  if (!matched(index)) return {};
  return subject.substr(groups[index]->start, groups[index]->end - groups[index]->start);
}

Regex::Regex(std::string_view pattern, const Options& options) {
  // PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched around its bad bytes
  // instead of failing as a whole.
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  if (options.multi_line) flags |= PCRE2_MULTILINE;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  if (options.extended) flags |= PCRE2_EXTENDED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 flags, &error, &offset, nullptr));
  if (!code->code) {
    throw Error(fmt::format("regex parse error: {} at offset {}", pcre_message(error), offset));
  }
  // A failure here is not an error: matching falls back to the interpreter.
  code->jit = pcre2_jit_compile(code->code.get(), PCRE2_JIT_COMPLETE) == 0;
  code->context.reset(pcre2_match_context_create(nullptr));
  if (!code->context) throw Error("regex match context unavailable");
  pcre2_set_match_limit(code->context.get(), kMatchLimit);
  // The depth limit binds the interpreter; JIT code obeys the match limit alone.
  pcre2_set_depth_limit(code->context.get(), kDepthLimit);
  code_ = std::move(code);
}

std::size_t Regex::capture_count() const {
  std::uint32_t n = 0;
  pcre2_pattern_info(code_->code.get(), PCRE2_INFO_CAPTURECOUNT, &n);
  return n;
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  // PCRE2 wants a name that ends in a null byte, which a view does not promise.
  const std::string n(name);
  const int index =
      pcre2_substring_number_from_name(code_->code.get(), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

namespace {

// One match attempt; nullopt when nothing matches.
std::optional<Match> match_at(const pcre2_code* code, pcre2_match_context* context, bool jit,
                              std::string_view subject, std::size_t from, std::uint32_t flags) {
  // Match data is written during a match, so each attempt makes its own and threads can share one
  // Regex.
  std::unique_ptr<pcre2_match_data, DataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) throw Error("regex match data unavailable");
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // The JIT entry point does not support PCRE2_ANCHORED, so the flagged retry from find_all goes
  // through pcre2_match.
  const int rc = jit && flags == 0
                     ? pcre2_jit_match(code, s, subject.size(), from, flags, data.get(), context)
                     : pcre2_match(code, s, subject.size(), from, flags, data.get(), context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) {
    throw Error("regex match limit exceeded");
  }
  if (rc < 0) throw Error("regex match failed: " + pcre_message(rc));
  // One pair for the whole match and one for each group in the pattern, so groups has the same
  // size whichever groups took part.
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  Match m{subject, {}};
  m.groups.reserve(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    // For "(a)|(b)" on "b", group 1 is unset and group 2 spans 0 to 1.
    if (ov[2 * i] == PCRE2_UNSET) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(Span{ov[2 * i], ov[2 * i + 1]});
    }
  }
  return m;
}

}  // namespace

std::optional<Match> Regex::find(std::string_view subject, std::size_t from) const {
  // from may equal the size, since an empty match can sit at the very end.
  if (from > subject.size()) return std::nullopt;
  // The whole subject is passed with an offset, not a shortened view, so look-behind, ^ and \b
  // still see the text before from.
  return match_at(code_->code.get(), code_->context.get(), code_->jit, subject, from, 0);
}

bool Regex::is_match(std::string_view subject) const { return find(subject).has_value(); }

// For "a*" on "baac" the spans are 0-0, 1-3, 3-3 and 4-4. After an empty match the same place is
// tried again for a non-empty one; if there is none, the search moves one code point on, which is
// what keeps the loop from standing still.
std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t from = 0;
  bool after_empty = false;
  while (from <= subject.size()) {
    std::optional<Match> m;
    if (after_empty) {
      // A non-empty match at the same place comes first; else step one code point.
      m = match_at(code_->code.get(), code_->context.get(), code_->jit, subject, from,
                   PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!m) {
        if (from >= subject.size()) break;
        // Steps over a whole code point so that the next search does not start inside a character.
        from += code_point_length(subject, from);
        after_empty = false;
        continue;
      }
    } else {
      m = find(subject, from);
      if (!m) break;
    }
    after_empty = m->start() == m->end();
    from = m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

namespace {

// Appends the replacement to out with its group references filled in. A "$" that starts no valid
// reference is kept as plain text.
void expand(const Regex& re, const Match& m, std::string_view replacement, std::string& out) {
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    const char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      out.push_back(c);
      continue;
    }
    std::string_view name;
    std::size_t next = i + 1;
    if (replacement[next] == '$') {
      out.push_back('$');
      i = next;
      continue;
    }
    if (replacement[next] == '{') {
      const std::size_t close = replacement.find('}', next + 1);
      // With no closing brace, the "$" is copied and the rest follows as ordinary characters.
      if (close == std::string_view::npos) {
        out.push_back(c);
        continue;
      }
      name = replacement.substr(next + 1, close - next - 1);
      next = close + 1;
    } else {
      // The longest run of name characters is taken: "$1a" asks for a group called "1a", while
      // "${1}a" is group 1 followed by "a".
      std::size_t k = next;
      while (k < replacement.size() && is_name_char(replacement[k])) ++k;
      if (k == next) {
        out.push_back(c);
        continue;
      }
      name = replacement.substr(next, k - next);
      next = k;
    }
    std::optional<std::size_t> index;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
      // Reading at most nine digits keeps the number within range for stoul; an index past the
      // last group gives empty text.
      index = static_cast<std::size_t>(std::stoul(std::string(name.substr(0, 9))));
    } else {
      index = re.group_index(name);
    }
    if (index) out += m.group(*index);
    // One short of the next character, because the loop adds one.
    i = next - 1;
  }
}

}  // namespace

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const Match&)>& replacer) const {
  // All matches are found before the first replacement, so inserted text is never searched. With
  // "a*" and "-", "baac" becomes "-b--c-".
  std::string out;
  std::size_t last = 0;
  for (const Match& m : find_all(subject)) {
    out.append(subject.substr(last, m.start() - last));
    out += replacer(m);
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [&](const Match& m) {
    std::string piece;
    expand(*this, m, replacement, piece);
    return piece;
  });
}

std::string Regex::replace_first(std::string_view subject, std::string_view replacement) const {
  const auto m = find(subject);
  if (!m) return std::string(subject);
  std::string out(subject.substr(0, m->start()));
  expand(*this, *m, replacement, out);
  out.append(subject.substr(m->end()));
  return out;
}

std::string escape(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    // White space and "#" are included because they lose their literal meaning in an extended
    // pattern, and "-" because it forms ranges inside brackets.
    if (std::string_view("\\^$.|?*+()[]{}-#/ \t\n\r").find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace quillora::regex
