#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "base/json.h"
#include "base/utf8.h"
#include "store/search_paths.h"
#include "store_test_util.h"

namespace quorvel::store {
namespace {

using testing::conversation;
using testing::msg;
using testing::StoreTest;

enum class Path { kFullText, kSubstring };

class SearchTest : public StoreTest {
 protected:
  std::string add(SourceId source, const std::string& ext, const std::string& title,
                  const std::string& body, int64_t last_at) {
    auto c = conversation(source, ext, title, {msg("user", body)});
    c.last_message_at = last_at;
    return import(c);
  }

  // The ids `search_filtered` returns, in order.
  std::vector<std::string> ids(std::string_view text, size_t limit = 50,
                               std::optional<SourceId> keep = std::nullopt,
                               std::optional<SourceId> exclude = std::nullopt,
                               const ConversationListQuery* filters = nullptr) {
    auto found = db().search_filtered(text, keep, exclude, limit, filters);
    EXPECT_TRUE(found.has_value()) << found.error().full();
    std::vector<std::string> out;
    for (const auto& c : found.value_or(std::vector<SearchCandidate>{})) out.push_back(c.summary.id);
    return out;
  }
  std::vector<std::string> listed(const ConversationListQuery& q) {
    auto found = db().list_conversations(q);
    EXPECT_TRUE(found.has_value()) << found.error().full();
    std::vector<std::string> out;
    for (const auto& s : found.value_or(std::vector<ConversationSummary>{})) out.push_back(s.id);
    return out;
  }

  // The paths a search took, in order: the full-text path matches phrases
  // (MATCH), the substring path reads the texts (title_text) or asks the
  // index for one token's rows (the table called with the phrase).
  std::vector<Path> paths_of(std::string_view text) {
    std::vector<Path> paths;
    sqlite3_trace_v2(
        conn().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
          std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          auto* out = static_cast<std::vector<Path>*>(ctx);
          std::optional<Path> path;
          if (sql.find("MATCH") != sql.npos) {
            path = Path::kFullText;
          } else if (sql.find("title_text") != sql.npos ||
                     sql.find("conversations_fts(") != sql.npos) {
            path = Path::kSubstring;
          }
          if (path && (out->empty() || out->back() != *path)) out->push_back(*path);
          return 0;
        },
        &paths);
    ids(text);
    sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
    return paths;
  }
};

TEST_F(SearchTest, TokensChooseTheFullTextOrTheSubstringPath) {
  std::string a = add(SourceId::kCodex, "a", "Deploy plan", "we ship it on friday", 10);
  using P = std::vector<Path>;
  EXPECT_EQ(paths_of("plan"), P{Path::kFullText});
  EXPECT_EQ(paths_of("pla"), P{Path::kFullText});
  EXPECT_EQ(paths_of("plan it"), P{Path::kSubstring});
  EXPECT_EQ(paths_of("\xE5\x86\x99\xE4\xBB\xA3"), P{Path::kSubstring});  // two CJK characters
  EXPECT_EQ(paths_of("nowhere"), (P{Path::kFullText, Path::kSubstring}));
  EXPECT_EQ(paths_of(" \t\n"), P{});

  auto full = db().search_filtered("plan", std::nullopt, std::nullopt, 10, nullptr).value();
  ASSERT_EQ(full.size(), 1u);
  EXPECT_GT(full[0].score, 0.0);
  EXPECT_LT(full[0].score, 1.0);  // a negated bm25 rank, not a substring score
  EXPECT_EQ(ids("plan it"), std::vector<std::string>{a});
  EXPECT_EQ(ids("PLAN FRIDAY"), std::vector<std::string>{a});
  EXPECT_EQ(ids("plan monday"), std::vector<std::string>{});
}

TEST_F(SearchTest, TitleHitsRankAboveBodyHits) {
  std::string body_hit = add(SourceId::kCodex, "b", "Other", "about the rollout here", 30);
  std::string title_hit = add(SourceId::kCodex, "t", "Rollout notes", "nothing", 10);
  std::string note_hit = add(SourceId::kCodex, "n", "Misc", "nothing", 20);
  CurationUpdate note;
  note.user_note = "rollout";
  ASSERT_TRUE(db().update_conversation_curation(note_hit, note).has_value());
  EXPECT_EQ(ids("rollout"), (std::vector<std::string>{title_hit, note_hit, body_hit}));

  // Substring scores: 4.0 when the first token is in the title, else 1.0;
  // ties newest first.
  auto found = db().search_filtered("rollout o", std::nullopt, std::nullopt, 10, nullptr).value();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].summary.id, title_hit);
  EXPECT_EQ(found[0].score, 4.0);
  EXPECT_EQ(found[1].summary.id, body_hit);
  EXPECT_EQ(found[1].score, 1.0);
  EXPECT_EQ(found[2].summary.id, note_hit);
}

TEST_F(SearchTest, OnlyLiveConversationsAreFoundListedOrRead) {
  std::string live = add(SourceId::kCodex, "live", "Kiwi", "fruit", 1);
  std::string soft = add(SourceId::kCodex, "soft", "Kiwi", "fruit", 2);
  std::string upstream = add(SourceId::kCodex, "up", "Kiwi", "fruit", 3);
  ASSERT_TRUE(db().soft_delete_conversation(soft).has_value());
  ASSERT_TRUE(db().mark_upstream_deleted(SourceId::kCodex, "up").has_value());
  const std::vector<std::string> only{live};
  EXPECT_EQ(ids("kiwi"), only);
  EXPECT_EQ(ids("ki"), only);
  EXPECT_EQ(listed({}), only);
  for (const auto& id : {soft, upstream}) {
    EXPECT_FALSE(db().get_conversation_summary(id).value().has_value());
    EXPECT_FALSE(db().get_conversation_detail(id).value().has_value());
  }
}

