/*
 * Tests the strict JSON reader, the two writers and the typed decode helpers declared in
 * base/json.h. Most reader tests are tables of ParseCase run through check. check parses with the
 * case's options, then compares either the value re-written by dump_ordered or the error text.
 * Writer tests compare dump_compact, whose keys come out in byte order, with dump_ordered, which
 * keeps insertion order, and check that ill-formed UTF-8 is written as utf8::repair writes it.
 * Decode tests run as_string, as_bool, as_u64 and as_i64 on each parsed value and compare the
 * value or the error message.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "base/utf8.h"

namespace quorvel::base::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Returns depth opening brackets followed by as many closing ones, so depth 3 gives [[[]]]. Each
// bracket pair is one level for the depth limit cases.
std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each case: input, options, and either the compact re-written value or the
// exact error text ("*" prefix: the error only has to contain the rest).
struct ParseCase {
  std::string name, text;
  StrictOptions options;
  // Picks how want is read: the expected dump_ordered output when true, the expected error text
  // when false.
  bool ok;
  std::string want;
};

// ASSERT inside this helper returns from the helper only, so one failing case still lets the rest
// of its table run. The streamed text after each assertion is built only when that assertion
// fails. So got.error() is read only when there is no value, and *got is dumped only when there is
// one.
void check(const ParseCase& c) {
  auto got = parse_strict(c.text, c.options);
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(dump_ordered(*got), c.want) << c.name;
  } else {
    ASSERT_FALSE(got.has_value()) << c.name << ": parsed as " << dump_ordered(*got);
    if (c.want.starts_with("*")) {
      EXPECT_NE(got.error().message().find(c.want.substr(1)), std::string::npos)
          << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

// By the DuplicateKeys table, the default options refuse a repeated key. kKeepLast keeps the
// member at the first key's place with the last value, so {"a":1,"b":2,"a":{"c":3}} becomes
// {"a":{"c":3},"b":2}. kKeepAll keeps every member.
constexpr StrictOptions kKeepLast{.duplicates = DuplicateKeys::kKeepLast};
constexpr StrictOptions kKeepAll{.duplicates = DuplicateKeys::kKeepAll};

TEST(JsonParseStrict, DuplicateKeys) {
  const ParseCase cases[] = {
      {"top level", R"({"a":1,"a":2})", {}, false, "duplicate field `a`"},
      {"deep", R"([{"x":{"k":1,"j":[],"k":2}}])", {}, false, "duplicate field `k`"},
      {"after escapes", R"({"a":1,"\u0061":2})", {}, false, "duplicate field `a`"},
      {"sibling objects", R"([{"k":1},{"k":2}])", {}, true, R"([{"k":1},{"k":2}])"},
      {"nested same key", R"({"k":{"k":1}})", {}, true, R"({"k":{"k":1}})"},
      {"members keep text order", R"({"b":1,"a":2})", {}, true, R"({"b":1,"a":2})"},
      {"keep last", R"({"a":1,"b":2,"a":{"c":3}})", kKeepLast, true, R"({"a":{"c":3},"b":2})"},
      {"keep last deep", R"([{"a":[1],"a":[2]}])", kKeepLast, true, R"([{"a":[2]}])"},
      {"keep all", R"({"a":1,"b":2,"a":3})", kKeepAll, true, R"({"a":1,"b":2,"a":3})"},
  };
  for (const auto& c : cases) check(c);
}

// Under kKeepAll, items() yields all three members in text order, with t twice, and at("t")
// returns the first t, whose value is x.
TEST(JsonParseStrict, KeepAllShowsEveryMemberAndFindSeesTheFirst) {
  auto v = parse_strict(R"({"t":"x","u":0,"t":"y"})", kKeepAll);
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "u", "t"}));
  EXPECT_EQ(v->at("t"), "x");
}

// The default limit admits 127 nested levels and refuses 128. Each array or object is one level,
// and a scalar needs none, so even max_depth 0 accepts 7. A byte-order mark is refused unless
// refuse_bom is false, and even then it is skipped only as the very first bytes.
TEST(JsonParseStrict, FramingAndDepth) {
  StrictOptions depth2{.max_depth = 2};
  StrictOptions allow_bom{.refuse_bom = false};
  // In "deep container late", the third level appears only in the second element, so depth is
  // checked throughout the text, not only along the first path. "trailing value" fails at column
  // 3, where the second {} starts.
  const ParseCase cases[] = {
      {"white space around", " \r\n\t{} \n", {}, true, "{}"},
      {"bom", "\xEF\xBB\xBF{}", {}, false, "byte-order mark before the JSON text"},
      {"bom skipped", "\xEF\xBB\xBF{}", allow_bom, true, "{}"},
      {"bom after space", " \xEF\xBB\xBF{}", allow_bom, false, "*parse error at line 1"},
      {"trailing value", "{}{}", {}, false, "*parse error at line 1, column 3"},
      {"trailing word", "1 x", {}, false, "*parse error"},
      {"empty", "", {}, false, "*parse error"},
      {"blank", "  ", {}, false, "*parse error"},
      {"trailing comma", "[1,]", {}, false, "*parse error"},
      {"comment", "// c\n{}", {}, false, "*parse error"},
      {"single quotes", "'a'", {}, false, "*parse error"},
      {"bare word", "NaN", {}, false, "*parse error"},
      {"raw control character", "\"a\nb\"", {}, false, "*parse error"},
      {"127 levels", nested_arrays(127), {}, true, nested_arrays(127)},
      {"128 levels", nested_arrays(128), {}, false, "nesting deeper than 127 levels"},
      {"deep container late", "[[1],[[2]]]", depth2, false, "nesting deeper than 2 levels"},
      {"object level counts", R"({"a":{"b":1}})", depth2, true, R"({"a":{"b":1}})"},
      {"object too deep", R"([{"a":{}}])", depth2, false, "nesting deeper than 2 levels"},
      {"scalars need no depth", "7", StrictOptions{.max_depth = 0}, true, "7"},
  };
  for (const auto& c : cases) check(c);
}

// The library's reader would stop at a NUL byte as at the end of the text.
TEST(JsonParseStrict, ARawNulByteAnywhereFails) {
  using namespace std::string_literals;
  const ParseCase cases[] = {
      {"after the value", "{\"a\":1}\0garbage"s, {}, false, "NUL byte in the JSON text at byte 7"},
      {"after white space", "[1] \0"s, {}, false, "NUL byte in the JSON text at byte 4"},
      {"in a string", "\"a\0b\""s, {}, false, "NUL byte in the JSON text at byte 2"},
      {"alone", "\0"s, {}, false, "NUL byte in the JSON text at byte 0"},
      {"escaped in a string", R"("a\u0000b")", {}, true, R"("a\u0000b")"},
  };
  for (const auto& c : cases) check(c);
}

// Raw bytes that are not well-formed UTF-8 fail with an ill-formed UTF-8 error, including an
// encoded surrogate and a cut-off sequence. Escaped surrogates must come as a high-low pair; the
// pair combines into one character, which is written raw.
TEST(JsonParseStrict, Unicode) {
  const ParseCase cases[] = {
      {"invalid byte", "\"a\xFF\"", {}, false, "*ill-formed UTF-8"},
      {"invalid in key", "{\"\xC0\xAF\":1}", {}, false, "*ill-formed UTF-8"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", {}, false, "*ill-formed UTF-8"},
      {"truncated sequence", "\"\xE2\x82\"", {}, false, "*ill-formed UTF-8"},
      {"lone high surrogate", R"("\ud800")", {}, false, "*surrogate"},
      {"lone low surrogate", R"("\udc00x")", {}, false, "*surrogate"},
      {"surrogate pair", R"("\ud83d\ude00")", {}, true, "\"😀\""},
      {"raw non-ASCII", "\"中文\"", {}, true, "\"中文\""},
  };
  for (const auto& c : cases) check(c);
  // The error quotes the offending input, repaired.
  EXPECT_TRUE(utf8::is_valid(parse_strict("\"a\xFF\"").error().message()));
}

// The parsed type shows the rules. A non-negative integer that fits 64 bits is unsigned, and a
// negative one that fits signed 64 bits is signed. A fraction, an exponent, minus zero or a value
// beyond those ranges gives a double, which is written with a fraction part, so 2E1 becomes 20.0.
// 1e-400 underflows to 0.0.
TEST(JsonParseStrict, NumbersKeepTheirWrittenForm) {
  using Type = ordered_json::value_t;
  struct Case {
    std::string text;
    Type type;
    std::string dumped;
  } cases[] = {
      {"0", Type::number_unsigned, "0"},
      {"-0", Type::number_float, "-0.0"},
      {"-0.0", Type::number_float, "-0.0"},
      {"1", Type::number_unsigned, "1"},
      {"1.0", Type::number_float, "1.0"},
      {"1e0", Type::number_float, "1.0"},
      {"2E1", Type::number_float, "20.0"},
      {"-1", Type::number_integer, "-1"},
      {"18446744073709551615", Type::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Type::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775808", Type::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Type::number_float, "-9.223372036854776e+18"},
      {"1e-400", Type::number_float, "0.0"},
  };
  for (const auto& c : cases) {
    // The brackets put a delimiter after each number, and at(0) reads it back. The bare -0 check
    // below covers a number that ends the text.
    auto v = parse_strict("[" + c.text + "]");
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->at(0).type(), c.type) << c.text;
    EXPECT_EQ(dump_ordered(v->at(0)), c.dumped) << c.text;
  }
  // -0 is told apart also when it ends the text.
  EXPECT_TRUE(parse_strict("-0")->is_number_float());
  EXPECT_TRUE(std::signbit(parse_strict("-0")->get<double>()));

  // A value too large for a double fails the whole parse with a number overflow message, even when
  // it is nested inside an object.
  for (std::string text : {"1e400", "-1e400", R"({"ignored":[1e309]})"}) {
    auto v = parse_strict(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_NE(v.error().message().find("number overflow"), std::string::npos)
        << v.error().message();
  }
  // None of these is in the JSON number grammar: a leading zero, a plus sign, no digit after the
  // point or exponent, no digit before the point, a lone minus, and hex.
  for (std::string text : {"01", "+1", "1.", ".5", "-", "0x10", "1e"}) {
    EXPECT_FALSE(parse_strict(text).has_value()) << text;
  }
}

// Keys come out in byte order at every level. The empty key is first, uppercase Z and B come
// before lowercase letters, a comes before aa, and the two-byte é follows every ASCII key.
TEST(JsonWrite, CompactSortsKeysByBytesAtEveryLevel) {
  json v = {{"é", 1}, {"a", {{"b", 2}, {"B", 3}}}, {"Z", 3}, {"aa", 4}, {"", 5}};
  EXPECT_EQ(dump_compact(v), R"({"":5,"Z":3,"a":{"B":3,"b":2},"aa":4,"é":1})");
}

// ordered_json keeps members in the order they were set, and dump_ordered writes them that way,
// with null and an empty nested array written compactly.
TEST(JsonWrite, OrderedKeepsInsertionOrder) {
  ordered_json m;
  m["role"] = "user";
  m["text"] = "hi";
  m["createdAt"] = nullptr;
  ordered_json list = ordered_json::array({m, ordered_json::array()});
  EXPECT_EQ(dump_ordered(list), R"([{"role":"user","text":"hi","createdAt":null},[]])");
}

TEST(JsonWrite, Escapes) {
  json v = std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f é😀");
  EXPECT_EQ(dump_compact(v), "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é😀\"");
  EXPECT_EQ(dump_compact(json{{"n", -5}, {"u", 5u}, {"f", 1.5}}), R"({"f":1.5,"n":-5,"u":5})");
}

// Ill-formed UTF-8 in keys and strings is written with U+FFFD in place of the bad bytes. The
// cut-off \xE2\x82 gives one replacement, the encoded surrogate gives three, and a stray \x80
// gives one.
TEST(JsonWrite, InvalidUtf8IsReplacedAsRepairDoes) {
  EXPECT_EQ(dump_compact(json{{"k\xFF", "a\xE2\x82"}}), "{\"k\uFFFD\":\"a\uFFFD\"}");
  EXPECT_EQ(dump_ordered(ordered_json::array({"\xED\xA0\x80", "中\x80文"})),
            "[\"\uFFFD\uFFFD\uFFFD\",\"中\uFFFD文\"]");

  // The fixed seed makes every run use the same 2000 strings of 0 to 23 bytes, drawn from 0x20 to
  // 0xFF. That range has no control bytes, and quote and backslash become x, so nothing needs
  // escaping and the output must equal the repaired input between quotes.
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 24, '\0');
    for (auto& ch : s) {
      ch = static_cast<char>(0x20 + rng() % 0xE0);
      if (ch == '"' || ch == '\\') ch = 'x';  // nothing to escape
    }
    ASSERT_EQ(dump_compact(json(s)), "\"" + utf8::repair(s) + "\"") << s;
  }
}

// Each reader accepts only its own JSON type; any other type gives "invalid type" naming what was
// found. An integer that is out of range for the reader gives "invalid value" instead, as -5 for
// as_u64 or 18446744073709551615 for as_i64. Anything parsed as a double, -0 and 2e1 included, is
// refused by both integer readers.
TEST(JsonDecode, TypedReads) {
  // Each case: JSON text, then the outcome of as_string, as_bool, as_u64 and
  // as_i64 (a value written as JSON, or the error text).
  struct Case {
    std::string text, as_string, as_bool, as_u64, as_i64;
  } cases[] = {
      {R"("x")", R"("x")", R"(invalid type: string "x", expected a boolean)",
       R"(invalid type: string "x", expected u64)", R"(invalid type: string "x", expected i64)"},
      {"true", "invalid type: boolean `true`, expected a string", "true",
       "invalid type: boolean `true`, expected u64", "invalid type: boolean `true`, expected i64"},
      {"null", "invalid type: null, expected a string", "invalid type: null, expected a boolean",
       "invalid type: null, expected u64", "invalid type: null, expected i64"},
      {"5", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a boolean", "5", "5"},
      {"-5", "invalid type: integer `-5`, expected a string",
       "invalid type: integer `-5`, expected a boolean",
       "invalid value: integer `-5`, expected u64", "-5"},
      {"-0", "invalid type: floating point `-0.0`, expected a string",
       "invalid type: floating point `-0.0`, expected a boolean",
       "invalid type: floating point `-0.0`, expected u64",
       "invalid type: floating point `-0.0`, expected i64"},
      {"2e1", "invalid type: floating point `20.0`, expected a string",
       "invalid type: floating point `20.0`, expected a boolean",
       "invalid type: floating point `20.0`, expected u64",
       "invalid type: floating point `20.0`, expected i64"},
      {"18446744073709551615", "invalid type: integer `18446744073709551615`, expected a string",
       "invalid type: integer `18446744073709551615`, expected a boolean",
       "18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
      {"9223372036854775807", "invalid type: integer `9223372036854775807`, expected a string",
       "invalid type: integer `9223372036854775807`, expected a boolean", "9223372036854775807",
       "9223372036854775807"},
      {"-9223372036854775808", "invalid type: integer `-9223372036854775808`, expected a string",
       "invalid type: integer `-9223372036854775808`, expected a boolean",
       "invalid value: integer `-9223372036854775808`, expected u64", "-9223372036854775808"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected a string",
       "invalid type: floating point `1.8446744073709552e+19`, expected a boolean",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64",
       "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {"[1]", "invalid type: sequence, expected a string",
       "invalid type: sequence, expected a boolean", "invalid type: sequence, expected u64",
       "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected a string", "invalid type: map, expected a boolean",
       "invalid type: map, expected u64", "invalid type: map, expected i64"},
  };
  // A success is written as JSON through ordered_json, so a string shows quoted and a number as
  // digits; a failure gives its message. Both kinds then compare against one string column.
  auto outcome = [](const auto& r) {
    return r.has_value() ? dump_ordered(ordered_json(*r)) : r.error().message();
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(outcome(as_string(*v)), c.as_string) << c.text;
    EXPECT_EQ(outcome(as_bool(*v)), c.as_bool) << c.text;
    EXPECT_EQ(outcome(as_u64(*v)), c.as_u64) << c.text;
    EXPECT_EQ(outcome(as_i64(*v)), c.as_i64) << c.text;
  }
  // Values built in code may hold a non-negative signed integer.
  EXPECT_EQ(as_u64(ordered_json(int64_t{7})).value(), 7u);
}

// These build the messages used when decoding structs. invalid_type quotes a string value with
// JSON escapes, as the quote and line feed in the expected text show.
TEST(JsonDecode, FieldMessages) {
  EXPECT_EQ(invalid_length(4, "struct ListQueryPayload with 5 elements").message(),
            "invalid length 4, expected struct ListQueryPayload with 5 elements");
  EXPECT_EQ(duplicate_field("conversationId").message(), "duplicate field `conversationId`");
  EXPECT_EQ(missing_field("firstLocalToCloudPreviewDone").message(),
            "missing field `firstLocalToCloudPreviewDone`");
  EXPECT_EQ(invalid_type(ordered_json("a\"b\n"), "struct CurationPayload").message(),
            R"(invalid type: string "a\"b\n", expected struct CurationPayload)");
}

}  // namespace
}  // namespace quorvel::base::json
