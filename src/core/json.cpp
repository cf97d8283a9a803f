/*
 * Reads JSON text strictly and hands out typed values, with errors that can name a line and
 * column. Parser is a recursive descent reader that throws at the first offending byte, where the
 * position is known at once. The accessors further down work on the finished tree, where the text
 * is gone, so their errors carry the address of the offending node and an Anchor instead.
 * parse_document keeps a table from node address to byte offsets, and Document::locate uses it to
 * turn such an error into one with a position. Values from parse_strict and parse_strict_ordered
 * have no such table. The last functions write strings back as JSON.
 */
#include "core/json.h"

#include <fmt/core.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "core/text.h"

namespace quillora::json {
namespace {

std::string with_position(const std::string& description, std::size_t line, std::size_t column) {
  if (line == 0) return description;
  return fmt::format("{} at line {} column {}", description, line, column);
}

// Offsets at which the lines of the text begin.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

// Line (from 1) and column (bytes of that line read) after `consumed` bytes.
std::pair<std::size_t, std::size_t> position_of(const std::vector<std::size_t>& starts,
                                                std::size_t consumed) {
  auto it = std::upper_bound(starts.begin(), starts.end(), consumed);
  const std::size_t line = static_cast<std::size_t>(it - starts.begin());
  return {line, consumed - starts[line - 1]};
}

// Exactly the four blanks JSON permits. isspace would also take vertical tab and form feed, and
// depends on the locale.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtod in the "C" locale, whatever locale the program has set.
double c_strtod(const std::string& token, bool& overflow) {
  // Created once, on the first call, and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l leaves errno alone on success, so an old ERANGE would otherwise look like a failure
  // of this call.
  errno = 0;
  const double v = strtod_l(token.c_str(), nullptr, c_locale);
  // ERANGE is also set on underflow. Asking for an infinite result as well means 1e400 is an
  // overflow, while 1e-400 is accepted as a value at or near zero.
  overflow = errno == ERANGE && std::isinf(v);
  return v;
}

// Where each value of a document lies, keyed by its JSON pointer.
using PlacesByPointer = std::map<std::string, ValuePlaces>;

// Escapes a member name as JSON Pointer does: "a/b" becomes "a~1b" and "a~b" becomes "a~0b".
// Without this a member named "a/b" would share its pointer with member "b" of "a". The parser and
// collect_places must both use it, or their pointers would not match.
std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The largest size_t, which no position in a member list can reach.
constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

// Finds a member name already read into an object. The object's own lookup is
// a linear search, so past a few members the names go into a hash index.
class MemberIndex {
 public:
  // Returns the position of `key` in `members`, or kAbsent. Up to 15 members are compared one by
  // one; the first search at 16 or more puts all of them into the hash index, and later searches
  // use that alone. From then on the caller must report each new member through add(), or the
  // index would miss it.
  template <class Members>
  std::size_t find(const Members& members, const std::string& key) {
    if (members.size() < kLinearLimit) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members.begin()[i].first == key) return i;
      }
      return kAbsent;
    }
    // An empty index means it has not been built yet: there are at least 16 members here, so a
    // built one has entries.
    if (by_key_.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) by_key_.emplace(members.begin()[i].first, i);
    }
    const auto it = by_key_.find(key);
    return it == by_key_.end() ? kAbsent : it->second;
  }

  // Records a member placed at `position`, once the index is in use.
  void add(const std::string& key, std::size_t position) {
    // While the index is empty there is nothing to keep current, since find() will collect the
    // existing members itself when it builds it.
    if (!by_key_.empty()) by_key_.emplace(key, position);
  }

 private:
  // Objects with fewer members than this are searched directly, which spares small objects the
  // hash table.
  static constexpr std::size_t kLinearLimit = 16;
  std::unordered_map<std::string, std::size_t> by_key_;
};

// J is the tree type to build, Json or OrderedJson. Its object type must offer emplace_back and
// indexing from begin(), as parse_object writes to the member list directly.
template <class J>
class Parser {
 public:
  // Without `places` no pointers are built and no offsets recorded. The text and the options are
  // only referred to, so both must outlive the parser.
  Parser(std::string_view text, const StrictOptions& options, PlacesByPointer* places = nullptr)
      : s_(text), options_(options), places_(places) {}

