// Regular expressions that run in time linear in the subject (RE2), for
// patterns applied to outside pages.
//
// Syntax is RE2's with one change: "\s" (outside or inside a class) stands
// for the Unicode White_Space property instead of ASCII space. "\b" keeps
// RE2's ASCII meaning; patterns that need a Unicode word boundary spell it
// out with kWordChar. Matching is leftmost-first; a pattern that cannot be
// compiled gives a LinearRegex that never matches (ok() is false), so callers
// can treat it as the step that leaves its text unchanged. Immutable once
// built; safe to share between threads. Replacement text is always literal.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quillora::linear_regex {

// The class members of a Unicode word character, for use inside "[...]".
inline constexpr std::string_view kWordChar = R"(\pL\pN_)";

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool matched = false;
};

struct Match {
  std::string_view subject;
  std::vector<Span> groups;  // group 0 is the whole match

  std::size_t start() const { return groups[0].start; }
  std::size_t end() const { return groups[0].end; }
  std::string_view str() const { return group(0); }
  // Empty when the group did not take part.
  std::string_view group(std::size_t i) const;
  bool matched(std::size_t i) const { return i < groups.size() && groups[i].matched; }
};

class LinearRegex {
 public:
  explicit LinearRegex(std::string_view pattern);
  ~LinearRegex();
  LinearRegex(LinearRegex&&) noexcept;
  LinearRegex& operator=(LinearRegex&&) noexcept;

  bool ok() const;
  // The leftmost match starting at or after byte `from` (the text before it
  // still counts as context for "^" and "\b").
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
  bool is_match(std::string_view subject) const { return find(subject).has_value(); }
  // Calls `visit` for each non-overlapping match, left to right, until it
  // returns false. After an empty match the search moves one byte on.
  void for_each(std::string_view subject, const std::function<bool(const Match&)>& visit) const;
  // Every match replaced by replacer(match), inserted literally.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const Match&)>& replacer) const;
  std::string replace_all(std::string_view subject, std::string_view literal) const;

 private:
  std::unique_ptr<re2::RE2> re_;
  int groups_ = 0;
};

// Escapes every character that has a meaning in a pattern.
std::string escape(std::string_view literal);
// The pattern with "\s" written out as the White_Space class.
std::string translate(std::string_view pattern);

}  // namespace quillora::linear_regex
