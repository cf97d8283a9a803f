// Regular expressions (PCRE2, 8-bit) for the program's own patterns; patterns
// applied to outside pages use core/linear_regex, which runs in linear time.
//
// Patterns are compiled once in UTF mode with Unicode properties for \w, \d,
// \s, \b and case folding (UCP); JIT-compiled when the platform allows. A
// subject that is not valid UTF-8 is matched as far as its valid parts go
// (invalid bytes never match). Each match runs under a match limit and a depth
// limit so that a pathological pattern fails instead of running away.
// The constructor and the match functions throw quillora::Error: on a bad pattern
// ("regex parse error: <reason> at offset N") and when a limit is hit. A
// compiled Regex is immutable and may be used from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::regex {

inline constexpr std::uint32_t kMatchLimit = 10'000'000;
inline constexpr std::uint32_t kDepthLimit = 10'000;

struct Options {
  bool case_insensitive = false;
  bool multi_line = false;  // ^ and $ at line breaks
  bool dot_all = false;     // . matches a line break
  bool extended = false;    // white space and # comments in the pattern ignored
};

// Byte offsets into the subject; group 0 is the whole match.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

struct Match {
  std::string_view subject;
  std::vector<std::optional<Span>> groups;

  std::size_t start() const { return groups[0]->start; }
  std::size_t end() const { return groups[0]->end; }
  std::string_view str() const { return group(0); }
  // The text of a group; empty when it did not take part in the match.
  std::string_view group(std::size_t index) const;
  bool matched(std::size_t index) const { return index < groups.size() && groups[index]; }
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, const Options& options = {});

  bool is_match(std::string_view subject) const;
  // The leftmost match starting at or after byte `from`.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
  // All non-overlapping matches, left to right. After an empty match the next
  // search begins one code point further.
  std::vector<Match> find_all(std::string_view subject) const;

  // The replacement text may name groups as $1, ${1}, $name or ${name}
  // ("$$" is a dollar sign); a group that did not match, or does not exist,
  // gives the empty text. A name runs over letters, digits and "_".
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  std::string replace_first(std::string_view subject, std::string_view replacement) const;
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const Match&)>& replacer) const;

  // Groups in the pattern, not counting group 0.
  std::size_t capture_count() const;
  // The number of a named group.
  std::optional<std::size_t> group_index(std::string_view name) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

// Escapes every character that has a meaning in a pattern.
std::string escape(std::string_view literal);

}  // namespace quillora::regex