  J document() {
    if (!options_.reject_bom && s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    J value = parse_value(1);
    skip_space();
    if (pos_ < s_.size()) fail("trailing characters", pos_ + 1);
    return value;
  }

 private:
  // `consumed` is the number of bytes read up to and including the offending one.
  [[noreturn]] void fail(const std::string& description, std::size_t consumed) const {
    if (consumed > s_.size()) consumed = s_.size();
    const auto [line, column] = position_of(line_starts(s_.substr(0, consumed)), consumed);
    throw ParseError(description, line, column);
  }

  bool at_end() const { return pos_ >= s_.size(); }

  void skip_space() {
    while (!at_end() && is_json_space(s_[pos_])) ++pos_;
  }

  // Wraps parse_value_here to record where the value lies. `key_end` is the offset just past the
  // member name's closing quote, and 0 for the root and for array elements. In {"port": -1} the
  // value gets start 10, end 11 and key_end 7, all counted in bytes read.
  J parse_value(std::size_t level, std::size_t key_end = 0) {
    skip_space();
    if (places_ == nullptr) return parse_value_here(level);
    // Taken after the blanks, so that it counts the value's own first byte.
    const std::size_t start = pos_ + 1;
    J value = parse_value_here(level);
    (*places_)[pointer_] = ValuePlaces{start, pos_, key_end};
    return value;
  }

  // Chooses the reader by the first byte; blanks must have been skipped. Each branch leaves pos_
  // just past the value and does not look at what follows, which is up to the enclosing container
  // or document().
  J parse_value_here(std::size_t level) {
    if (at_end()) fail("EOF while parsing a value", s_.size());
    switch (s_[pos_]) {
      case '{':
        return parse_object(level);
      case '[':
        return parse_array(level);
      case '"':
        ++pos_;
        return J(parse_string());
      case 't':
        parse_ident("true");
        return J(true);
      case 'f':
        parse_ident("false");
        return J(false);
      case 'n':
        parse_ident("null");
        return J(nullptr);
      default:
        if (s_[pos_] == '-' || is_digit(s_[pos_])) return parse_number();
        fail("expected value", pos_ + 1);
    }
  }

  // The caller has matched the first letter already. Checking letter by letter tells a text that
  // ends early ("nul") from a wrong letter ("nulx", reported at the x). In "truex" the word itself
  // passes and the caller stumbles over the x.
  void parse_ident(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (at_end()) fail("EOF while parsing a value", s_.size());
      if (s_[pos_] != word[i]) fail("expected ident", pos_ + 1);
    }
  }

  void enter(std::size_t level) const {
    // The root is level 1 and only containers are checked, so with max_depth 3 two nested
    // containers pass and the third fails at its bracket. This bounds the recursion here and also
    // that of collect_places and sort_members over the parsed tree.
    if (level >= options_.max_depth) fail("recursion limit exceeded", pos_ + 1);
  }

