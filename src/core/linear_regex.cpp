/*
 * Wraps RE2 so that patterns are rewritten for Unicode white space before they are compiled, and
 * matches come back as byte offsets into the subject. The constructor runs the pattern through
 * translate and keeps the compiled object only if RE2 accepts it. Searching rests on find:
 * for_each calls it repeatedly, and replace_all builds its output from the matches for_each
 * delivers.
 */
#include "core/linear_regex.h"

#include <re2/re2.h>

namespace quillora::linear_regex {
namespace {

// The White_Space property, as class members.
constexpr std::string_view kWhiteSpace =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Room for the automata of the longer page patterns; beyond it RE2 falls back
// to its NFA, still linear.
constexpr int64_t kMaxMem = 32 << 20;

}  // namespace

// A group that matched empty text gives the same result as one that took no part; matched(i) tells
// them apart.
std::string_view Match::group(std::size_t i) const {
  if (!matched(i)) return {};
  return subject.substr(groups[i].start, groups[i].end - groups[i].start);
}

std::string translate(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // An escape is consumed as a pair, so in `\\s` the second backslash cannot start a new escape
    // and the "s" stays a literal letter. A lone backslash at the end is copied as it is.
    if (c == '\\' && i + 1 < pattern.size()) {
      const char n = pattern[i + 1];
      if (n == 's') {
        if (in_class) {
          out += kWhiteSpace;
        } else {
          out += '[';
          out += kWhiteSpace;
          out += ']';
        }
      } else {
        out += c;
        out += n;
      }
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" or "^]" right after the bracket is a member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      // Without this, `[]\s]` would count as closed at its first "]" and the white space members
      // would get brackets of their own inside the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

LinearRegex::LinearRegex(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_max_mem(kMaxMem);
  const std::string translated = translate(pattern);
  auto re = std::make_unique<RE2>(translated, options);
  if (re->ok()) {
    groups_ = re->NumberOfCapturingGroups();
    re_ = std::move(re);
  }
}

// Defaulted here because the header only declares RE2, and unique_ptr needs the complete type to
// delete it. A moved-from object has a null re_ and matches nothing.
LinearRegex::~LinearRegex() = default;
LinearRegex::LinearRegex(LinearRegex&&) noexcept = default;
LinearRegex& LinearRegex::operator=(LinearRegex&&) noexcept = default;

bool LinearRegex::ok() const { return re_ != nullptr; }

std::optional<Match> LinearRegex::find(std::string_view subject, std::size_t from) const {
  if (!re_ || from > subject.size()) return std::nullopt;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups_) + 1);
  const re2::StringPiece text(subject.data(), subject.size());
  if (!re_->Match(text, from, subject.size(), RE2::UNANCHORED, pieces.data(),
                  static_cast<int>(pieces.size()))) {
    return std::nullopt;
  }
  Match m{subject, {}};
  m.groups.resize(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // A null piece is a group that took no part; its Span keeps matched == false.
    if (pieces[i].data() == nullptr) continue;
    const auto start = static_cast<std::size_t>(pieces[i].data() - subject.data());
    m.groups[i] = Span{start, start + pieces[i].size(), true};
  }
  return m;
}

void LinearRegex::for_each(std::string_view subject,
                           const std::function<bool(const Match&)>& visit) const {
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = find(subject, pos);
    if (!m) return;
    if (!visit(*m)) return;
    // For `a*` on "baa" the matches are 0-0, 1-3 and 3-3; pos then becomes 4, past the size, which
    // ends the loop.
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
  }
}

std::string LinearRegex::replace_all(std::string_view subject,
                                     const std::function<std::string(const Match&)>& replacer) const {
  if (!re_) return std::string(subject);
  std::string out;
  std::size_t copied = 0;
  bool any = false;
  for_each(subject, [&](const Match& m) {
    if (!any) out.reserve(subject.size());
    any = true;
    // Copies the text between the previous match and this one. Replacing `a*` in "baa" with "-"
    // gives "-b--".
    out.append(subject.substr(copied, m.start() - copied));
    out += replacer(m);
    copied = m.end();
    return true;
  });
  if (!any) return std::string(subject);
  out.append(subject.substr(copied));
  return out;
}

std::string LinearRegex::replace_all(std::string_view subject, std::string_view literal) const {
  return replace_all(subject, [&](const Match&) { return std::string(literal); });
}

std::string escape(std::string_view literal) {
  return RE2::QuoteMeta(re2::StringPiece(literal.data(), literal.size()));
}

}  // namespace quillora::linear_regex
