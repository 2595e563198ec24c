#include "base/like_match.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace quorvel::base {
namespace {

// SQLite's own answer: text LIKE '%token%' with the token's wildcards and
// escape character escaped.
class SqliteLike {
 public:
  SqliteLike() {
    sqlite3_open(":memory:", &db_);
    sqlite3_prepare_v2(db_, "SELECT ?1 LIKE ?2 ESCAPE '\\'", -1, &stmt_, nullptr);
  }
  ~SqliteLike() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  bool contains(const std::string& text, const std::string& token) {
    std::string pattern = "%";
    for (char c : token) {
      if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
      pattern.push_back(c);
    }
    pattern.push_back('%');
    sqlite3_reset(stmt_);
    sqlite3_bind_text(stmt_, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt_, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt_), SQLITE_ROW);
    return sqlite3_column_int(stmt_, 0) != 0;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Every token at every place of texts long enough to cross the 16-byte
// steps and the tail, in every letter case, with a NUL before, inside the
// reach of, or after the place: the same answer as SQLite.
TEST(LikeNeedle, AgreesWithSqliteLikeAtEveryPlace) {
  const std::vector<std::string> tokens = {
      "ab", "aB", "Zz", "q", "%", "_", "\\", "a_b", "数据", "é", "ÉCOLE", "x%Y", "[", "@", "`",
      "long token spanning blocks", "\uFFFD", "a\uFFFEb", "\uFFFF", "\uFFFC"};
  const std::string filler = "-=+*~#{}|;:,.<>?!";  // no letters, none of the tokens' bytes
  SqliteLike sqlite;
  size_t found = 0, checked = 0;
  for (const std::string& token : tokens) {
    const LikeNeedle needle(token);
    std::string upper = token;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    for (const std::string& written : {token, upper}) {
      for (size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 33u, 47u, 64u, 70u}) {
        for (size_t at = 0; at <= length; ++at) {
          std::string text;
          for (size_t i = 0; i < length; ++i) text.push_back(filler[i % filler.size()]);
          text.insert(at, written);
          // No NUL, one before the token, in place of its last byte (when
          // that is a whole character), and right after it.
          for (int nul : {-1, 0, 1, 2}) {
            std::string t = text;
            if (nul == 0 && at > 0) t[at - 1] = '\0';
            if (nul == 1 && static_cast<unsigned char>(written.back()) < 0x80) {
              t[at + written.size() - 1] = '\0';
            }
            if (nul == 2) t.insert(at + written.size(), 1, '\0');
            SCOPED_TRACE(testing::Message() << "token " << token << " at " << at << " in "
                                            << t.size() << " nul " << nul);
            const bool want = sqlite.contains(t, token);
            ASSERT_EQ(needle.found_in(t), want);
            found += want;
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(found, checked / 3);  // the cases are not all misses
}

TEST(LikeNeedle, FoldsAsciiLettersAndTheReplacementCharacter) {
  struct Case {
    const char* token;
    const char* text;
    bool found;
  };
  const Case cases[] = {
      {"k", "\u212A", false},          // KELVIN SIGN folds to k only in Unicode rules
      {"é", "É", false},               // non-ASCII letters match only themselves
      {"@", "`", false},               // 0x40 and 0x60 differ by the letter bit
      {"[", "{", false},
      {"ß", "ss", false},
      {"数据", "数 据", false},
      {"ab", "xxAbxx", true},
      // LIKE reads U+FFFE and U+FFFF as the replacement character U+FFFD.
      {"\uFFFD", "x\uFFFEx", true},
      {"\uFFFE", "x\uFFFFx", true},
      {"a\uFFFFb", "xA\uFFFDbx", true},
      {"\uFFFD", "x\uFFFCx", false},
      {"\uFFFC", "x\uFFFDx", false},
      {"ab", "", false},
  };
  SqliteLike sqlite;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(LikeNeedle(c.token).found_in(c.text), c.found);
    EXPECT_EQ(sqlite.contains(c.text, c.token), c.found);
  }
}

}  // namespace
}  // namespace quorvel::base