  // pos_ stands on the opening bracket and ends just past the closing one. The element's index is
  // added to pointer_ for the time of its parsing and cut off again afterwards.
  J parse_array(std::size_t level) {
    enter(level);
    ++pos_;
    J array = J::array();
    skip_space();
    if (at_end()) fail("EOF while parsing a list", s_.size());
    if (s_[pos_] == ']') {
      ++pos_;
      return array;
    }
    for (std::size_t index = 0;; ++index) {
      const std::size_t outer = pointer_.size();
      if (places_ != nullptr) pointer_.append(1, '/').append(std::to_string(index));
      array.push_back(parse_value(level + 1));
      pointer_.resize(outer);
      skip_space();
      if (at_end()) fail("EOF while parsing a list", s_.size());
      const char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        return array;
      }
      if (c != ',') fail("expected `,` or `]`", pos_ + 1);
      ++pos_;
      skip_space();
      // Without this check the closing bracket would be reported as "expected value". A text that
      // ends after the comma is left to parse_value, which reports the end of input.
      if (!at_end() && s_[pos_] == ']') fail("trailing comma", pos_ + 1);
    }
  }

  // Like parse_array, with a member name before each value. Members are appended straight to the
  // object's own list, with MemberIndex doing the search for repeats, so that large objects do not
  // take a linear search per member.
  J parse_object(std::size_t level) {
    enter(level);
    ++pos_;
    J object = J::object();
    auto& members = object.template get_ref<typename J::object_t&>();
    MemberIndex index;
    skip_space();
    if (at_end()) fail("EOF while parsing an object", s_.size());
    if (s_[pos_] == '}') {
      ++pos_;
      return object;
    }
    for (;;) {
      // There is a byte to read here on every round: the end of the text is checked before the
      // loop and again after each comma.
      if (s_[pos_] != '"') fail("key must be a string", pos_ + 1);
      ++pos_;
      std::string key = parse_string();
      const std::size_t key_end = pos_;
      const std::size_t seen = index.find(members, key);
      // Raised before the value is read, so the position is the end of the repeated name: column
      // 10 for {"a":1,"a":2}.
      if (seen != kAbsent && options_.reject_duplicates) fail(fmt::format("duplicate field `{}`", key), pos_);
      skip_space();
      if (at_end()) fail("EOF while parsing an object", s_.size());
      if (s_[pos_] != ':') fail("expected `:`", pos_ + 1);
      ++pos_;
      const std::size_t outer = pointer_.size();
      if (places_ != nullptr) pointer_.append(1, '/').append(pointer_token(key));
      // Parsing the value does not touch this object's member list, so `seen` still holds
      // afterwards. For a repeated member the offsets recorded under the same pointer are replaced
      // too, and so belong to the value that is kept.
      J value = parse_value(level + 1, key_end);
      // A repeated member (when allowed) keeps its first place and takes the last value.
      if (seen == kAbsent) {
        // Must come before the next line, which moves `key` away and makes the list one longer;
        // the present size is the new member's position.
        index.add(key, members.size());
        members.emplace_back(std::move(key), std::move(value));
      } else {
        members.begin()[seen].second = std::move(value);
      }
      pointer_.resize(outer);
      skip_space();
      if (at_end()) fail("EOF while parsing an object", s_.size());
      const char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        return object;
      }
      if (c != ',') fail("expected `,` or `}`", pos_ + 1);
      ++pos_;
      skip_space();
      if (at_end()) fail("EOF while parsing a value", s_.size());
      if (s_[pos_] == '}') fail("trailing comma", pos_ + 1);
    }
  }

  // Reads after the opening quote, through the closing one.
  std::string parse_string() {
    // Builds the decoded text: escapes are resolved, other characters are copied as they stand.
    // Raw control characters below 0x20 are refused, as JSON wants them escaped.
    std::string out;
    for (;;) {
      if (at_end()) fail("EOF while parsing a string", s_.size());
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        parse_escape(out);
      } else if (c < 0x20) {
        fail("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
      } else {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s_.data());
        auto i = static_cast<std::int32_t>(pos_);
        UChar32 cp = 0;
        U8_NEXT(p, i, static_cast<std::int32_t>(s_.size()), cp);
        // U8_NEXT gives a negative code point for ill-formed UTF-8, such as a cut sequence, an
        // overlong form or an encoded surrogate. pos_ has not moved yet, so the error points at
        // the first byte of the sequence.
        if (cp < 0) fail("invalid unicode code point", pos_ + 1);
        out.append(s_.substr(pos_, static_cast<std::size_t>(i) - pos_));
        pos_ = static_cast<std::size_t>(i);
      }
    }
  }

  // Reads exactly four hex digits, four bits each, most significant first: "00e9" gives 0xE9. pos_
  // ends after the fourth.
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (at_end()) fail("EOF while parsing a string", s_.size());
      const int d = text::hex_digit_value(s_[pos_]);
      if (d < 0) fail("invalid escape", pos_ + 1);
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // Called with pos_ just past the backslash. The escape letter is consumed before it is examined,
  // which is why an invalid one is reported at pos_ and not at pos_ + 1.
  void parse_escape(std::string& out) {
    if (at_end()) fail("EOF while parsing a string", s_.size());
    const char e = s_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: fail("invalid escape", pos_);
    }
    std::uint32_t cp = hex4();
    // A low surrogate cannot come first, and a high one must be followed directly by an escaped
    // low one. Half a pair has no UTF-8 form, so none gets as far as to_utf8.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape", pos_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (at_end()) fail("EOF while parsing a string", s_.size());
      if (s_[pos_] != '\\') fail("unexpected end of hex escape", pos_ + 1);
      ++pos_;
      if (at_end()) fail("EOF while parsing a string", s_.size());
      if (s_[pos_] != 'u') fail("unexpected end of hex escape", pos_ + 1);
      ++pos_;
      const std::uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape", pos_);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    out += text::to_utf8(static_cast<char32_t>(cp));
  }

  void digits() {
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }

  // One or more digits are required here.
  void require_digit() {
    if (at_end()) fail("EOF while parsing a value", s_.size());
    if (!is_digit(s_[pos_])) fail("invalid number", pos_ + 1);
  }

  // Checks the JSON number grammar by hand first, so the conversions below see only well-formed
  // tokens. Integers without a minus sign are stored as unsigned, negative ones as signed, and the
  // rest as double; the as_ functions rely on this split.
  J parse_number() {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    require_digit();
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
    if (s_[pos_] == '0') {
      ++pos_;
      if (!at_end() && is_digit(s_[pos_])) fail("invalid number", pos_ + 1);
    } else {
      digits();
    }
    bool is_float = false;
    if (!at_end() && s_[pos_] == '.') {
      ++pos_;
      require_digit();
      digits();
      is_float = true;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      require_digit();
      digits();
      is_float = true;
    }
    const std::string_view token = s_.substr(start, pos_ - start);
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        // "-0" is passed on to the double conversion, which keeps its sign as -0.0; an integer
        // would lose it.
        if (r.ec == std::errc() && v != 0) return J(v);
      } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec == std::errc()) return J(v);
      }
    }
    // Also reached by integers outside 64 bits: 18446744073709551616 becomes a double and may lose
    // digits, and as_u64 then refuses it as a floating point value.
    bool overflow = false;
    const double v = c_strtod(std::string(token), overflow);
    if (overflow) fail("number out of range", pos_);
    return J(v);
  }

  std::string_view s_;
  const StrictOptions& options_;
  PlacesByPointer* places_;
  // JSON pointer of the value being read, empty for the root. It is one buffer that grows on the
  // way in and is cut back on the way out.
  std::string pointer_;
  // Offset of the next byte, and so also the number of bytes read. Errors about the byte at pos_
  // therefore pass pos_ + 1.
  std::size_t pos_ = 0;
};