TEST_F(SearchTest, SpecialCharactersMatchLiterally) {
  std::string percent = add(SourceId::kCodex, "p", "t", "load 100% of a_b", 1);
  add(SourceId::kCodex, "q", "t", "load 1000 of axb", 2);
  std::string quoted = add(SourceId::kCodex, "r", "t", R"(say "hi" now \ back)", 3);
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("0%"), V{percent});
  EXPECT_EQ(ids("a_b x"), V{});
  EXPECT_EQ(ids("a_b 1"), V{percent});
  EXPECT_EQ(ids("_b"), V{percent});
  EXPECT_EQ(ids("\"hi\""), V{quoted});
  EXPECT_EQ(ids("\\ b"), V{quoted});
  EXPECT_EQ(escape_like(R"(a\%_b)"), R"(%a\\\%\_b%)");
  // U+0000 separates tokens, so the full-text syntax never sees it.
  EXPECT_EQ(ids(std::string("load") + '\0' + "100%"), V{percent});
}

// The substring search as it was first written: every text lowered on
// both sides of an escaped LIKE, which no index can answer. `filter_sql`
// holds the filter clauses, with at most one parameter: `slug`.
Result<base::sql::Statement> lowered_substring_statement(base::sql::Connection& conn,
                                                        const std::vector<std::string>& tokens,
                                                        const std::string& filter_sql = "",
                                                        const char* slug = nullptr) {
  std::string sql =
      "SELECT f.conversation_id,"
      " (CASE WHEN lower(f.title_text) LIKE lower(?1) ESCAPE '\\' THEN 4.0 ELSE 1.0 END) AS score"
      " FROM conversations_fts f JOIN conversations c ON c.id = f.conversation_id"
      " WHERE c.soft_deleted = 0 AND c.upstream_deleted = 0";
  for (size_t i = 0; i < tokens.size(); ++i) {
    sql += " AND (lower(f.title_text) LIKE lower(?) ESCAPE '\\' OR lower(f.note_text) LIKE "
           "lower(?) ESCAPE '\\' OR lower(f.body_text) LIKE lower(?) ESCAPE '\\')";
  }
  sql += filter_sql + " ORDER BY score DESC, c.last_message_at DESC LIMIT 500";
  auto stmt = conn.prepare(sql);
  if (!stmt) return stmt;
  int p = 1;
  stmt->bind(p++, escape_like(tokens.front()));
  for (const auto& t : tokens) {
    for (int i = 0; i < 3; ++i) stmt->bind(p++, escape_like(t));
  }
  if (slug) stmt->bind(p++, slug);
  return stmt;
}

// The rows of that statement: (id, score).
std::vector<std::pair<std::string, double>> lowered_substring_rows(
    base::sql::Connection& conn, const std::vector<std::string>& tokens,
    const std::string& filter_sql = "", const char* slug = nullptr) {
  auto stmt = lowered_substring_statement(conn, tokens, filter_sql, slug);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().full();
  std::vector<std::pair<std::string, double>> rows;
  while (stmt->step().value()) {
    rows.emplace_back(stmt->column_text(0).value(), sqlite3_column_double(stmt->raw(), 1));
  }
  return rows;
}

// Why that statement fails for `tokens`; empty when it runs to its end.
std::string lowered_substring_failure(base::sql::Connection& conn,
                                      const std::vector<std::string>& tokens,
                                      const std::string& filter_sql = "") {
  auto stmt = lowered_substring_statement(conn, tokens, filter_sql);
  if (!stmt) return stmt.error().full();
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error().full();
    if (!*row) return "";
  }
}

