/*
 * Tests the record JSON helpers: RecordParser over padded text, then timestamp parsing from JSON
 * values and from text, content text extraction by item kinds, and field lookup with as_text and
 * is_true. Each test parses into one reused storage string through parse().
 */
#include "sources/source_json.h"

#include <gtest/gtest.h>

#include <array>

namespace quorvel::sources {
namespace {

// `json` as a padded text for RecordParser.
std::string padded(std::string_view json) {
  // Appends kRecordPadding spaces after the JSON, so bytes past the end of the record can be read.
  std::string s(json);
  s.append(kRecordPadding, ' ');
  return s;
}

std::optional<JsonValue> parse(RecordParser& parser, std::string& storage, std::string_view json) {
  storage = padded(json);
  // The view covers only the JSON bytes; the padding lies past its end in storage.
  return parser.parse(std::string_view(storage.data(), json.size()));
}

TEST(ParseTimestamp, JsonValues) {
  struct Case {
    std::string_view json;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      // Integers: seconds inside the calendar range, milliseconds outside it.
      {"1700000000", 1700000000000},
      {"1700000000000", 1700000000000},
      {"0", 0},
      {"-62135596800", -62135596800000},
      {"253402300799", 253402300799000},
      {"253402300800", 253402300800},
      {"-62135596801", -62135596801},
      {"253402300799999", 253402300799999},
      {"253402300800000", std::nullopt},
      {"-62135596800001", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      // Floats, other kinds.
      {"1700000000.0", std::nullopt},
      {"1.7e9", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1700000000]", std::nullopt},
      {R"({"secs":1})", std::nullopt},
      // Texts.
      {R"("2024-01-02 03:04:05")", 1704164645000},
      {R"("2024-01-02T03:04:05Z")", 1704164645000},
      {R"("2024-01-02t03:04:05z")", 1704164645000},
      {R"("2024-01-02 03:04:05Z")", 1704164645000},
      {R"("2024-01-02T03:04:05.123456789+02:00")", 1704157445123},
      {R"("2024-01-02T03:04:05.9999999999-00:30")", 1704166445999},
      {R"("1700000000")", std::nullopt},
  };
  RecordParser parser;
  std::string storage;
  for (const auto& c : cases) {
    auto v = parse(parser, storage, c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    EXPECT_EQ(parse_timestamp_ms(v), c.ms) << c.json;
  }
  EXPECT_EQ(parse_timestamp_ms(std::nullopt), std::nullopt);
}

TEST(ParseTimestamp, TextForms) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {"2024-12-31T23:59:60Z", 1735689600000},  // a leap second
      {"0001-01-01T00:00:00Z", -62135596800000},
      {"9999-12-31T23:59:59.999Z", 253402300799999},
      {"9999-12-31T23:59:59.999-00:01", std::nullopt},  // past year 9999 in UTC
      {"0001-01-01T00:30:00+01:00", std::nullopt},      // before year 1 in UTC
      {"0000-06-01T00:00:00Z", std::nullopt},
      {"2024-01-02T03:04:05", std::nullopt},  // no offset, and "T" is not the blank
      {"2024-01-02T03:04:05+24:00", std::nullopt},
      {"2024-01-02T03:04:05+0200", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2023-02-29 00:00:00", std::nullopt},
      {"2024-02-29 00:00:00", 1709164800000},
      {"2024-01-02T24:00:00Z", std::nullopt},
      {"2024-01-02T03:04:05.Z", std::nullopt},
      {"2024-01-02T03:04:05Z ", std::nullopt},
      {"2024-1-2 3:4:5", 1704164645000},  // the plain form tolerates short fields
      {"2024-01-02  03:04:05", 1704164645000},
      {"2024-01-02 03:04:05.5", std::nullopt},
      {"2024-01-02 03:04", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp_text(c.text), c.ms) << c.text;
}

TEST(ExtractContentText, TextsAndTypedItems) {
  RecordParser parser;
  std::string storage;
  constexpr std::array<std::string_view, 1> kText = {"text"};
  constexpr std::array<std::string_view, 2> kInputOutput = {"input_text", "output_text"};
  struct Case {
    std::string_view json;
    std::span<const std::string_view> kinds;
    std::string_view want;
  };
  // Kept from the list with kind text: "a" and " c " unpadded, joined by a newline. Left out:
  // other types, a blank text, a missing or non-string text, a non-string type and the loose
  // string.
  const std::string_view items =
      R"([{"type":"text","text":"a"},{"type":"image","text":"b"},{"type":"text","text":"  "},)"
      R"({"type":"text","text":" c "},{"type":"text"},"loose",{"type":"input_text","text":"d"},)"
      R"({"type":"output_text","text":"e"},{"type":5,"text":"f"},{"type":"text","text":7}])";
  const Case cases[] = {
      {R"("  kept as is \n")", kText, "  kept as is \n"},
      {items, kText, "a\n c "},
      {items, kInputOutput, "d\ne"},
      {items, {}, ""},
      {R"("text without kinds")", {}, "text without kinds"},
      {"42", kText, ""},
      {R"({"type":"text","text":"not a list"})", kText, ""},
      {"null", kText, ""},
  };
  for (const auto& c : cases) {
    auto v = parse(parser, storage, c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    EXPECT_EQ(extract_content_text(*v, c.kinds), c.want) << c.json;
  }
}

TEST(RecordParser, ReadsWhatJsonReadersAccept) {
  RecordParser parser;
  std::string storage;
  auto v = parse(parser, storage, R"({"a":1,"b":"x","a":2})");
  ASSERT_TRUE(v.has_value());
  int64_t a = 0;
  // get() yields a false result when the read succeeds, hence ASSERT_FALSE. The last of the
  // repeated keys wins.
  ASSERT_FALSE(field(*v, "a")->get_int64().get(a));
  EXPECT_EQ(a, 2) << "the last of repeated members counts";
  EXPECT_EQ(as_text(field(*v, "b")), "x");
  EXPECT_EQ(field(*v, "missing"), std::nullopt);
  // as_text returns nullopt for a number; it does not convert.
  EXPECT_EQ(as_text(field(*v, "a")), std::nullopt);

  // An integer beyond 64 bits does not make the record malformed.
  v = parse(parser, storage, R"({"n":123456789012345678901234567890,"t":"kept","é":"ü"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(as_text(field(*v, "t")), "kept");
  EXPECT_EQ(as_text(field(*v, "\xC3\xA9")), "\xC3\xBC");
  // An integer too large for 64 bits is kept as a double instead of failing the record.
  EXPECT_TRUE(field(*v, "n")->is_double());

  // Rejected inputs include a truncated member, a second value after the first, an exponent beyond
  // double range and empty input.
  const std::string_view bad[] = {
      R"({"a":)",       "\xEF\xBB\xBF{}", "{\"a\":\"\xFF\"}", R"("\ud800")",
      R"({"a":1} {})", R"({"a":1e400})",  "",
  };
  for (std::string_view json : bad) {
    EXPECT_FALSE(parse(parser, storage, json).has_value()) << json;
  }

  // Only the JSON value true counts as true.
  v = parse(parser, storage, R"({"t":true,"f":false,"s":"true","n":1})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(is_true(field(*v, "t")));
  for (const char* key : {"f", "s", "n", "missing"}) EXPECT_FALSE(is_true(field(*v, key))) << key;
}

}  // namespace
}  // namespace quorvel::sources
