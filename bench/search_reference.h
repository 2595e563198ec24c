// What the search benchmarks time the search against: the lowered substring
// statement the search stands for, and the many-word search texts that go
// to it.
//
//   `substring_statement_rows`  runs the statement as the desktop list runs
//               it: every token's escaped pattern tested on the lowered
//               texts, archived conversations left out, limit 150.
//   `kPastedParagraph`  a paragraph of 50 words pasted into the search box,
//               two-letter words among ordinary ones.
//   `drawn_search_text`  a text of N words drawn from generated texts
//               (corpus.h), every fourth of two letters.
//   `many_word_texts`  the paragraph and texts of 10, 50 and 200 drawn
//               words, as the benchmarks time them.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.h"
#include "corpus.h"
#include "store/db.h"

namespace quorvel::bench {

// The rows of the statement for `tokens`, counted.
inline size_t substring_statement_rows(base::sql::Connection& conn,
                                       const std::vector<std::string>& tokens) {
  std::string sql =
      "SELECT f.conversation_id,\n"
      "  (CASE WHEN lower(f.title_text) LIKE lower(?1) ESCAPE '\\' THEN 4.0 ELSE 1.0 END)"
      " AS score\n"
      "  FROM conversations_fts f\n"
      "  JOIN conversations c ON c.id = f.conversation_id\n"
      "  WHERE c.soft_deleted = 0 AND c.upstream_deleted = 0";
  for (size_t i = 0; i < tokens.size(); ++i) {
    sql += " AND (lower(f.title_text) LIKE lower(?) ESCAPE '\\' OR lower(f.note_text) LIKE "
           "lower(?) ESCAPE '\\' OR lower(f.body_text) LIKE lower(?) ESCAPE '\\')";
  }
  sql += " AND c.archived=0 ORDER BY score DESC, c.last_message_at DESC LIMIT 150";
  auto stmt = conn.prepare(sql);
  check(stmt, "substring statement");
  int p = 1;
  stmt->bind(p++, store::escape_like(tokens.front()));
  for (const auto& t : tokens) {
    for (int i = 0; i < 3; ++i) stmt->bind(p++, store::escape_like(t));
  }
  size_t rows = 0;
  for (;;) {
    auto row = stmt->step();
    check(row, "substring statement step");
    if (!*row) return rows;
    ++rows;
  }
}

// The words of `text` between single spaces.
inline std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) words.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

inline constexpr std::string_view kPastedParagraph =
    "When we run the build on the release branch the test fails with an error in the "
    "config file, so we need to check the cache and the index before we deploy. The "
    "version of the package is not the one in the lockfile, and the update should fix it.";

// `words` words of generated prose (punctuation dropped), in the order
// drawn; every fourth has two letters, the others three or more.
inline std::string drawn_search_text(size_t words, uint64_t seed) {
  CorpusGenerator gen(CorpusOptions{.seed = seed});
  std::vector<std::string> pool;
  std::string text;
  for (size_t i = 0; i < words; ++i) {
    const bool short_word = i % 4 == 3;
    for (;;) {
      if (pool.empty()) {
        for (auto& w : words_of(gen.prose(20))) {
          while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.pop_back();
          if (!w.empty()) pool.push_back(std::move(w));
        }
        std::reverse(pool.begin(), pool.end());
      }
      std::string w = std::move(pool.back());
      pool.pop_back();
      if ((w.size() == 2) == short_word && w.size() >= 2) {
        text += (text.empty() ? "" : " ") + w;
        break;
      }
    }
  }
  return text;
}

// The many-word texts the benchmarks time, with their labels.
struct ManyWordText {
  const char* label;
  std::string text;
};

inline const std::vector<ManyWordText>& many_word_texts() {
  static const std::vector<ManyWordText> texts = {
      {"pasted paragraph, 50 words", std::string(kPastedParagraph)},
      {"10 drawn words", drawn_search_text(10, 31)},
      {"50 drawn words", drawn_search_text(50, 37)},
      {"200 drawn words", drawn_search_text(200, 41)},
  };
  return texts;
}

}  // namespace quorvel::bench