TEST_F(SearchTest, SubstringRowsEqualTheLoweredStatementsRows) {
  // Every body holds "zz", so a search for a token and "zz" runs the
  // substring statement and finds exactly the rows holding the token.
  struct Row {
    const char* title;
    std::string body;
  };
  const Row rows[] = {
      {"Rollout plan", "zz the ROLLOUT of v2"},
      {"École notes", "zz école primaire, ÉCOLE normale"},
      {"Straße", "zz STRASSE und strasse"},
      {"Kelvin", "zz 300 \u212Aelvin is not kelvin"},
      {"数据库 schema", "zz 数据 and 数据库, ΣΊΣΥΦΟΣ σίσυφος"},
      {"Percent", "zz load 100% of a_b, 1000 of axb, 50%off"},
      {"Paths", "zz C:\\new\\table and \\\\server\\share, back\\slash"},
      {"Quotes", "zz say \"hi\" now; it's 'quoted'"},
      {"Nothing", "zz plain words only"},
      {"Zero", std::string("zz before qq") + '\0' + "after kk ro"},  // LIKE stops at the NUL
      {"ro and Ro", "zz title hit, older"},
      {"Shout", "ZZ RO UPPER"},
  };
  std::vector<std::string> stored;
  for (size_t i = 0; i < std::size(rows); ++i) {
    stored.push_back(add(i % 3 ? SourceId::kCodex : SourceId::kCursor, "r" + std::to_string(i),
                         rows[i].title, rows[i].body, static_cast<int64_t>(i)));
  }
  CurationUpdate note;
  note.user_note = "Note: MiXeD Case über";
  ASSERT_TRUE(db().update_conversation_curation(ids("plain zz").at(0), note).has_value());
  CurationUpdate pin_archive;
  pin_archive.pinned = true;
  ASSERT_TRUE(db().update_conversation_curation(stored[0], pin_archive).has_value());
  ASSERT_TRUE(db().update_conversation_curation(stored[4], pin_archive).has_value());
  pin_archive.pinned = std::nullopt;
  pin_archive.archived = true;
  ASSERT_TRUE(db().update_conversation_curation(stored[4], pin_archive).has_value());
  ASSERT_TRUE(db().update_conversation_curation(stored[10], pin_archive).has_value());

  // Search texts; each runs with " zz" appended.
  const std::vector<std::string> cases = {
      // ASCII case, in title, body and note
      "rollout", "ROLLOUT", "RoLlOuT", "mixed", "ÜBER", "über", "plan",
      // non-ASCII letters: LIKE folds ASCII only, the index folds more
      "école", "École", "ÉCOLE", "straße", "STRASSE", "kelvin", "\u212Aelvin", "σίσυφος",
      "ΣΊΣΥΦΟΣ", "数据库", "数据", "库",
      // wildcards and the escape character match literally
      "100%", "0%", "%", "%off", "a_b", "_", "_b", "\\", "\\new", "C:\\new\\table",
      "\\\\server", "back\\slash", "\"hi\"", "it's",
      // short ASCII tokens and misses
      "ro", "R", "xyzzy", "a%b",
      // several tokens, each found in its own text
      "ROLLOUT the", "数据库 SCHEMA", "mixed 100%", "école ro",
      // before and after a NUL character, which ends a text for LIKE
      "qq", "kk", "after", "before"};
  struct Filter {
    std::optional<SourceId> keep, exclude;
    std::optional<ConversationListQuery> flags;
    std::string sql;  // the same clauses as the reference statement's
    const char* slug;
  };
  ConversationListQuery pinned;
  pinned.pinned_only = true;
  const Filter filters[] = {
      {std::nullopt, std::nullopt, std::nullopt, "", nullptr},
      {std::nullopt, std::nullopt, ConversationListQuery{}, " AND c.archived=0", nullptr},
      {SourceId::kCursor, std::nullopt, pinned,
       " AND c.pinned=1 AND c.archived=0 AND c.source_id = ?", "cursor"},
      {std::nullopt, SourceId::kCodex, std::nullopt, " AND c.source_id != ?", "codex"},
  };
  size_t cases_with_rows = 0;
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::vector<std::string> tokens;
    for (size_t at = 0; at != std::string::npos;) {
      const size_t end = text.find(' ', at);
      tokens.push_back(text.substr(at, end == std::string::npos ? end : end - at));
      at = end == std::string::npos ? end : end + 1;
    }
    tokens.push_back("zz");
    for (const Filter& filter : filters) {
      SCOPED_TRACE(filter.sql);
      auto found = db().search_filtered(text + " zz", filter.keep, filter.exclude, 500,
                                        filter.flags ? &*filter.flags : nullptr);
      ASSERT_TRUE(found.has_value()) << found.error().full();
      std::vector<std::pair<std::string, double>> got;
      for (const auto& c : *found) got.emplace_back(c.summary.id, c.score);
      EXPECT_EQ(got, lowered_substring_rows(conn(), tokens, filter.sql, filter.slug));
      cases_with_rows += !got.empty();
    }
  }
  EXPECT_GE(cases_with_rows, 80u);
  // The fixture holds what it means to: a stored NUL, and a token after it
  // that LIKE does not reach.
  EXPECT_EQ(ids("qq zz").size(), 1u);
  EXPECT_EQ(ids("kk zz").size(), 0u);
}

// The index reads a trigram's rows once for every place it holds in a
// phrase: a token repeating one trigram many times is never looked up in
// it, and is found in the texts with the same rows as the statement.
TEST_F(SearchTest, ATokenRepeatingATrigramIsLookedForInTheTexts) {
  add(SourceId::kCodex, "rule", "Rules", "ab " + std::string(3000, '=') + " end", 1);
  add(SourceId::kCodex, "short", "Rules", "ab ========== end", 2);
  add(SourceId::kCodex, "image", "Image", "ab base64 iVBOR" + std::string(500, 'A') + "Cg", 3);
  add(SourceId::kCodex, "cycle", "Cycle", "ab xyzxyzxyzxyzxyzxyzxyzxyzxyz", 4);
  struct Case {
    std::string token;
    int lookups;  // of the token's rows in the index
  };
  const Case cases[] = {
      {std::string(10, '='), 1},  // one trigram in 8 places
      {std::string(11, '='), 0},
      {std::string(3000, '='), 0},
      {std::string(300, 'a'), 0},
      {"xyzxyzxyzxyz", 1},
      {"xyzxyzxyzxyzxyzxyzxyzxyzxyz", 0},  // "xyz" in 9 places
      {"iVBOR" + std::string(10, 'a'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 40));
    int lookups = 0;
    sqlite3_trace_v2(
        conn().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
          std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (sql.find("conversations_fts(") != sql.npos) ++*static_cast<int*>(ctx);
          return 0;
        },
        &lookups);
    auto found = db().search_filtered("ab " + c.token, std::nullopt, std::nullopt, 500, nullptr);
    sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
    ASSERT_TRUE(found.has_value()) << found.error().full();
    EXPECT_EQ(lookups, c.lookups);
    std::vector<std::pair<std::string, double>> got;
    for (const auto& f : *found) got.emplace_back(f.summary.id, f.score);
    const auto expected = lowered_substring_rows(conn(), {"ab", c.token});
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(expected.empty());
  }
}

TEST_F(SearchTest, ATokenTooLongForLikeSkipsTheSubstringSearch) {
  const std::string huge(60000, 'z');
  add(SourceId::kCodex, "h", "t", huge + " end", 1);
  auto found = db().search_filtered(huge + " e", std::nullopt, std::nullopt, 10, nullptr);
  ASSERT_TRUE(found.has_value()) << found.error().full();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(ids(huge.substr(0, 1000) + " e").size(), 1u);
}

// How many rows' texts a search read: none, the rows the index named for
// one token, or every row.
enum class Reads { kNone, kSome, kAll };

class TextReads {
 public:
  explicit TextReads(base::sql::Connection& conn) : conn_(conn) {
    sqlite3_trace_v2(conn_.raw(), SQLITE_TRACE_STMT, on_statement, this);
  }
  ~TextReads() { sqlite3_trace_v2(conn_.raw(), 0, nullptr, nullptr); }
  Reads reads() const { return reads_; }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql.find("body_text") == sql.npos) return 0;
    static_cast<TextReads*>(self)->reads_ =
        sql.find("json_each") == sql.npos ? Reads::kAll : Reads::kSome;
    return 0;
  }
  base::sql::Connection& conn_;
  Reads reads_ = Reads::kNone;
};

