// The substring test against SQLite's own LIKE: for any valid UTF-8 token
// (without NUL) and text (NUL allowed), LikeNeedle finds the token exactly
// when `text LIKE '%token%' ESCAPE '\'` holds with the token escaped. Half
// the inputs are spelled from letters in both cases, CJK characters, NUL,
// the wildcards and the escape character, U+FFFD and the characters LIKE
// reads as it (U+FFFE, U+FFFF) or not (U+FFFC). The first byte after the
// fragment switch sets the token's length in bytes.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/like_match.h"
#include "base/utf8.h"
#include "fragment_input.h"

namespace {

using namespace quorvel;
using namespace quorvel::base;
using fuzz::check;

constexpr std::string_view kFragments[] = {
    "a", "A", "b", "B", "z", "Z", "\xE6\x95\xB0", "\xE6\x8D\xAE", std::string_view("\0", 1),
    "%", "_", "\\", "\xC3\xA9", "\xC3\x89", "@", "`", "[", "{", "ab", "AB", "                ",
    "\uFFFC", "\uFFFD", "\uFFFE", "\uFFFF"};

struct SqliteLike {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  SqliteLike() {
    sqlite3_open(":memory:", &db);
    sqlite3_prepare_v2(db, "SELECT ?1 LIKE ?2 ESCAPE '\\'", -1, &stmt, nullptr);
  }
  bool contains(std::string_view text, std::string_view token) {
    std::string pattern = "%";
    for (char c : token) {
      if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
      pattern.push_back(c);
    }
    pattern.push_back('%');
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    check(sqlite3_step(stmt) == SQLITE_ROW);
    return sqlite3_column_int(stmt, 0) != 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  static SqliteLike sqlite;
  const std::string input = fuzz::fragment_input(data + 1, size - 1, kFragments);
  const size_t split = std::min<size_t>(data[0] % 16, input.size());
  std::string token = utf8::repair(std::string_view(input).substr(0, split));
  std::erase(token, '\0');
  if (token.empty()) return 0;
  const std::string text = utf8::repair(std::string_view(input).substr(split));
  check(LikeNeedle(token).found_in(text) == sqlite.contains(text, token));
  return 0;
}
