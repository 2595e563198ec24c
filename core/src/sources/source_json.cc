/*
 * Reads JSON records with simdjson and pulls fields, text and timestamps out of them for the
 * source parsers. RecordParser::parse tries simdjson first. Only on a number error does it reparse
 * the text with the strict general reader and feed that reader's compact output back to simdjson.
 * Timestamps may be RFC 3339 text, lenient "year-month-day hour:minute:second" UTC text, or
 * integers in seconds or milliseconds. Every result is bounded to the years one to 9999.
 */
#include "sources/source_json.h"

#include "base/json.h"
#include "base/utf8.h"

namespace quorvel::sources {
namespace {

namespace dom = simdjson::dom;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since 1970.
constexpr int64_t kMinSeconds = -62135596800;
constexpr int64_t kMaxSeconds = 253402300799;
constexpr int64_t kMinMillis = kMinSeconds * 1000;
constexpr int64_t kMaxMillis = kMaxSeconds * 1000 + 999;

std::optional<int64_t> in_range(std::optional<int64_t> ms) {
  if (!ms || *ms < kMinMillis || *ms > kMaxMillis) return std::nullopt;
  return ms;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Moving the start of the year to March puts the leap day last. For (1970,1,1): y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080, so 4·146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  // Floor division for negative years: y = −1 gives era −1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t days_in_month(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The caller must have checked 1 ≤ m ≤ 12 first; to_millis does this before it calls here.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

struct CivilTime {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

// Milliseconds since 1970 of a UTC calendar time, or none when a field is out
// of its range. A second of 60 is a leap second: 59 plus one more second of
// fraction.
std::optional<int64_t> to_millis(CivilTime t, int64_t offset_seconds) {
  // Short-circuiting runs the day check only after the month passes, so kDays is never indexed out
  // of range. No lower bounds are needed because the cursor only reads unsigned digits.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 60) {
    return std::nullopt;
  }
  // For example "23:59:60.5" becomes second 59 with 1.5e9 nanoseconds, so 1500 ms are added to the
  // start of second 59.
  if (t.second == 60) {
    t.second = 59;
    t.nanos += 1000000000;
  }
  int64_t secs = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 +
                 t.minute * 60 + t.second - offset_seconds;
  return secs * 1000 + t.nanos / 1000000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class TextCursor {
 public:
  explicit TextCursor(std::string_view s) : s_(s) {}

  bool done() const { return i_ == s_.size(); }
  bool literal(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Between `min` and `max` digits.
  bool number(size_t min, size_t max, int64_t* out) {
    size_t start = i_;
    int64_t v = 0;
    while (i_ < s_.size() && i_ - start < max && is_digit(s_[i_])) v = v * 10 + (s_[i_++] - '0');
    *out = v;
    return i_ - start >= min;
  }
  // Digits after a decimal point as nanoseconds; digits past the ninth are
  // read and ignored.
  bool fraction(int64_t* nanos) {
    size_t start = i_;
    int64_t v = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      if (i_ - start < 9) v = v * 10 + (s_[i_] - '0');
      ++i_;
    }
    // Pads to nine digits: ".5" reads 5 and becomes 500000000 ns.
    for (size_t n = i_ - start; n < 9; ++n) v *= 10;
    *nanos = v;
    // A decimal point with no digit after it fails.
    return i_ > start;
  }
  void skip_white_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || (s_[i_] >= '\t' && s_[i_] <= '\r'))) ++i_;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void advance() { ++i_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// YYYY-MM-DD("T"|"t"|" ")HH:MM:SS[.fraction]("Z"|"z"|("+"|"-")HH:MM).
std::optional<int64_t> parse_rfc3339(std::string_view s) {
  TextCursor in(s);
  CivilTime t;
  if (!in.number(4, 4, &t.year) || !in.literal('-') || !in.number(2, 2, &t.month) ||
      !in.literal('-') || !in.number(2, 2, &t.day)) {
    return std::nullopt;
  }
  if (!in.literal('T') && !in.literal('t') && !in.literal(' ')) return std::nullopt;
  if (!in.number(2, 2, &t.hour) || !in.literal(':') || !in.number(2, 2, &t.minute) ||
      !in.literal(':') || !in.number(2, 2, &t.second)) {
    return std::nullopt;
  }
  if (in.literal('.') && !in.fraction(&t.nanos)) return std::nullopt;
  int64_t offset = 0;
  if (!in.literal('Z') && !in.literal('z')) {
    // Anything other than "Z", "z", "+" or "-" leaves the sign at 0 and fails.
    int64_t sign = in.literal('+') ? 1 : in.literal('-') ? -1 : 0;
    int64_t oh = 0, om = 0;
    if (sign == 0 || !in.number(2, 2, &oh) || !in.literal(':') || !in.number(2, 2, &om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  }
  // Trailing text of any kind, white space included, rejects the whole value.
  if (!in.done()) return std::nullopt;
  return to_millis(t, offset);
}

// "%Y-%m-%d %H:%M:%S" read the lenient strftime way: numbers may be preceded
// by white space and have fewer digits than their width, a year may carry a
// sign, and the blank matches any run of white space.
std::optional<int64_t> parse_plain_utc(std::string_view s) {
  TextCursor in(s);
  CivilTime t;
  in.skip_white_space();
  if (in.peek() == '-' || in.peek() == '+') {
    bool negative = in.peek() == '-';
    in.advance();
    if (!in.number(1, 7, &t.year)) return std::nullopt;
    // More than seven digits after the sign are refused outright, not read in part.
    if (is_digit(in.peek())) return std::nullopt;  // far beyond any calendar we keep
    if (negative) t.year = -t.year;
  } else if (!in.number(1, 4, &t.year)) {
    return std::nullopt;
  }
  auto field = [&](int64_t* out) {
    in.skip_white_space();
    return in.number(1, 2, out);
  };
  if (!in.literal('-') || !field(&t.month) || !in.literal('-') || !field(&t.day)) {
    return std::nullopt;
  }
  in.skip_white_space();
  if (!field(&t.hour) || !in.literal(':') || !field(&t.minute) || !in.literal(':') ||
      !field(&t.second) || !in.done()) {
    return std::nullopt;
  }
  return to_millis(t, 0);
}

}  // namespace

std::optional<JsonValue> RecordParser::parse(std::string_view text) {
  JsonValue value;
  // With realloc_if_needed false, the parser reads the caller's buffer in place, so padding bytes
  // must follow the text. The returned element lives in parser_ and stays valid only until
  // parser_'s next parse.
  auto err = parser_.parse(text.data(), text.size(), /*realloc_if_needed=*/false).get(value);
  if (!err) return value;
  // Only a number error is worth a second try; any other error means the text is not usable JSON.
  if (err != simdjson::NUMBER_ERROR) return std::nullopt;
  // simdjson refuses integers beyond 64 bits; read the text with the general
  // reader, which keeps them as floating-point numbers, and parse its output.
  base::json::StrictOptions options;
  // Keeping the last of duplicate keys matches `field` below, which also returns the last match.
  options.duplicates = base::json::DuplicateKeys::kKeepLast;
  options.max_depth = simdjson::DEFAULT_MAX_DEPTH;
  auto tree = base::json::parse_strict(text, options);
  if (!tree) return std::nullopt;
  reparse_ = base::json::dump_ordered(*tree);
  size_t len = reparse_.size();
  // The reparsed text needs its own padding because it is parsed the same in-place way; `len`
  // excludes that padding.
  reparse_.append(kRecordPadding, ' ');
  if (parser_.parse(reparse_.data(), len, false).get(value)) return std::nullopt;
  return value;
}

std::optional<JsonValue> field(JsonValue value, std::string_view key) {
  dom::object obj;
  if (value.get_object().get(obj)) return std::nullopt;
  std::optional<JsonValue> found;
  for (dom::key_value_pair member : obj) {
    // There is no break, so a later duplicate key overrides an earlier one.
    if (member.key == key) found = member.value;
  }
  return found;
}

std::optional<std::string_view> as_text(std::optional<JsonValue> value) {
  std::string_view s;
  if (!value || value->get_string().get(s)) return std::nullopt;
  return s;
}

bool is_true(std::optional<JsonValue> value) {
  bool b = false;
  return value && !value->get_bool().get(b) && b;
}

std::string extract_content_text(JsonValue value, std::span<const std::string_view> kinds) {
  // A plain string is returned whole and an array's accepted items are joined; anything else
  // yields the empty text.
  if (auto text = as_text(value)) return std::string(*text);
  dom::array items;
  if (value.get_array().get(items)) return {};
  std::string out;
  bool first = true;
  for (JsonValue item : items) {
    auto type = as_text(field(item, "type"));
    if (!type) continue;
    bool accepted = false;
    for (std::string_view kind : kinds) accepted = accepted || kind == *type;
    if (!accepted) continue;
    auto text = as_text(field(item, "text"));
    // An item without a string "text", or whose text is only white space, is skipped and adds no
    // separator.
    if (!text || base::utf8::trim(*text).empty()) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

std::optional<int64_t> parse_timestamp_ms(std::optional<JsonValue> value) {
  if (!value) return std::nullopt;
  if (auto text = as_text(value)) return parse_timestamp_text(*text);
  // Only signed 64-bit integers are accepted; a floating-point number or one that fits only as
  // unsigned yields none.
  if (value->type() != dom::element_type::INT64) return std::nullopt;
  int64_t v = 0;
  if (value->get_int64().get(v)) return std::nullopt;
  // An integer within the seconds range is read as seconds, anything else as milliseconds. So
  // 1700000000 becomes 1700000000000, while 1700000000000, being above kMaxSeconds, is kept as
  // milliseconds.
  return in_range(v >= kMinSeconds && v <= kMaxSeconds ? v * 1000 : v);
}

std::optional<int64_t> parse_timestamp_text(std::string_view text) {
  // RFC 3339 is tried first, and the lenient form only when it fails; each result is bounded.
  if (auto ms = parse_rfc3339(text)) return in_range(ms);
  return in_range(parse_plain_utc(text));
}

}  // namespace quorvel::sources