// Searches of many words on the substring path find the statement's rows,
// whether one rare token names the rows to read, every row is read, or a
// token found nowhere ends the search before any text is read.
TEST_F(SearchTest, ManyWordSearchesFindTheStatementsRows) {
  // 64 conversations: "zz", "common" and "text" in every one, other words
  // in a half, an eighth or four of them; every fourth title holds
  // "Common"; times tie in pairs.
  const std::set<int> rare = {4, 21, 36, 55};
  for (int i = 0; i < 64; ++i) {
    std::string body = "zz Common text";
    if (i % 2) body += " half 数据库";
    if (i % 8 == 1) body += " octet a_b 100%";
    if (rare.contains(i)) body += i == 21 ? " RARELY of x\uFFFDy" : " rarely C:\\path\\to 数据 über";
    add(i % 3 ? SourceId::kCodex : SourceId::kCursor, fmt::format("m{}", i),
        i % 4 ? "Plain title" : "Common notes", body, i / 2);
  }
  struct Case {
    std::string text;
    Reads reads;
  };
  const Case cases[] = {
      // every token in half the texts or more
      {"zz common half", Reads::kAll},
      {"common zz text half 数据库", Reads::kAll},
      {"COMMON common Common zz TEXT", Reads::kAll},
      // in an eighth: more than the index may name
      {"zz half octet common", Reads::kAll},
      {"a_b zz 100% common", Reads::kAll},
      // one token in four texts names them; the first token in two titles
      {"common rarely zz", Reads::kSome},
      {"zz RARELY half", Reads::kSome},
      {"rarely zz c:\\path\\TO 数据", Reads::kSome},
      {"zz of rarely", Reads::kSome},
      // the index folds more than LIKE: "ÜBER" is read, and not found
      {"zz ÜBER", Reads::kSome},
      {"über zz", Reads::kSome},
      // U+FFFF reads as U+FFFD, in the index as in LIKE
      {"zz x\uFFFFy", Reads::kSome},
      // short tokens only, one of them in one text
      {"zz of", Reads::kAll},
      {"数据 zz z", Reads::kAll},
      // a token in no text among the longest: nothing read
      {"zz common nowhere half", Reads::kNone},
      {"zz 数据库据 common", Reads::kNone},
      // a token in no text after four longer common ones: every row read
      {"zz common half text octet nix", Reads::kAll},
      // many words, a rare one among them, tokens repeated
      {"zz common text rarely Common TEXT ex mm on 数据 c:\\path\\to rarely 数据 zz text "
       "common Rarely path to",
       Reads::kSome},
      {"common text zz half text zz common half common text zz octet 数据库 a_b 100% Common "
       "TEXT HALF ZZ OCTET z t",
       Reads::kAll},
  };
  size_t cases_with_rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> tokens;
    for (auto t : base::utf8::split_white_space(c.text)) tokens.emplace_back(t);
    std::vector<std::pair<std::string, double>> got;
    {
      TextReads reads(conn());
      auto found = db().search_filtered(c.text, std::nullopt, std::nullopt, 500, nullptr);
      EXPECT_EQ(reads.reads(), c.reads);
      ASSERT_TRUE(found.has_value()) << found.error().full();
      for (const auto& f : *found) got.emplace_back(f.summary.id, f.score);
    }
    EXPECT_EQ(got, lowered_substring_rows(conn(), tokens));
    cases_with_rows += !got.empty();
  }
  EXPECT_GE(cases_with_rows, 12u);
}

// `chars` characters drawn in a fixed order from `alphabet` (one character
// each): a pasted key or line in which few trigrams repeat.
std::string drawn_token(const std::vector<std::string>& alphabet, size_t chars) {
  std::string out;
  uint64_t state = chars;
  for (size_t i = 0; i < chars; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    out += alphabet[(state >> 33) % alphabet.size()];
  }
  return out;
}

// `token` with its character at `at` replaced by "~".
std::string with_char_replaced(const std::string& token, size_t at) {
  const size_t from = base::utf8::byte_offset_of_char(token, at);
  const size_t to = base::utf8::byte_offset_of_char(token, at + 1);
  return token.substr(0, from) + "~" + token.substr(to);
}

