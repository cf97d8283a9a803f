/*
 * Pins down the strict JSON parser and the record readers built on it, mostly through tables that
 * compare whole error messages, so a change in wording or column fails a row. Input text goes
 * through the parser, and thrown parse errors are turned into strings by small helpers, which lets
 * one table hold both refusals and successes. The StrictJson tests cover parsing and member order,
 * the JsonRecords tests cover typed access to parsed values, and the last test covers string
 * output and its way back through the parser.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>

namespace json = quillora::json;
using quillora::Json;

namespace {

// The error text of a failing call, or "" when it succeeds.
std::string error_of(const std::function<void()>& call) {
  try {
    // Only ParseError becomes text. Another exception type escapes to GoogleTest and fails the
    // test, so it can't pass for an expected message.
    call();
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

std::string parse_error(std::string_view text) {
  return error_of([&] { json::parse_strict(text); });
}

// Opening bracket n stands in column n, so nested(3) is "[[[]]]" and a refusal of level 128 must
// name column 128.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

}  // namespace

TEST(StrictJson, DescribesSyntaxFaultsWithTheirPosition) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"x":{"b":1,"b":null}})", "duplicate field `b` at line 1 column 15"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"{\n  \"a\": tru }", "expected ident at line 2 column 11"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(StrictJson, LimitsNestingDepth) {
  EXPECT_EQ(parse_error(nested(127)), "");
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  json::StrictOptions shallow;
  // A container that would reach max_depth is refused, so 3 admits two levels: an array inside an
  // object passes, and an object inside that array throws. The default follows the same rule, with
  // 127 levels accepted and the 128th refused.
  shallow.max_depth = 3;
  EXPECT_NO_THROW(json::parse_strict(R"({"a":[1]})", shallow));
  EXPECT_THROW(json::parse_strict(R"({"a":[{}]})", shallow), json::ParseError);
}

TEST(StrictJson, KeepsIntegersApartFromFractions) {
  struct Case {
    std::string_view text;
    Json::value_t type;
  };
  // Integers stay integers while they fit 64 bits; one step past either end, as with
  // 18446744073709551616, they become floats instead of errors. A fraction or exponent makes a
  // float even when the value is whole. "-0" is a float because an integer can't hold its sign.
  // 1E-400 is accepted although 1e400 is out of range.
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-1", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"-0", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"1e3", Json::value_t::number_float},
      {"1E-400", Json::value_t::number_float},
  };
  for (const auto& c : cases) EXPECT_EQ(json::parse_strict(c.text).type(), c.type) << c.text;
  // Comparing with -0.0 would prove nothing, since it equals 0.0; only the sign bit tells them
  // apart.
  EXPECT_TRUE(std::signbit(json::parse_strict("-0").get<double>()));
  EXPECT_EQ(json::parse_strict("2.5e1").get<double>(), 25.0);
}

TEST(StrictJson, DecodesStringsAndHonoursOptions) {
  // The raw literal leaves the escapes for the parser to decode, while the compiler decodes those
  // in the expected text. The two surrogate escapes must join into the single character U+1F600.
  EXPECT_EQ(json::parse_strict(R"("\u00e9\ud83d\ude00\n\/")").get<std::string>(), "\u00e9\U0001F600\n/");
  EXPECT_EQ(json::parse_strict(R"({"err\u006eo":1})").contains("errno"), true);

  json::StrictOptions lenient;
  lenient.reject_bom = false;
  lenient.reject_duplicates = false;
  // With both checks off the byte order mark is skipped and the later of two equal keys wins.
  EXPECT_EQ(json::parse_strict("\xEF\xBB\xBF {\"a\":1,\"a\":2}", lenient)["a"], 2);

  const auto ordered = json::parse_strict_ordered(R"({"b":1,"a":2})");
  EXPECT_EQ(ordered.begin().key(), "b");
}

TEST(StrictJson, KeepsMemberOrderAndFindsRepeatsInLargeObjects) {
  EXPECT_EQ(json::parse_strict(R"({"b":1,"a":{"d":2,"c":3}})").dump(), R"({"b":1,"a":{"d":2,"c":3}})");

  // Past a handful of members repeats are found through an index, not a scan.
  std::string large = "{";
  // Leaves the object open after a comma so that the cases below can add their own last member.
  // The text is 341 bytes long: the brace, ten members of 7 bytes and thirty of 9. A repeated "m3"
  // then fills columns 342 to 345, and the error names its closing quote.
  for (int i = 0; i < 40; ++i) large += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_EQ(json::parse_strict(large + "\"z\":0}").size(), 41u);
  EXPECT_EQ(parse_error(large + "\"m3\":0}"), "duplicate field `m3` at line 1 column 345");
  EXPECT_EQ(parse_error(R"({"a":1,"b":2,"a":3})"), "duplicate field `a` at line 1 column 16");

  json::StrictOptions lenient;
  lenient.reject_duplicates = false;
  // A tolerated repeat overwrites the value in place: "a" keeps its first position but takes the
  // last value.
  EXPECT_EQ(json::parse_strict(R"({"a":1,"b":2,"a":3})", lenient).dump(), R"({"a":3,"b":2})");
  // Repeats one early and one final member, so the index must lead to the right slots. Neither
  // repeat may append, which is why the size stays 40 and "m39" is still last.
  const Json repeated = json::parse_strict(large + "\"m3\":-1,\"m39\":-2}", lenient);
  EXPECT_EQ(repeated.size(), 40u);
  EXPECT_EQ(repeated["m3"], -1);
  EXPECT_EQ(repeated["m39"], -2);
  EXPECT_EQ(std::prev(repeated.end()).key(), "m39");
}

TEST(StrictJson, SortMembersOrdersObjectsAtEveryLevel) {
  // "B" sorts before "a", and "é" after "e", so the order follows character codes rather than a
  // language's alphabet. Objects inside arrays are sorted too, but array elements keep their
  // places.
  const Json value = json::parse_strict(R"({"b":[{"z":1,"y":2}],"B":{"é":1,"e":2},"a":null})");
  EXPECT_EQ(json::sort_members(value).dump(), R"({"B":{"e":2,"é":1},"a":null,"b":[{"y":2,"z":1}]})");
  EXPECT_EQ(json::sort_members(Json::array({3, "x"})).dump(), R"([3,"x"])");
}

TEST(JsonRecords, FieldReadersRefuseWrongTypesAndRanges) {
  // Parsing runs inside error_of as well, so a malformed body would show up as a wrong message in
  // its row.
  const auto read = [](std::string_view body, auto reader) {
    return error_of([&] { reader(json::parse_strict(body), "v"); });
  };
  struct Case {
    std::string_view body;
    std::function<void(const Json&, std::string_view)> reader;
    std::string_view error;
  };
  // The integer rows sit on both sides of a limit: 4294967295 fits u32 and 4294967296 doesn't. A
  // number of the wrong kind is a type error, not a range error, so 1.0 is refused for u32 and -0,
  // which parses as a float, for i64. A null counts as present with the wrong type, while an
  // absent key is a missing field. as_u8 takes the value itself, so a lambda looks up the key
  // first.
  const Case cases[] = {
      {R"({"v":4294967295})", json::get_u32, ""},
      {R"({"v":4294967296})", json::get_u32, "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":-1})", json::get_u32, "invalid value: integer `-1`, expected u32"},
      {R"({"v":1.0})", json::get_u32, "invalid type: floating point `1.0`, expected u32"},
      {R"({"v":"5"})", json::get_u32, "invalid type: string \"5\", expected u32"},
      {R"({"v":null})", json::get_u32, "invalid type: null, expected u32"},
      {R"({"v":65535})", json::get_u16, ""},
      {R"({"v":65536})", json::get_u16, "invalid value: integer `65536`, expected u16"},
      {R"({"v":256})", [](const Json& o, std::string_view k) { json::as_u8(o.at(std::string(k))); },
       "invalid value: integer `256`, expected u8"},
      {R"({"v":true})", json::get_u64, "invalid type: boolean `true`, expected u64"},
      {R"({})", json::get_u64, "missing field `v`"},
      {R"({"v":18446744073709551615})", json::get_u64, ""},
      {R"({"v":-9223372036854775808})", json::get_i64, ""},
      {R"({"v":9223372036854775808})", json::get_i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"v":-0})", json::get_i64, "invalid type: floating point `-0.0`, expected i64"},
      {R"({"v":5})", json::get_string, "invalid type: integer `5`, expected a string"},
      {R"({"v":{}})", json::get_string, "invalid type: map, expected a string"},
      {R"({"v":[]})", json::get_bool, "invalid type: sequence, expected a boolean"},
      {R"([1])", json::get_bool, "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.body, c.reader), c.error) << c.body;

  // Optional readers treat null and absence alike, but a present value of the wrong type still
  // throws.
  const Json obj = json::parse_strict(R"({"n":null,"s":"x","u":7})");
  EXPECT_EQ(json::get_optional_string(obj, "n"), std::nullopt);
  EXPECT_EQ(json::get_optional_string(obj, "absent"), std::nullopt);
  EXPECT_EQ(json::get_optional_string(obj, "s"), "x");
  EXPECT_EQ(json::get_optional_u32(obj, "u"), 7U);
  EXPECT_THROW(json::get_optional_bool(obj, "s"), json::ParseError);
}

TEST(JsonRecords, ObjectAndArrayFormsReadTheSameFields) {
  const Json as_object = json::parse_strict(R"({"api_port":8080,"notes_dir":"/n"})");
  // The array form finds fields by index and the object form by name, so the object above can list
  // api_port first although its index is 1. A field absent from either form comes back as a null
  // pointer, to be checked before dereferencing.
  const Json as_array = json::parse_strict(R"(["/n",8080])");
  for (const Json* record : {&as_object, &as_array}) {
    EXPECT_NO_THROW(json::require_record(*record, "CliConfig", 2, 2));
    EXPECT_EQ(json::as_string(*json::record_field(*record, 0, "notes_dir")), "/n");
    EXPECT_EQ(json::as_u32(*json::record_field(*record, 1, "api_port")), 8080U);
    EXPECT_EQ(json::record_field(*record, 2, "other"), nullptr);
  }
  EXPECT_EQ(error_of([] { json::require_record(Json::array({1}), "CliConfig", 2, 2); }),
            "invalid length 1, expected struct CliConfig with 2 elements");
  EXPECT_EQ(error_of([] { json::require_record(Json("x"), "CliConfig", 2, 2); }),
            "invalid type: string \"x\", expected struct CliConfig");
  EXPECT_EQ(error_of([] { json::reject_unknown_fields(Json{{"kind", 1}, {"html", 2}}, {"kind", "text"}); }),
            "unknown field `html`, expected one of `kind`, `text`");
  // Variant names are matched with regard to case, so "URL" is not "url".
  EXPECT_EQ(error_of([] { json::require_variant("URL", {"article", "selection", "url"}); }),
            "unknown variant `URL`, expected one of `article`, `selection`, `url`");
  EXPECT_EQ(error_of([] { json::require_variant("url", {"article", "selection", "url"}); }), "");
}

TEST(JsonRecords, DocumentAddsTheReadersPositionToFieldErrors) {
  struct Case {
    std::string_view body;
    std::function<void(const Json&)> read;
    std::string_view error;
  };
  // The position depends on the fault. A missing field or wrong length points at the closing
  // bracket of its container, an unknown field at the closing quote of its key, and a wrong scalar
  // at its last byte: "5" in {"errno":"5"} ends in column 12. A wrongly typed map points at its
  // opening brace, column 10 in {"errno":{}}.
  const Case cases[] = {
      {R"({"list":[]})", [](const Json& v) { json::get_i64(v, "errno"); },
       "missing field `errno` at line 1 column 11"},
      {R"({"errno":"5"})", [](const Json& v) { json::get_i64(v, "errno"); },
       "invalid type: string \"5\", expected i64 at line 1 column 12"},
      {R"({"errno":{}})", [](const Json& v) { json::get_i64(v, "errno"); },
       "invalid type: map, expected i64 at line 1 column 10"},
      {"{\n \"a\": 1,\n \"b\": 2.5\n}", [](const Json& v) { json::get_u32(v, "b"); },
       "invalid type: floating point `2.5`, expected u32 at line 3 column 9"},
      {"{\n \"b\": 1\n}\n", [](const Json& v) { json::get_u32(v, "c"); },
       "missing field `c` at line 3 column 1"},
      {R"({"kind":"url","html":"x"})", [](const Json& v) { json::reject_unknown_fields(v, {"kind"}); },
       "unknown field `html`, expected one of `kind` at line 1 column 20"},
      {R"(["/n"])", [](const Json& v) { json::require_record(v, "CliConfig", 2, 2); },
       "invalid length 1, expected struct CliConfig with 2 elements at line 1 column 6"},
      {R"({"kind":"URL"})", [](const Json& v) { json::read_variant(v["kind"], {"url"}); },
       "unknown variant `URL`, expected one of `url` at line 1 column 13"},
      {R"([{"a":[1,{"x":true}]}])",
       [](const Json& v) { json::get_string(*json::record_field(v[0]["a"][1], 0, "x"), "y"); },
       "invalid type: boolean `true`, expected a map at line 1 column 18"},
  };
  for (const auto& c : cases) {
    const auto doc = json::parse_document(c.body);
    EXPECT_EQ(error_of([&] { doc.read([&](const Json& v) { c.read(v); }); }), c.error) << c.body;
  }
  // An error about a value outside the document stays as it was.
  const auto doc = json::parse_document("{}");
  // Equal in content to the parsed "{}", yet a separate value, so matching content must not be
  // enough to earn a position.
  const Json other = Json::object();
  EXPECT_EQ(error_of([&] { doc.read([&](const Json&) { json::get_u32(other, "k"); }); }), "missing field `k`");
}

TEST(JsonQuoted, EscapesControlsAndKeepsOtherBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"中/\x7f", "\"中/\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::quoted(c.in), c.out);
    EXPECT_EQ(json::parse_strict(json::quoted(c.in)).get<std::string>(), c.in);
  }
}
