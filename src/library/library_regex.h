// A compiled PCRE2 pattern (UTF, UCP) for the library's link scanners, and
// the iteration over its non-overlapping matches with capture-group spans.
// Patterns are compiled once and shared read-only by all threads; each match
// call uses its own match data.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quillora::library {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct RegexMatch {
  Span whole;
  std::vector<std::optional<Span>> groups;  // index 0 is group 1
};

class Regex {
 public:
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  std::vector<RegexMatch> find_all(std::string_view subject) const;

 private:
  void* code_ = nullptr;
};

}  // namespace quillora::library