// A long token is asked of the index by a slice of it, no longer than
// `kMaxLookupChars`; the index names every row holding the slice and the
// texts keep those holding the whole token. Rows holding the slice alone,
// or all of the token but a character just beside the slice, are dropped
// as the statement drops them.
TEST_F(SearchTest, ALongTokenIsAskedOfTheIndexByASlice) {
  std::vector<std::string> base64, hanzi;
  constexpr std::string_view kBase64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char c : kBase64) base64.emplace_back(1, c);
  for (char32_t c = 0x4E00; c < 0x4F00; ++c) base::utf8::append(hanzi.emplace_back(), c);
  constexpr size_t kSlice = kMaxLookupChars;
  struct Case {
    const std::vector<std::string>& alphabet;
    size_t chars;
  };
  const Case cases[] = {
      {base64, kSlice - 1}, {base64, kSlice},     {base64, kSlice + 1},
      {base64, kSlice + 2}, {base64, 3000},       {hanzi, kSlice},
      {hanzi, kSlice + 1},  {hanzi, kSlice + 2},  {hanzi, 3000},
  };
  // 200 other conversations, so that the rows the index names for a slice
  // are few enough to be read alone.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
       "INSERT INTO conversations (id, source_id, external_id, title, first_message_at, "
       "last_message_at, content_hash, synced_at) SELECT 'other' || i, 'codex', i, 'Other', 0, "
       "0, '', 0 FROM n;"
       "INSERT INTO conversations_fts_map (conversation_id) SELECT id FROM conversations;"
       "INSERT INTO conversations_fts (rowid, conversation_id, source_id, title_text, note_text, "
       "body_text) SELECT fts_rowid, conversation_id, 'codex', ' Other ', '', '#q and more' FROM "
       "conversations_fts_map");
  // A short word no token holds ("#" is in neither alphabet).
  const std::string word = "#q";
  int64_t at = 0;
  for (const Case& c : cases) {
    const std::string token = drawn_token(c.alphabet, c.chars);
    SCOPED_TRACE(::testing::Message() << c.chars << " characters: " << token.substr(0, 24));
    // The phrase the index is asked, read from the lookup as it runs.
    std::vector<std::string> asked;
    sqlite3_trace_v2(
        conn().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
          char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
          std::string_view text = sql ? sql : "";
          constexpr std::string_view kOpen = "conversations_fts('\"", kClose = "\"')";
          if (const size_t from = text.find(kOpen); from != text.npos) {
            const size_t begin = from + kOpen.size();
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(
                text.substr(begin, text.find(kClose, begin) - begin));
          }
          sqlite3_free(sql);
          return 0;
        },
        &asked);
    ids(word + " " + token);
    sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
    ASSERT_EQ(asked.size(), 1u);
    const std::string& slice = asked.front();
    EXPECT_EQ(base::utf8::count_chars(slice), std::min(c.chars, kSlice));
    const size_t slice_at = token.find(slice);
    ASSERT_NE(slice_at, std::string::npos);
    const size_t first = base::utf8::count_chars(std::string_view(token).substr(0, slice_at));
    const size_t last = first + base::utf8::count_chars(slice);  // just past the slice

    // Rows that hold the token, and rows that hold the slice alone or all
    // of the token but one character at an edge of the slice.
    auto upper = token;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::vector<std::pair<std::string, std::string>> rows = {  // (title, body)
        {"Pasted", word + " " + token},
        {word + " in the title", "then " + upper},  // ASCII letters in either case
        {"No short word", "xy " + token},
        {"Pasted", word + " " + with_char_replaced(token, first)},
    };
    if (slice.size() < token.size()) rows.push_back({"Pasted", word + " " + slice + " and more"});
    if (first > 0) rows.push_back({"Pasted", word + " " + with_char_replaced(token, first - 1)});
    if (last < c.chars) rows.push_back({"Pasted", word + " " + with_char_replaced(token, last)});
    for (const auto& [title, body] : rows) {
      add(SourceId::kCodex, fmt::format("slice{}", at), title, body, at);
      ++at;
    }
    std::vector<std::pair<std::string, double>> got;
    {
      TextReads reads(conn());
      auto found =
          db().search_filtered(word + " " + token, std::nullopt, std::nullopt, 500, nullptr);
      ASSERT_TRUE(found.has_value()) << found.error().full();
      EXPECT_EQ(reads.reads(), Reads::kSome);
      for (const auto& f : *found) got.emplace_back(f.summary.id, f.score);
    }
    EXPECT_EQ(got, lowered_substring_rows(conn(), {word, token}));
    ASSERT_EQ(got.size(), 2u);  // the first two rows, the title hit first
    EXPECT_EQ(got[0].second, 4.0);
  }
}

// A token's pattern is measured escaped, the first token's as any other's:
// at SQLite's pattern limit the search finds the statement's rows; past
// it the statement fails and the search finds nothing.
TEST_F(SearchTest, EveryTokensEscapedPatternIsMeasuredAgainstTheLimit) {
  // Runs longer than any token below of each character that is escaped,
  // and of one that is not.
  const std::string runs = std::string(40, '\\') + "x " + std::string(40, '%') + "x " +
                           std::string(40, '_') + "x " + std::string(70, 'y');
  add(SourceId::kCodex, "first", "t", runs + " ab", 1);
  add(SourceId::kCodex, "later", "t", "ab " + runs, 2);
  constexpr int kLimit = 60;  // bytes of a pattern, "%" on both sides included
  sqlite3_limit(conn().raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kLimit);
  struct Case {
    std::string token;
    bool within;  // its escaped pattern is at most kLimit bytes
  };
  const Case cases[] = {
      {std::string(29, '\\'), true},  // 29 * 2 + 2 = 60 bytes
      {std::string(29, '\\') + "x", false},
      {std::string(30, '\\'), false},
      {std::string(29, '%'), true},
      {std::string(29, '%') + "x", false},
      {std::string(29, '_'), true},
      {std::string(29, '_') + "x", false},
      {std::string(58, 'y'), true},
      {std::string(59, 'y'), false},
  };
  for (const Case& c : cases) {
    for (bool first : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.token << (first ? " first" : " later"));
      const std::vector<std::string> tokens =
          first ? std::vector<std::string>{c.token, "ab"} : std::vector<std::string>{"ab", c.token};
      auto found = db().search_filtered(tokens[0] + " " + tokens[1], std::nullopt, std::nullopt,
                                        500, nullptr);
      ASSERT_TRUE(found.has_value()) << found.error().full();
      std::vector<std::pair<std::string, double>> got;
      for (const auto& f : *found) got.emplace_back(f.summary.id, f.score);
      if (c.within) {
        EXPECT_EQ(lowered_substring_failure(conn(), tokens), "");
        EXPECT_EQ(got, lowered_substring_rows(conn(), tokens));
        EXPECT_EQ(got.size(), 2u);
      } else {
        EXPECT_THAT(lowered_substring_failure(conn(), tokens),
                    ::testing::HasSubstr("LIKE or GLOB pattern too complex"));
        EXPECT_TRUE(got.empty());
      }
    }
  }
}