// Walks the finished tree, rebuilds the pointers the parser used and files the offsets under each
// node's address. The parser cannot use addresses itself, because values move while they are being
// put into their containers. `pointer` is restored before returning.
void collect_places(const Json& value, std::string& pointer, const PlacesByPointer& by_pointer,
                    std::unordered_map<const Json*, ValuePlaces>& out) {
  if (const auto it = by_pointer.find(pointer); it != by_pointer.end()) out[&value] = it->second;
  const std::size_t outer = pointer.size();
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      pointer.append(1, '/').append(std::to_string(i));
      collect_places(value[i], pointer, by_pointer, out);
      pointer.resize(outer);
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      pointer.append(1, '/').append(pointer_token(key));
      collect_places(member, pointer, by_pointer, out);
      pointer.resize(outer);
    }
  }
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

std::string float_text(double d) {
  std::string t = fmt::format("{}", d);
  // A whole number such as 3.0 is formatted as "3" and would read like an integer in the message.
  // The "n" in the set leaves "inf" and "nan" without a suffix.
  if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
  return t;
}

std::string one_of(std::initializer_list<std::string_view> known) {
  std::string out;
  for (auto k : known) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", k);
  }
  return out;
}

// For a value of the right kind but outside the range, as -1 for a u16; invalid_type is for the
// wrong kind.
ParseError invalid_value(const Json& found, std::string_view expected) {
  return ParseError(fmt::format("invalid value: {}, expected {}", describe_found(found), expected),
                    &found, Anchor::kValueEnd);
}

// A member that is present but null counts as found, so the converter refuses it as the wrong
// type. A missing one has no place of its own, so the error points at the end of the object.
const Json& member_or_missing(const Json& obj, std::string_view key) {
  if (!obj.is_object()) throw invalid_type(obj, "a map");
  const auto it = obj.find(key);
  if (it == obj.end()) throw ParseError(fmt::format("missing field `{}`", key), &obj, Anchor::kValueEnd);
  return *it;
}

// Treats an absent member and a null one alike. Something that is not an object is still an error.
const Json* optional_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) throw invalid_type(obj, "a map");
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// T follows from the converter passed in. Only absence and null give nullopt; a value of the wrong
// type throws just as for a required member.
template <class T>
std::optional<T> optional_of(const Json& obj, std::string_view key, T (*convert)(const Json&)) {
  const Json* v = optional_member(obj, key);
  if (v == nullptr) return std::nullopt;
  return convert(*v);
}

}  // namespace

