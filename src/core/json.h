// JSON values and the strict reader for outside input.
//
// quillora::Json keeps object members in insertion order, so a record's
// to_json and an initializer list emit members in the order they are written,
// and a parsed object keeps the order of its text. Object equality therefore
// depends on member order; same_value compares regardless of it, and
// sort_members puts members in ascending byte order where stored bytes need it.
// Member lookup is a linear search: fine for records, not for large maps.
// quillora::OrderedJson is the same type, kept as a name for such records.
//
// parse_strict reads exactly one JSON text (RFC 8259). Only space, tab, line
// feed and carriage return may surround the value; anything else after it is
// "trailing characters". It refuses a member name given twice in one object
// ("duplicate field `x`"), a leading UTF-8 byte-order mark unless told to skip
// it, strings that are not valid UTF-8, and nesting of max_depth levels or
// more ("recursion limit exceeded"). Numbers stay what they were written as: a
// plain integer becomes an unsigned (>= 0) or signed (< 0) integer; a number
// with a fraction or exponent, -0, or an integer beyond 64 bits becomes a
// floating-point value, so a reader can refuse "1.0" where an integer belongs.
// Every failure throws json::ParseError, whose what() is the description
// followed by " at line L column C" (lines from 1; the column counts the bytes
// of that line up to and including the one where reading stopped).
//
// The record helpers read members of an object, or of the array form of a
// record (its members as an array in declaration order), and throw
// json::ParseError with texts such as "missing field `id`",
// "invalid type: string \"5\", expected u32" or
// "invalid value: integer `-1`, expected u64". They carry no position of
// their own but remember the value they are about; parse_document keeps the
// places of all values so that Document::locate can add " at line L column C"
// the way the reader does: after the value (after the closing brace of a
// record that misses a field), at the opening bracket of an array or object
// found where a plain value belongs, after the key of an unknown member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quillora {

using Json = nlohmann::ordered_json;
using OrderedJson = Json;

}  // namespace quillora

namespace quillora::json {

inline constexpr std::size_t kDefaultMaxDepth = 128;

// Which place of a value an error refers to.
enum class Anchor { kValueEnd, kValueStart, kKeyEnd };

class ParseError : public Error {
 public:
  // Without a position (line 0) what() is the description alone.
  explicit ParseError(const std::string& description, std::size_t line = 0,
                      std::size_t column = 0);
  // An error about `subject` (a value inside a parsed document), not yet located.
  ParseError(const std::string& description, const Json* subject, Anchor anchor);
  const std::string& description() const { return description_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  const Json* subject() const { return subject_; }
  Anchor anchor() const { return anchor_; }

 private:
  std::string description_;
  std::size_t line_;
  std::size_t column_;
  const Json* subject_ = nullptr;
  Anchor anchor_ = Anchor::kValueEnd;
};

struct StrictOptions {
  bool reject_bom = true;
  bool reject_duplicates = true;
  // An array or object on this nesting level fails (the outermost is level 1),
  // so at most max_depth - 1 levels are read.
  std::size_t max_depth = kDefaultMaxDepth;
};

Json parse_strict(std::string_view text, const StrictOptions& options = {});
OrderedJson parse_strict_ordered(std::string_view text, const StrictOptions& options = {});

// Byte counts read through a value's first byte, its last byte, and the
// closing quote of its key (members of objects only).
struct ValuePlaces {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t key_end = 0;
};

// A parsed value together with the places of all values inside it. The value
// must not be changed while errors are located against it.
class Document {
 public:
  const Json& value() const { return value_; }

  // The error with the position its subject had in the text; an error that is
  // already located, or whose subject is not in this document, is returned as is.
  ParseError locate(const ParseError& error) const;

  // Runs read(value()) and rethrows any ParseError located.
  template <class F>
  decltype(auto) read(F&& read_fn) const {
    try {
      return read_fn(value_);
    } catch (const ParseError& e) {
      throw locate(e);
    }
  }

 private:
  friend Document parse_document(std::string_view text, const StrictOptions& options);
  using Places = struct ValuePlaces;
  Json value_;
  std::vector<std::size_t> line_starts_;
  std::unordered_map<const Json*, Places> places_;
};

Document parse_document(std::string_view text, const StrictOptions& options = {});

// The value with the members of every object, at every level, in ascending
// byte order of their names; arrays keep their order.
Json sort_members(const Json& value);

// ---- record helpers ---------------------------------------------------------

// How a value is named in error texts: "integer `5`", "floating point `1.0`",
// "string \"a\"", "boolean `true`", "null", "sequence", "map".
std::string describe_found(const Json& value);
// "invalid type: <found>, expected <expected>"
ParseError invalid_type(const Json& found, std::string_view expected);

// The member of an object by name, or of an array-form record by position;
// nullptr when absent (also when the value is neither object nor array).
const Json* record_field(const Json& record, std::size_t index, std::string_view name);

// Requires an object, or an array of min_len..max_len elements; otherwise
// "invalid type: <found>, expected struct <name>" or
// "invalid length N, expected struct <name> with M elements".
void require_record(const Json& record, std::string_view struct_name, std::size_t min_len,
                    std::size_t max_len);

// Refuses any member not in `known`:
// "unknown field `k`, expected one of `a`, `b`".
void reject_unknown_fields(const Json& object, std::initializer_list<std::string_view> known);
// "unknown variant `v`, expected one of `a`, `b`" unless value is among known.
void require_variant(std::string_view value, std::initializer_list<std::string_view> known);
// The same for a JSON string value (refused with invalid_type when not a string).
std::string read_variant(const Json& value, std::initializer_list<std::string_view> known);

// Value conversions; refuse other types, fractions and out-of-range numbers.
std::uint8_t as_u8(const Json& value);
std::uint16_t as_u16(const Json& value);
std::uint32_t as_u32(const Json& value);
std::uint64_t as_u64(const Json& value);
std::int64_t as_i64(const Json& value);
std::string as_string(const Json& value);
bool as_bool(const Json& value);

// Required members of an object: "missing field `key`" when absent.
std::uint16_t get_u16(const Json& obj, std::string_view key);
std::uint32_t get_u32(const Json& obj, std::string_view key);
std::uint64_t get_u64(const Json& obj, std::string_view key);
std::int64_t get_i64(const Json& obj, std::string_view key);
std::string get_string(const Json& obj, std::string_view key);
bool get_bool(const Json& obj, std::string_view key);

// Optional members: absent or null give nullopt.
std::optional<std::uint16_t> get_optional_u16(const Json& obj, std::string_view key);
std::optional<std::uint32_t> get_optional_u32(const Json& obj, std::string_view key);
std::optional<std::uint64_t> get_optional_u64(const Json& obj, std::string_view key);
std::optional<std::int64_t> get_optional_i64(const Json& obj, std::string_view key);
std::optional<std::string> get_optional_string(const Json& obj, std::string_view key);
std::optional<bool> get_optional_bool(const Json& obj, std::string_view key);

// Appends `text` as a JSON string in the compact form of hand-written canonical texts:
// the two-character escapes, \u00XX for other controls, every other byte as it is.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace quillora::json