// The statement holds one term per token and per filter clause, and fails
// when they are more than SQLite's expression depth allows: from 993
// tokens with the desktop list's filters. The search answers, with the
// rows holding every token.
TEST_F(SearchTest, ASearchOfMoreTokensThanTheStatementHoldsIsAnswered) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 993; ++i) tokens.push_back(fmt::format("w{}", i));
  std::string every, most;
  for (const auto& t : tokens) {
    every += t + " ";
    if (t != "w500") most += t + " ";
  }
  const std::string older = add(SourceId::kCodex, "older", "w0", every, 1);
  add(SourceId::kCodex, "most", "w0", most, 2);
  const std::string newer = add(SourceId::kCodex, "newer", "t", every, 3);
  const std::string unarchived = " AND c.archived=0";  // the desktop list's filters
  EXPECT_THAT(lowered_substring_failure(conn(), tokens, unarchived),
              ::testing::HasSubstr("Expression tree is too large"));
  const std::vector<std::string> fewer(tokens.begin(), tokens.end() - 1);
  EXPECT_EQ(lowered_substring_failure(conn(), fewer, unarchived), "");

  const ConversationListQuery filters;
  auto found = db().search_filtered(every, std::nullopt, std::nullopt, 500, &filters);
  ASSERT_TRUE(found.has_value()) << found.error().full();
  std::vector<std::pair<std::string, double>> got;
  for (const auto& f : *found) got.emplace_back(f.summary.id, f.score);
  // The statement's rows for two halves of the tokens, each led by the
  // first token (which scores the title), taken together.
  const std::vector<std::string> front(tokens.begin(), tokens.begin() + 500);
  std::vector<std::string> back = {tokens.front()};
  back.insert(back.end(), tokens.begin() + 500, tokens.end());
  auto expected = lowered_substring_rows(conn(), front, unarchived);
  const auto back_rows = lowered_substring_rows(conn(), back, unarchived);
  std::erase_if(expected, [&](const auto& row) {
    return std::find(back_rows.begin(), back_rows.end(), row) == back_rows.end();
  });
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{older, 4.0}, {newer, 1.0}}));
}

TEST_F(SearchTest, FiltersSourcesAndLimits) {
  std::string codex = add(SourceId::kCodex, "c", "Tomato", "x", 1);
  std::string cursor = add(SourceId::kCursor, "u", "Tomato", "x", 2);
  std::string archived = add(SourceId::kCursor, "a", "Tomato", "x", 3);
  CurationUpdate pin;
  pin.pinned = true;
  ASSERT_TRUE(db().update_conversation_curation(codex, pin).has_value());
  CurationUpdate archive;
  archive.archived = true;
  ASSERT_TRUE(db().update_conversation_curation(archived, archive).has_value());
  using V = std::vector<std::string>;

  EXPECT_EQ(ids("tomato"), (V{archived, cursor, codex}));  // no filters: archived included
  EXPECT_EQ(ids("tomato", 50, SourceId::kCursor), (V{archived, cursor}));
  EXPECT_EQ(ids("tomato", 50, std::nullopt, SourceId::kCursor), V{codex});
  EXPECT_EQ(ids("tomato", 50, SourceId::kCodex, SourceId::kCodex), V{codex});  // keep wins
  ConversationListQuery filters;
  EXPECT_EQ(ids("tomato", 50, std::nullopt, std::nullopt, &filters), (V{cursor, codex}));
  filters.pinned_only = true;
  EXPECT_EQ(ids("to", 50, std::nullopt, std::nullopt, &filters), V{codex});
  EXPECT_EQ(ids("tomato", 1), V{archived});
  EXPECT_EQ(ids("tomato", 0), V{});

  // The list: pinned first, newest next; archived only on request.
  ConversationListQuery q;
  EXPECT_EQ(listed(q), (V{codex, cursor}));
  q.include_archived = true;
  EXPECT_EQ(listed(q), (V{codex, archived, cursor}));
  q.source_id = SourceId::kCursor;
  EXPECT_EQ(listed(q), (V{archived, cursor}));
  q.limit = 0;
  EXPECT_EQ(listed(q), V{archived});
  q = {};
  q.favorited_only = true;
  EXPECT_EQ(listed(q), V{});
  q = {};
  q.search = "  tomato  ";
  EXPECT_EQ(listed(q), (V{cursor, codex}));
  q.search = "  ";
  EXPECT_EQ(listed(q), (V{codex, cursor}));
}

TEST_F(SearchTest, ResultsAreCappedAt500) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
       "INSERT INTO conversations (id, source_id, external_id, title, first_message_at, "
       "last_message_at, content_hash, synced_at) SELECT 'c' || i, 'codex', i, 'Same', 0, i, '', 0 FROM n;"
       "INSERT INTO conversations_fts_map (conversation_id) SELECT id FROM conversations;"
       "INSERT INTO conversations_fts (rowid, conversation_id, source_id, title_text, note_text, "
       "body_text) SELECT fts_rowid, conversation_id, 'codex', ' Same ', '', '' FROM "
       "conversations_fts_map");
  ConversationListQuery q;
  q.limit = 1000;
  EXPECT_EQ(listed(q).size(), 500u);
  EXPECT_EQ(ids("same", 1000).size(), 500u);
  EXPECT_EQ(ids("sa", 1000).size(), 500u);
}