// The position goes into the message, while description_ stays without it, so that locate() and
// read_variant can build a new error from the bare description.
ParseError::ParseError(const std::string& description, std::size_t line, std::size_t column)
    : Error(with_position(description, line, column)),
      description_(description),
      line_(line),
      column_(column) {}

// For errors found on a finished tree. `subject` is kept as an address for locate() to look up, so
// it must be a node of that document's tree, not of a copy.
ParseError::ParseError(const std::string& description, const Json* subject, Anchor anchor)
    : Error(description), description_(description), line_(0), column_(0), subject_(subject), anchor_(anchor) {}

ParseError Document::locate(const ParseError& error) const {
  // An error that has a position, names no node or names a node not in this document comes back
  // unchanged.
  if (error.line() != 0 || error.subject() == nullptr) return error;
  const auto it = places_.find(error.subject());
  if (it == places_.end()) return error;
  // The end of the value is the default. It also serves kKeyEnd for the root and array elements,
  // whose key_end is 0.
  std::size_t consumed = it->second.end;
  if (error.anchor() == Anchor::kValueStart) consumed = it->second.start;
  if (error.anchor() == Anchor::kKeyEnd && it->second.key_end != 0) consumed = it->second.key_end;
  const auto [line, column] = position_of(line_starts_, consumed);
  return ParseError(error.description(), line, column);
}

Document parse_document(std::string_view text, const StrictOptions& options) {
  PlacesByPointer by_pointer;
  Document doc;
  doc.value_ = Parser<Json>(text, options, &by_pointer).document();
  doc.line_starts_ = line_starts(text);
  std::string pointer;
  // Must run after the tree is stored in value_, since the table's keys are the addresses of those
  // nodes.
  collect_places(doc.value_, pointer, by_pointer, doc.places_);
  return doc;
}

Json parse_strict(std::string_view text, const StrictOptions& options) {
  return Parser<Json>(text, options).document();
}

OrderedJson parse_strict_ordered(std::string_view text, const StrictOptions& options) {
  return Parser<OrderedJson>(text, options).document();
}

// Returns a copy with the members of every object in byte order of their names; arrays keep their
// order. The nodes are new, so an error about one of them cannot be located through the document
// it was copied from.
Json sort_members(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(sort_members(element));
    return out;
  }
  if (!value.is_object()) return value;
  const auto& members = value.get_ref<const Json::object_t&>();
  // Sorting pointers avoids moving whole subtrees about; each member is copied once, into its
  // final place.
  std::vector<const Json::object_t::value_type*> order;
  order.reserve(members.size());
  for (const auto& member : members) order.push_back(&member);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  Json out = Json::object();
  auto& sorted = out.get_ref<Json::object_t&>();
  for (const auto* member : order) sorted.emplace_back(member->first, sort_members(member->second));
  return out;
}

// Names a value for the "invalid type" and "invalid value" messages. Scalars show their content,
// containers only their kind.
std::string describe_found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::null:
      return "null";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

ParseError invalid_type(const Json& found, std::string_view expected) {
  // The reader stops at the bracket of a container, and after a plain value.
  const Anchor anchor = found.is_structured() ? Anchor::kValueStart : Anchor::kValueEnd;
  return ParseError(fmt::format("invalid type: {}, expected {}", describe_found(found), expected),
                    &found, anchor);
}

// A record may be written as an object with names or as an array in field order, so `index` must
// match the field's place in that order. Returns nullptr when the field is absent; a null value is
// returned as a value.
const Json* record_field(const Json& record, std::size_t index, std::string_view name) {
  if (record.is_object()) {
    const auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
  return nullptr;
}

// Checks the shape only; missing names in an object are left to the field lookups. An array may
// omit trailing fields down to min_len, yet the message names max_len: an empty array with limits
// 1 and 2 gives "invalid length 0, expected struct ... with 2 elements".
void require_record(const Json& record, std::string_view struct_name, std::size_t min_len,
                    std::size_t max_len) {
  if (record.is_object()) return;
  if (!record.is_array()) throw invalid_type(record, fmt::format("struct {}", struct_name));
  if (record.size() < min_len || record.size() > max_len) {
    throw ParseError(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                 record.size(), struct_name, max_len, max_len == 1 ? "" : "s"),
                     &record, Anchor::kValueEnd);
  }
}

