/*
 * Compiles a PCRE2 pattern once and lists its matches from left to right as byte offsets into the
 * subject.
 */
#include "library/library_regex.h"

#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace quillora::library {

Regex::Regex(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE off = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
  if (!code_) throw std::logic_error("bad library pattern at offset " + std::to_string(off));
  // The result can be ignored because pcre2_match falls back to the interpreter when there is no
  // JIT code.
  pcre2_jit_compile(static_cast<pcre2_code*>(code_), PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  std::uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  std::vector<RegexMatch> out;
  PCRE2_SIZE start = 0;
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // A start equal to the size is allowed, so an empty match at the very end is still found.
  while (start <= subject.size()) {
    int rc = pcre2_match(code, s, subject.size(), start, 0, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    RegexMatch m;
    m.whole = {ov[0], ov[1]};
    for (std::uint32_t g = 1; g <= groups; ++g) {
      // rc is one more than the highest group that matched: with three groups and only the first
      // set, rc is 2 and the other two become nullopt. The vector keeps one entry per group either
      // way.
      if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET)
        m.groups.push_back(Span{ov[2 * g], ov[2 * g + 1]});
      else
        m.groups.push_back(std::nullopt);
    }
    out.push_back(m);
    if (ov[1] == ov[0]) {
      // Empty match: step one code point forward.
      start = ov[1] + 1;
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
    } else {
      start = ov[1];
    }
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace quillora::library