// The full-text search ranks a window of the best rows first; rows the
// filters drop and ties past the window's end must not change the answer.
TEST_F(SearchTest, RankingWindowKeepsFilteredAndTiedRowsRight) {
  // 300 archived conversations rank best (shortest text), 700 live ones tie
  // behind them; their times grow with their row ids.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO conversations (id, source_id, external_id, title, first_message_at, "
       "last_message_at, content_hash, synced_at, archived) SELECT 'c' || i, 'codex', i, 'T', 0, "
       "i, '', 0, i <= 300 FROM n;"
       "INSERT INTO conversations_fts_map (conversation_id) SELECT id FROM conversations ORDER BY "
       "last_message_at;"
       "INSERT INTO conversations_fts (rowid, conversation_id, source_id, title_text, note_text, "
       "body_text) SELECT m.fts_rowid, m.conversation_id, 'codex', '', '', CASE WHEN c.archived "
       "THEN 'apple' ELSE 'apple and a longer text around it' END FROM conversations_fts_map m "
       "JOIN conversations c ON c.id = m.conversation_id");
  using V = std::vector<std::string>;
  const ConversationListQuery unarchived;  // the desktop's filters
  EXPECT_EQ(ids("apple", 3, std::nullopt, std::nullopt, &unarchived), (V{"c1000", "c999", "c998"}));
  EXPECT_EQ(ids("apple", 2), (V{"c300", "c299"}));
  ConversationListQuery archived_too;
  archived_too.include_archived = true;
  EXPECT_EQ(ids("apple", 500, std::nullopt, std::nullopt, &archived_too).at(300), "c1000");
}

// The full-text statement as the store defines it, with bm25 and a limit,
// for texts of tokens without a double quote: (id, score) rows.
std::vector<std::pair<std::string, double>> full_text_statement_rows(base::sql::Connection& conn,
                                                                     const std::string& text,
                                                                     size_t limit) {
  std::string match;
  for (size_t at = 0; at != std::string::npos;) {
    const size_t end = text.find(' ', at);
    match += (match.empty() ? "\"" : " AND \"") + text.substr(at, end - at) + "\"";
    at = end == std::string::npos ? end : end + 1;
  }
  auto stmt = conn.prepare(
      "SELECT f.conversation_id, bm25(conversations_fts, 0.0, 0.0, 4.0, 2.0, 1.0) AS rank\n"
      "  FROM conversations_fts f\n"
      "  JOIN conversations c ON c.id = f.conversation_id\n"
      "  WHERE conversations_fts MATCH ?1 AND c.soft_deleted = 0 AND c.upstream_deleted = 0"
      " ORDER BY rank ASC, c.last_message_at DESC LIMIT ?");
  EXPECT_TRUE(stmt.has_value()) << stmt.error().full();
  stmt->bind(1, match).bind(2, static_cast<int64_t>(limit));
  std::vector<std::pair<std::string, double>> rows;
  while (stmt->step().value()) {
    rows.emplace_back(stmt->column_text(0).value(), -sqlite3_column_double(stmt->raw(), 1));
  }
  return rows;
}

// Full-text hits come in the statement's order under every limit: by rank
// (NULL first), newest first, then in full-text row order, also where a
// limit cuts through rows that tie on all of these.
TEST_F(SearchTest, FullTextHitsKeepTheStatementsOrderUnderEveryLimit) {
  // Four identical conversations, one newer and one that ranks better.
  std::vector<std::string> same;
  for (int i = 0; i < 4; ++i) {
    same.push_back(add(SourceId::kCodex, fmt::format("s{}", i), "Plan", "common word here", 5));
  }
  add(SourceId::kCodex, "newer", "Plan", "common word here", 9);
  add(SourceId::kCodex, "better", "Plan", "common common word", 1);
  auto check_limits = [&](const std::string& text) {
    for (size_t limit = 1; limit <= 7; ++limit) {
      SCOPED_TRACE(::testing::Message() << text << ", limit " << limit);
      auto found = db().search_filtered(text, std::nullopt, std::nullopt, limit, nullptr);
      ASSERT_TRUE(found.has_value()) << found.error().full();
      std::vector<std::pair<std::string, double>> got;
      for (const auto& c : *found) got.emplace_back(c.summary.id, c.score);
      EXPECT_EQ(got, full_text_statement_rows(conn(), text, limit));
    }
  };
  check_limits("common");
  check_limits("word common");
  const auto statement = full_text_statement_rows(conn(), "common", 6);
  ASSERT_EQ(statement.size(), 6u);
  for (size_t i = 0; i < same.size(); ++i) EXPECT_EQ(statement[i + 2].first, same[i]);

  // An inconsistent index (no tokens on average, none in some rows) makes
  // bm25 NULL for those rows: they come first, scored 0.
  const int64_t rows = conn().query_i64("SELECT count(*) FROM conversations_fts").value();
  exec(fmt::format("UPDATE conversations_fts_data SET block = x'{:02x}0000000000' WHERE id = 1",
                   rows));
  exec("UPDATE conversations_fts_docsize SET sz = zeroblob(5) WHERE id % 2 = 0");
  check_limits("common");
  check_limits("word common");
  auto first = db().search_filtered("common", std::nullopt, std::nullopt, 1, nullptr).value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].score, 0.0);
}

