// Times are read only within the years 1 to 9999, and every such time,
// written as RFC 3339 text, reads back to the same millisecond.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sources/source_json.h"

namespace {

constexpr int64_t kMin = -62135596800000;
constexpr int64_t kMax = 253402300799999;

bool in_range(std::optional<int64_t> ms) { return !ms || (*ms >= kMin && *ms <= kMax); }

// The calendar date of a day count since 1970-01-01.
void civil_from_days(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

std::string rfc3339(int64_t ms) {
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int64_t millis = ms - secs * 1000;
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rest = secs - days * 86400;
  int64_t y, m, d;
  civil_from_days(days, &y, &m, &d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rest / 3600,
                     rest / 60 % 60, rest % 60, millis);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::sources;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!in_range(parse_timestamp_text(text))) std::abort();

  std::string padded(text);
  padded.append(kRecordPadding, ' ');
  RecordParser parser;
  if (auto value = parser.parse(std::string_view(padded.data(), size))) {
    if (!in_range(parse_timestamp_ms(value))) std::abort();
  }

  if (size >= 8) {
    int64_t raw;
    std::memcpy(&raw, data, 8);
    int64_t ms = kMin + static_cast<int64_t>(static_cast<uint64_t>(raw) %
                                             static_cast<uint64_t>(kMax - kMin + 1));
    if (parse_timestamp_text(rfc3339(ms)) != ms) std::abort();
  }
  return 0;
}