void reject_unknown_fields(const Json& object, std::initializer_list<std::string_view> known) {
  // A record written as an array has no names to check.
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (auto k : known) found = found || k == key;
    if (!found) {
      // Anchored at the name and not the value: for {"a":1,"x":2} with only "a" known, the located
      // error is at column 10, the closing quote of "x".
      throw ParseError(fmt::format("unknown field `{}`, expected one of {}", key, one_of(known)),
                       &value, Anchor::kKeyEnd);
    }
  }
}

void require_variant(std::string_view value, std::initializer_list<std::string_view> known) {
  for (auto k : known) {
    if (k == value) return;
  }
  throw ParseError(fmt::format("unknown variant `{}`, expected one of {}", value, one_of(known)));
}

// require_variant sees only the text, so its error is thrown again with the node attached and can
// be located. as_string stays outside the try block because its error names the node already.
std::string read_variant(const Json& value, std::initializer_list<std::string_view> known) {
  const std::string text = as_string(value);
  try {
    require_variant(text, known);
  } catch (const ParseError& e) {
    throw ParseError(e.description(), &value, Anchor::kValueEnd);
  }
  return text;
}

std::uint64_t as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // is_number_integer is true for unsigned numbers too, so this test must come second. What is
  // left from a parsed text is negative: the right kind, but out of range.
  if (value.is_number_integer()) throw invalid_value(value, "u64");
  throw invalid_type(value, "u64");
}

namespace {

// Shared by the narrower types. Both a negative number and one above the maximum of T are an
// "invalid value": 70000 is refused for u16, not cut to 4464.
template <class T>
T as_unsigned(const Json& value, std::string_view type_name) {
  if (value.is_number_integer() && !value.is_number_unsigned()) throw invalid_value(value, type_name);
  if (!value.is_number_unsigned()) throw invalid_type(value, type_name);
  const auto v = value.get<std::uint64_t>();
  if (v > std::numeric_limits<T>::max()) throw invalid_value(value, type_name);
  return static_cast<T>(v);
}

}  // namespace

std::uint8_t as_u8(const Json& value) { return as_unsigned<std::uint8_t>(value, "u8"); }
std::uint16_t as_u16(const Json& value) { return as_unsigned<std::uint16_t>(value, "u16"); }
std::uint32_t as_u32(const Json& value) { return as_unsigned<std::uint32_t>(value, "u32"); }

std::int64_t as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Compared while still unsigned. 9223372036854775808 is one too many, and converting it first
    // would turn it negative.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw invalid_value(value, "i64");
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  throw invalid_type(value, "i64");
}

std::string as_string(const Json& value) {
  if (!value.is_string()) throw invalid_type(value, "a string");
  return value.get<std::string>();
}

bool as_bool(const Json& value) {
  if (!value.is_boolean()) throw invalid_type(value, "a boolean");
  return value.get<bool>();
}

// For required members: absence, null and a wrong type all throw.
std::uint16_t get_u16(const Json& obj, std::string_view key) { return as_u16(member_or_missing(obj, key)); }
std::uint32_t get_u32(const Json& obj, std::string_view key) { return as_u32(member_or_missing(obj, key)); }
std::uint64_t get_u64(const Json& obj, std::string_view key) { return as_u64(member_or_missing(obj, key)); }
std::int64_t get_i64(const Json& obj, std::string_view key) { return as_i64(member_or_missing(obj, key)); }
std::string get_string(const Json& obj, std::string_view key) { return as_string(member_or_missing(obj, key)); }
bool get_bool(const Json& obj, std::string_view key) { return as_bool(member_or_missing(obj, key)); }

// For members that may be left out or null; a value that is present must still convert.
std::optional<std::uint16_t> get_optional_u16(const Json& obj, std::string_view key) {
  return optional_of(obj, key, as_u16);
}
std::optional<std::uint32_t> get_optional_u32(const Json& obj, std::string_view key) {
  return optional_of(obj, key, as_u32);
}
std::optional<std::uint64_t> get_optional_u64(const Json& obj, std::string_view key) {
  return optional_of(obj, key, as_u64);
}
std::optional<std::int64_t> get_optional_i64(const Json& obj, std::string_view key) {
  return optional_of(obj, key, as_i64);
}
std::optional<std::string> get_optional_string(const Json& obj, std::string_view key) {
  return optional_of(obj, key, as_string);
}
std::optional<bool> get_optional_bool(const Json& obj, std::string_view key) {
  return optional_of(obj, key, as_bool);
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    // As a plain char, a byte from 0x80 up may be negative and would pass the test for control
    // characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  // Room for the two quotes; escapes make the string grow further.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace quillora::json