// Writes from another connection at the start of every statement of a
// search after its first (statements run inside another, by the full-text
// index, aside): each later statement would see another state of the store
// than the first did. Every write stores a conversation that matches,
// soft-deletes the search's best hit and renames every conversation.
class WritesBetweenReads {
 public:
  WritesBetweenReads(base::sql::Connection& reader, QuorvelDb& writer, std::string best_hit)
      : reader_(reader), writer_(writer), best_hit_(std::move(best_hit)) {
    sqlite3_trace_v2(reader_.raw(), SQLITE_TRACE_STMT, on_statement, this);
  }
  ~WritesBetweenReads() { sqlite3_trace_v2(reader_.raw(), 0, nullptr, nullptr); }
  int writes() const { return writes_; }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    auto* w = static_cast<WritesBetweenReads*>(self);
    if (w->outermost(static_cast<sqlite3_stmt*>(stmt)) && w->reads_++ > 0) w->write();
    return 0;
  }
  // A read while no other statement of the connection runs.
  bool outermost(sqlite3_stmt* stmt) const {
    if (!std::string_view(sqlite3_sql(stmt)).starts_with("SELECT")) return false;
    for (sqlite3_stmt* s = sqlite3_next_stmt(reader_.raw(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(reader_.raw(), s)) {
      if (s != stmt && sqlite3_stmt_busy(s)) return false;
    }
    return true;
  }
  void write() {
    auto c = conversation(SourceId::kCodex, fmt::format("late{}", writes_++), "Alpha beta late",
                          {msg("user", "alpha beta gamma")});
    c.last_message_at = 100 + writes_;
    SourceFileStamp stamp{c.source_id, "/late/" + c.external_id, 1, 1, "c", "m"};
    EXPECT_TRUE(writer_.import_file(stamp, {c}, {}).has_value());
    if (!best_hit_.empty()) {
      EXPECT_TRUE(writer_.soft_delete_conversation(best_hit_).has_value());
    }
    EXPECT_TRUE(writer_.conn().exec("UPDATE conversations SET title = title || '+'").has_value());
  }

  base::sql::Connection& reader_;
  QuorvelDb& writer_;
  const std::string best_hit_;
  int reads_ = 0;
  int writes_ = 0;
};

// One search reads one state of the store: its counts, ranks, joins and
// summaries all from the state its first read saw, on every path.
TEST_F(SearchTest, OneSearchReadsOneState) {
  for (int i = 0; i < 6; ++i) {
    add(SourceId::kCodex, fmt::format("c{}", i), i % 2 ? "Alpha" : "Beta",
        fmt::format("alpha {} beta gamma", std::string(static_cast<size_t>(i), 'x')), i);
  }
  auto writer = QuorvelDb::open_read_write(dir_.path() / "quorvel.db");
  ASSERT_TRUE(writer.has_value()) << writer.error().full();
  const ConversationListQuery unarchived;
  // Full text with one phrase and with several, the substring search
  // reading the texts, and a full-text miss followed by the substring
  // search through the index (which finds only what the writes store).
  for (const std::string text : {"alpha", "alpha beta", "alpha be", "alpha late"}) {
    SCOPED_TRACE(text);
    auto before = db().search_filtered(text, std::nullopt, std::nullopt, 10, &unarchived);
    ASSERT_TRUE(before.has_value()) << before.error().full();
    auto during = [&] {
      WritesBetweenReads writes(conn(), *writer, before->empty() ? "" : before->front().summary.id);
      auto found = db().search_filtered(text, std::nullopt, std::nullopt, 10, &unarchived);
      EXPECT_GE(writes.writes(), 2);
      return found;
    }();
    ASSERT_TRUE(during.has_value()) << during.error().full();
    auto after = db().search_filtered(text, std::nullopt, std::nullopt, 10, &unarchived);
    ASSERT_TRUE(after.has_value()) << after.error().full();
    auto rows = [](const std::vector<SearchCandidate>& found) {
      std::vector<std::tuple<std::string, double, std::string>> out;
      for (const auto& c : found) out.emplace_back(c.summary.id, c.score, c.summary.title);
      return out;
    };
    EXPECT_EQ(rows(*during), rows(*before));
    EXPECT_NE(rows(*after), rows(*before));  // the writes changed what a search finds
  }
  // Inside a transaction the caller holds, the search reads in it.
  exec("BEGIN");
  EXPECT_FALSE(ids("alpha").empty());
  exec("COMMIT");
}

TEST_F(SearchTest, SummaryAndDetailMapEveryColumn) {
  auto c = conversation(SourceId::kGemini, "g", "Title", {msg("user", "q x@y.example", 5), msg("assistant", "a")});
  c.project_label = "proj";
  c.warnings = {"w1"};
  std::string id = capture(c);
  exec("INSERT INTO memory_cards VALUES ('" + id + "', 'codex', 'h', 'g', '[]', '[]', '[]', 'md', 1, 1);"
       "INSERT INTO task_threads VALUES ('thr_1', 'Thread', '', 1, 1);"
       "INSERT INTO task_thread_items VALUES ('thr_1', '" + id + "', NULL, 'manual', NULL, 0, 1);"
       "UPDATE conversations SET tags_json = '[\"t1\",\"t2\"]', favorited = 1");
  auto detail = db().get_conversation_detail(id).value();
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(base::json::dump_ordered(detail->to_json()),
            R"({"summary":{"id":")" + id + R"(","sourceId":"gemini","externalId":"g","title":"Title",)"
            R"("displayTitle":null,"projectLabel":"proj","previewText":"a","messageCount":2,)"
            R"("firstMessageAt":1000,"lastMessageAt":2000,"pinned":false,"favorited":true,)"
            R"("archived":false,"userNote":"","tags":["t1","t2"],"redactedCount":1,)"
            R"("hasMemoryCard":true,"threadId":"thr_1","threadTitle":"Thread","partialWarnings":["w1"]},)"
            R"("messages":[{"seq":0,"role":"user","contentRaw":"q x@y.example",)"
            R"("contentRedacted":"q [REDACTED:email]","redactedCount":1,"createdAt":5},)"
            R"({"seq":1,"role":"assistant","contentRaw":"a","contentRedacted":"a","redactedCount":0,)"
            R"("createdAt":null}]})");

  // Unknown slugs read as codex and undecodable lists as empty lists.
  exec("PRAGMA foreign_keys = OFF; UPDATE conversations SET source_id = 'Gemini', "
       "tags_json = 'not json', partial_warnings_json = '[1]'; PRAGMA foreign_keys = ON");
  auto summary = db().get_conversation_summary(id).value();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->source_id, SourceId::kCodex);
  EXPECT_TRUE(summary->tags.empty());
  EXPECT_TRUE(summary->partial_warnings.empty());
  // So does a list followed by a NUL byte.
  exec("UPDATE conversations SET tags_json = '[\"t1\"]' || char(0) || 'x'");
  summary = db().get_conversation_summary(id).value();
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(summary->tags.empty());

  // A value of the wrong storage type fails the read.
  exec("UPDATE conversations SET message_count = 'many'");
  EXPECT_FALSE(db().get_conversation_summary(id).has_value());
  EXPECT_FALSE(db().list_conversations({}).has_value());
}

}  // namespace
}  // namespace quorvel::store
