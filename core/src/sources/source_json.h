// JSON values in agent files: parsing one record, reading its fields, its
// message content and its times.
//
// `RecordParser` parses one JSON text (one line of a session file) with
// simdjson; the value it returns lives until the next parse. The text must
// be followed by kRecordPadding readable bytes (their content does not
// matter). An integer too large for 64 bits, which simdjson refuses, is read
// as a floating-point number instead, as other JSON readers do. When an
// object repeats a key, the last member counts.
//
// `extract_content_text` turns a message's content (a text, or a list of
// typed items) into one text. `parse_timestamp_ms` reads a time given as
// seconds or milliseconds since 1970, as RFC 3339 text with an offset, or as
// "YYYY-MM-DD HH:MM:SS" in UTC; times outside the years 1 to 9999 give none.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::sources {

using JsonValue = simdjson::dom::element;

inline constexpr size_t kRecordPadding = simdjson::SIMDJSON_PADDING;

class RecordParser {
 public:
  // The value of `text`, or none when it is not one JSON text.
  std::optional<JsonValue> parse(std::string_view text);

 private:
  simdjson::dom::parser parser_;
  std::string reparse_;
};

// The member `key` of an object (the last one when repeated); none for a
// missing key or a value that is not an object.
std::optional<JsonValue> field(JsonValue value, std::string_view key);
// The text of a string value; none for anything else.
std::optional<std::string_view> as_text(std::optional<JsonValue> value);
bool is_true(std::optional<JsonValue> value);

// A text value unchanged; for a list, the non-blank `text` of each object
// item whose `type` is one of `kinds`, joined with line feeds; else "".
std::string extract_content_text(JsonValue value, std::span<const std::string_view> kinds);

// Milliseconds since 1970 from an integer (seconds when within
// -62135596800..=253402300799, else milliseconds) or a text; none otherwise
// and for results outside 0001-01-01T00:00:00.000Z..=9999-12-31T23:59:59.999Z.
std::optional<int64_t> parse_timestamp_ms(std::optional<JsonValue> value);
// The text forms alone: RFC 3339, else "%Y-%m-%d %H:%M:%S" as UTC.
std::optional<int64_t> parse_timestamp_text(std::string_view text);

}  // namespace quorvel::sources
