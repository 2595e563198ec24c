// Conversation store benchmarks (figures, not pass/fail tests).
//
//   Import      MB/s of message text through `import_file` (redaction, labels,
//               rows, full-text index), one file per conversation, against a
//               baseline that inserts the same conversation, message and
//               full-text rows with prepared statements and derives nothing.
//               Target: import time at most 1.3 times the baseline. The
//               shares split the import time into redaction, labels, and
//               the baseline's parts: row inserts, full-text inserts, and
//               begin + commit (where the full-text index is flushed); the
//               rest is what only the import does (content hash, read-back,
//               map rows, deletes of the previous copy).
//   Search      `search_filtered` at 10,000 conversations / ~200,000 messages,
//               limit 150, p50 and p95: a rare word, a common word (target
//               p50 <= 20 ms), a miss (full-text, then the substring
//               fallback through the trigram index; target <= 10 ms) and a
//               common two-character word (substring scan; target <= 60 ms).
//               SearchFloor times the full-text index alone ranking the
//               common word's matches with bm25(), for comparison; the
//               search computes the same ranks for less work
//               (store/fts_rank.h), so it can run below it.
//   List        `list_conversations`, limit 150, at 10,000 conversations.
//               Target: p50 <= 5 ms.
//   Open        `open_read_write` of the existing 10,000-conversation store
//               while the main handle stays open. Target: <= 5 ms.
//   LongToken   `search_filtered` (limit 150) of a two-letter word beside a
//               long token of one repeated character, 49,998 "a" and 3,000
//               "=", on a copy of the store with 1,000 conversations of test
//               runs added (report lines ruled with "=", inline images with
//               long runs of "A"), beside the substring statement the
//               search stands for on the same query (statement_p50_ms).
//               Target: p50 <= 2x the statement's, or 500 ms if larger.
//   DistinctTokenSearch
//               `search_filtered` (limit 150) of a two-letter word beside a
//               long token of many distinct characters: base64 of 3,000 and
//               24,000 characters, a line of 3,000 and 16,000 Chinese
//               characters, on a store of 600 generated conversations and
//               one holding "ab <token>" per case, beside the substring
//               statement on the same query (statement_p50_ms), p50 of 5.
//               Target: p50 <= 2x the statement's + 10 ms.
//   ManyWordSearch
//               `search_filtered` (limit 150) of texts of many words with
//               two-letter words among them, which the substring statement
//               answers: a pasted paragraph of 50 words, and 10, 50 and 200
//               words drawn from generated texts, every fourth of two
//               letters (search_reference.h); beside the statement on the
//               same text (statement_p50_ms), p50 of 5. Target: p50 <= the
//               statement's, or 100 ms if larger.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "base/json.h"
#include "bench_util.h"
#include "corpus.h"
#include "search_reference.h"
#include "redact/redact.h"
#include "store/db.h"
#include "store/ids.h"

namespace {

using namespace quorvel;
using namespace quorvel::base;
using namespace quorvel::store;
using Clock = std::chrono::steady_clock;

using bench::check;
using bench::median;
using bench::percentile;
using bench::seconds_since;

SourceId source_for(size_t i) {
  static constexpr SourceId kMix[] = {SourceId::kCodex, SourceId::kCodex, SourceId::kClaudeCode,
                                      SourceId::kCodex, SourceId::kCursor, SourceId::kClaudeCode,
                                      SourceId::kChatgpt, SourceId::kCodex, SourceId::kClaude,
                                      SourceId::kClaudeCode};
  return kMix[i % std::size(kMix)];
}

SourceFileStamp stamp_for(const IngestConversation& c) {
  return {c.source_id, c.source_path.value_or(c.external_id), c.last_message_at,
          c.source_size_bytes.value_or(0), "0", "0"};
}

std::unique_ptr<QuorvelDb> open_store(const std::filesystem::path& path) {
  return std::make_unique<QuorvelDb>(bench::must(QuorvelDb::open_read_write(path), "open"));
}

// ---------------------------------------------------------------------------
// Import

struct ImportCorpus {
  std::vector<IngestConversation> conversations;
  size_t text_bytes = 0;
  size_t messages = 0;
};

const ImportCorpus& import_corpus() {
  static const ImportCorpus corpus = [] {
    ImportCorpus c;
    bench::CorpusGenerator gen(bench::CorpusOptions{.seed = 7});
    while (c.text_bytes < 12u << 20) {
      c.conversations.push_back(gen.conversation(source_for(c.conversations.size()),
                                                 c.conversations.size()));
      for (const auto& m : c.conversations.back().messages) c.text_bytes += m.text.size();
      c.messages += c.conversations.back().messages.size();
    }
    return c;
  }();
  return corpus;
}

// What the baseline writes, prepared before its clock starts.
struct PreparedRows {
  std::string id, title, first_user, preview, body;
  std::vector<std::string> redacted;
};

std::vector<PreparedRows> prepare_rows(const ImportCorpus& corpus) {
  std::vector<PreparedRows> out;
  for (const auto& c : corpus.conversations) {
    PreparedRows r;
    r.id = stable_conversation_id(c.source_id, c.external_id);
    r.title = c.title;
    for (const auto& m : c.messages) {
      r.redacted.push_back(redact::redact(m.text));
      if (!r.body.empty()) r.body += "\n";
      r.body += r.redacted.back();
    }
    r.first_user = r.redacted.front().substr(0, 240);
    r.preview = r.redacted.back().substr(0, 180);
    out.push_back(std::move(r));
  }
  return out;
}

struct BaselineTimes {
  double rows = 0, fts = 0, commit = 0, total = 0;
};

// Inserts the same rows as an import with prepared statements, one immediate
// transaction per conversation.
BaselineTimes run_baseline(QuorvelDb& db, const ImportCorpus& corpus,
                           const std::vector<PreparedRows>& rows) {
  auto& conn = db.conn();
  BaselineTimes t;
  auto start = Clock::now();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& c = corpus.conversations[i];
    const auto& r = rows[i];
    auto part = Clock::now();
    auto tx = sql::Transaction::begin(conn, sql::TxMode::kImmediate);
    t.commit += seconds_since(part);
    part = Clock::now();
    auto conv = conn.cached(
        "INSERT INTO conversations (id, source_id, external_id, source_path, source_mtime_ms, "
        "source_size_bytes, title, project_label, first_user_text, preview_text, message_count, "
        "first_message_at, last_message_at, content_hash, redacted_total, partial_warnings_json, "
        "synced_at, upstream_deleted) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,"
        "?16,?17,?18)");
    conv->bind(1, r.id).bind(2, c.source_id.as_str()).bind(3, c.external_id).bind(4, c.source_path)
        .bind(5, c.source_mtime_ms).bind(6, c.source_size_bytes).bind(7, r.title)
        .bind(8, c.project_label).bind(9, r.first_user).bind(10, r.preview)
        .bind(11, static_cast<int64_t>(c.messages.size())).bind(12, c.first_message_at)
        .bind(13, c.last_message_at).bind(14, "").bind(15, 0).bind(16, "[]").bind(17, 0).bind(18, 0);
    check(conv->run(), "baseline conversation");
    auto msg = conn.cached(
        "INSERT INTO messages (conversation_id, seq, role, content_raw, content_redacted, "
        "redacted_count, created_at,redaction_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7,5)");
    for (size_t j = 0; j < c.messages.size(); ++j) {
      msg->reset();
      msg->bind(1, r.id).bind(2, static_cast<int64_t>(j)).bind(3, c.messages[j].role)
          .bind(4, c.messages[j].text).bind(5, r.redacted[j]).bind(6, 0)
          .bind(7, c.messages[j].created_at);
      check(msg->run(), "baseline message");
    }
    t.rows += seconds_since(part);
    part = Clock::now();
    auto fts = conn.cached(
        "INSERT INTO conversations_fts(rowid,conversation_id,source_id,title_text,note_text,"
        "body_text) VALUES (?,?,?,?,?,?)");
    fts->bind(1, static_cast<int64_t>(i + 1)).bind(2, r.id).bind(3, c.source_id.as_str())
        .bind(4, " " + r.title + " ").bind(5, "").bind(6, r.body);
    check(fts->run(), "baseline full-text row");
    t.fts += seconds_since(part);
    part = Clock::now();
    check(tx->commit(), "baseline commit");
    t.commit += seconds_since(part);
  }
  t.total = seconds_since(start);
  return t;
}

double run_import(QuorvelDb& db, const ImportCorpus& corpus) {
  auto start = Clock::now();
  for (const auto& c : corpus.conversations) check(db.import_file(stamp_for(c), {c}, {}), "import");
  return seconds_since(start);
}

double time_redaction(const ImportCorpus& corpus) {
  auto start = Clock::now();
  uint64_t n = 0;
  for (const auto& c : corpus.conversations) {
    for (const auto& m : c.messages) n += redact::redact_with_count(m.text).count;
  }
  benchmark::DoNotOptimize(n);
  return seconds_since(start);
}

double time_labels(const std::vector<PreparedRows>& rows) {
  auto start = Clock::now();
  size_t n = 0;
  for (const auto& r : rows) {
    std::string first = redact::single_line_label(r.redacted.front(), 240);
    n += first.size() + redact::single_line_label(r.title.empty() ? first : r.title, 140).size() +
         redact::single_line_label(r.redacted.back(), 180).size();
  }
  benchmark::DoNotOptimize(n);
  return seconds_since(start);
}

void BM_Import(benchmark::State& state) {
  const ImportCorpus& corpus = import_corpus();
  const std::vector<PreparedRows> rows = prepare_rows(corpus);
  std::vector<double> import_s, baseline_s, rows_s, fts_s, commit_s, redact_s, labels_s;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      {
        auto dir = TempDir::create("quorvel-bench-");
        auto db = open_store(dir->path() / "quorvel.db");
        import_s.push_back(run_import(*db, corpus));
      }
      {
        auto dir = TempDir::create("quorvel-bench-");
        auto db = open_store(dir->path() / "quorvel.db");
        BaselineTimes b = run_baseline(*db, corpus, rows);
        baseline_s.push_back(b.total);
        rows_s.push_back(b.rows);
        fts_s.push_back(b.fts);
        commit_s.push_back(b.commit);
      }
      redact_s.push_back(time_redaction(corpus));
      labels_s.push_back(time_labels(rows));
    }
    state.SetIterationTime(median(import_s));
  }
  const double mb = static_cast<double>(corpus.text_bytes) / (1 << 20);
  const double import = median(import_s), baseline = median(baseline_s);
  const double redaction = median(redact_s), labels = median(labels_s);
  const double row_part = median(rows_s), fts_part = median(fts_s), commit = median(commit_s);
  state.counters["text_MB"] = mb;
  state.counters["messages"] = static_cast<double>(corpus.messages);
  state.counters["import_MB/s"] = mb / import;
  state.counters["baseline_MB/s"] = mb / baseline;
  state.counters["ratio"] = import / baseline;
  state.counters["redact%"] = 100 * redaction / import;
  state.counters["labels%"] = 100 * labels / import;
  state.counters["rows%"] = 100 * row_part / import;
  state.counters["fts%"] = 100 * fts_part / import;
  state.counters["commit%"] = 100 * commit / import;
  state.counters["rest%"] =
      100 * (import - redaction - labels - row_part - fts_part - commit) / import;
}
BENCHMARK(BM_Import)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// A store of 10,000 conversations for the reads

constexpr size_t kSearchConversations = 10'000;
// Stored as agents with a session database deliver them: many per file.
constexpr size_t kConversationsPerFile = 25;

struct SearchStore {
  TempDir dir;
  std::unique_ptr<QuorvelDb> db;
  double build_s = 0;
  size_t messages = 0, text_bytes = 0;
};

SearchStore build_search_store() {
  auto dir = TempDir::create("quorvel-bench-");
  check(dir, "temporary directory");
  SearchStore s{std::move(*dir), nullptr};
  s.db = open_store(s.dir.path() / "quorvel.db");
  // Shorter messages than the import corpus (about 230 bytes on average,
  // still 20 bytes to 200 KB), so that 200,000 of them build in seconds.
  bench::CorpusGenerator gen(bench::CorpusOptions{.seed = 11,
                                                  .paste_share = 0.0005,
                                                  .user_median_bytes = 60,
                                                  .assistant_median_bytes = 200});
  auto start = Clock::now();
  std::vector<IngestConversation> file;
  for (size_t i = 0; i < kSearchConversations; ++i) {
    file.push_back(gen.conversation(source_for(i), i));
    s.messages += file.back().messages.size();
    for (const auto& m : file.back().messages) s.text_bytes += m.text.size();
    if (file.size() == kConversationsPerFile || i + 1 == kSearchConversations) {
      check(s.db->import_file(stamp_for(file.back()), file, {}), "import");
      file.clear();
    }
  }
  s.build_s = seconds_since(start);
  return s;
}

// Built on first use and removed at exit.
SearchStore& search_store() {
  static SearchStore store = build_search_store();
  return store;
}

void report_store(benchmark::State& state) {
  SearchStore& s = search_store();
  state.counters["conversations"] = kSearchConversations;
  state.counters["messages"] = static_cast<double>(s.messages);
  state.counters["text_MB"] = static_cast<double>(s.text_bytes) / (1 << 20);
  state.counters["build_s"] = s.build_s;
}

// Runs `op` once per iteration, timing each, and reports p50 and p95 (and
// the p50 target, when there is one).
void time_each(benchmark::State& state, const std::function<size_t(size_t)>& op,
               double target_p50_ms = 0) {
  std::vector<double> ms;
  size_t results = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    results = op(ms.size());
    double s = seconds_since(start);
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["results"] = static_cast<double>(results);
  if (target_p50_ms > 0) state.counters["target_p50_ms"] = target_p50_ms;
}

// Steps `stmt` to its end; the rows it gave.
size_t count_rows(sql::Statement& stmt, const char* what) {
  size_t rows = 0;
  for (;;) {
    auto row = stmt.step();
    check(row, what);
    if (!*row) return rows;
    ++rows;
  }
}

void BM_BuildSearchStore(benchmark::State& state) {
  for (auto _ : state) {
    search_store();
    state.SetIterationTime(search_store().build_s);
  }
  report_store(state);
}
BENCHMARK(BM_BuildSearchStore)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

enum SearchKind { kRare, kCommon, kTwoChars, kMiss };

struct SearchCase {
  const char* label;
  double target_p50_ms;  // 0: none
};

constexpr SearchCase kSearchCases[] = {
    {"rare word", 0},
    {"common word (error)", 20},
    {"two characters (数据, substring scan)", 60},
    {"miss (full-text, then substring through the index)", 10},
};

void BM_Search(benchmark::State& state) {
  QuorvelDb& db = *search_store().db;
  const auto kind = static_cast<SearchKind>(state.range(0));
  const ConversationListQuery filters;  // as the desktop list passes it
  time_each(
      state,
      [&](size_t i) -> size_t {
        std::string_view text = kind == kRare     ? bench::kRareWords[i % bench::kRareWords.size()]
                                : kind == kCommon ? std::string_view("error")
                                : kind == kTwoChars ? std::string_view("数据")
                                                    : std::string_view("xylograph");
        auto found = db.search_filtered(text, std::nullopt, std::nullopt, 150, &filters);
        check(found, "search");
        return found->size();
      },
      kSearchCases[kind].target_p50_ms);
  state.SetLabel(kSearchCases[kind].label);
}
BENCHMARK(BM_Search)->Arg(kRare)->Arg(kCommon)->Arg(kMiss)->Iterations(40)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Arg(kTwoChars)->Iterations(12)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor of the common-word search: the full-text index alone ranking
// every match with the same weights, without joins, filters or summaries.
void BM_SearchFloor(benchmark::State& state) {
  QuorvelDb& db = *search_store().db;
  time_each(state, [&](size_t) -> size_t {
    auto stmt = db.conn().cached(
        "SELECT rowid, bm25(conversations_fts, 0.0, 0.0, 4.0, 2.0, 1.0) AS rank "
        "FROM conversations_fts WHERE conversations_fts MATCH '\"error\"' ORDER BY rank LIMIT 150");
    check(stmt, "floor statement");
    return count_rows(*stmt, "floor step");
  });
  state.SetLabel("full-text ranking alone (error)");
}
BENCHMARK(BM_SearchFloor)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_List(benchmark::State& state) {
  QuorvelDb& db = *search_store().db;
  time_each(
      state,
      [&](size_t) -> size_t {
        auto listed = db.list_conversations(ConversationListQuery{});
        check(listed, "list");
        return listed->size();
      },
      5);
}
BENCHMARK(BM_List)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OpenExisting(benchmark::State& state) {
  SearchStore& s = search_store();
  const auto path = s.dir.path() / "quorvel.db";
  time_each(state, [&](size_t) -> size_t {
    auto second = QuorvelDb::open_read_write(path);
    check(second, "open");
    return 1;
  });
}
BENCHMARK(BM_OpenExisting)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Long tokens of one repeated character

// The store above with 1,000 conversations of test runs added: the report
// lines ruled with "=" and inline images whose base64 holds long runs of
// "A", as agents' histories hold them. A copy, so that the figures above
// keep their store.
struct RunsStore {
  TempDir dir;
  std::unique_ptr<QuorvelDb> db;
};

IngestConversation test_run(size_t i) {
  const std::string rule(30, '=');
  IngestConversation c;
  c.source_id = SourceId::kClaudeCode;
  c.external_id = "test-run-" + std::to_string(i);
  c.title = "Run the tests";
  std::string report = rule + " test session starts " + rule + "\ncollected " +
                       std::to_string(20 + i % 80) + " items\n\ntests/test_store.py " +
                       std::string(20 + i % 40, '.') + " [100%]\n\n" + rule + " " +
                       std::to_string(20 + i % 80) + " passed in 0.4s " + rule + "\n";
  std::string image = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAB4AAAAQ4CAYAAADo08FD" +
                      std::string(200 + i % 300, 'A') + "BJRU5ErkJggg==";
  c.messages = {{"user", "run the tests and show me the screenshot", 1000},
                {"assistant", report + "\n" + report + "\n" + image, 2000}};
  c.first_message_at = 1000;
  c.last_message_at = 2000;
  return c;
}

RunsStore build_runs_store() {
  auto dir = TempDir::create("quorvel-bench-");
  check(dir, "temporary directory");
  RunsStore s{std::move(*dir), nullptr};
  const auto path = s.dir.path() / "quorvel.db";
  auto copy = search_store().db->conn().prepare("VACUUM INTO ?1");
  check(copy, "copy statement");
  copy->bind(1, path.string());
  check(copy->run(), "copy");
  s.db = open_store(path);
  std::vector<IngestConversation> file;
  for (size_t i = 0; i < 1000; ++i) {
    file.push_back(test_run(i));
    if (file.size() == kConversationsPerFile) {
      const SourceFileStamp stamp = stamp_for(file.back());
      check(s.db->import_file(stamp, std::move(file), {}), "import");
      file.clear();
    }
  }
  return s;
}

RunsStore& runs_store() {
  static RunsStore store = build_runs_store();
  return store;
}

struct LongTokenCase {
  const char* label;
  std::string token;
};

// 49,998 characters: the longest token whose pattern ("%", the token, "%")
// the statement's LIKE still takes.
const LongTokenCase kLongTokenCases[] = {
    {"ab + 49,998 \"a\"", std::string(49'998, 'a')},
    {"ab + 3,000 \"=\"", std::string(3'000, '=')},
};

// Times `search_filtered` of `text` (limit 150, the desktop list's filters)
// and the substring statement for its words, in turn once per iteration,
// and reports both; returns the statement's p50.
double time_beside_statement(benchmark::State& state, QuorvelDb& db, const std::string& text) {
  const std::vector<std::string> tokens = bench::words_of(text);
  const ConversationListQuery filters;  // as the desktop list passes it
  std::vector<double> search_ms, statement_ms;
  size_t results = 0, statement_results = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto found = db.search_filtered(text, std::nullopt, std::nullopt, 150, &filters);
    const double s = seconds_since(start);
    check(found, "search");
    results = found->size();
    state.SetIterationTime(s);
    search_ms.push_back(s * 1000);
    start = Clock::now();
    statement_results = bench::substring_statement_rows(db.conn(), tokens);
    statement_ms.push_back(seconds_since(start) * 1000);
  }
  const double statement_p50 = percentile(statement_ms, 0.5);
  state.counters["p50_ms"] = percentile(search_ms, 0.5);
  state.counters["results"] = static_cast<double>(results);
  state.counters["statement_p50_ms"] = statement_p50;
  state.counters["statement_results"] = static_cast<double>(statement_results);
  return statement_p50;
}

void BM_LongTokenSearch(benchmark::State& state) {
  const LongTokenCase& c = kLongTokenCases[state.range(0)];
  const double statement_p50 = time_beside_statement(state, *runs_store().db, "ab " + c.token);
  state.counters["target_p50_ms"] = std::max(2 * statement_p50, 500.0);
  state.SetLabel(c.label);
}
BENCHMARK(BM_LongTokenSearch)->DenseRange(0, 1)->Iterations(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// A short word beside a long token of many distinct characters

// 600 generated conversations, each stored as its own session file, and
// one more per case whose user pasted "ab" and the case's token: base64
// (a key or an encoded blob) or a line of Chinese characters.
struct DistinctTokenStore {
  TempDir dir;
  std::unique_ptr<QuorvelDb> db;
  std::vector<LongTokenCase> cases;
};

DistinctTokenStore build_distinct_token_store() {
  auto dir = TempDir::create("quorvel-bench-");
  check(dir, "temporary directory");
  DistinctTokenStore s{std::move(*dir), nullptr, {}};
  s.db = open_store(s.dir.path() / "quorvel.db");
  bench::CorpusGenerator gen(bench::CorpusOptions{.seed = 17});
  for (size_t i = 0; i < 600; ++i) {
    const IngestConversation c = gen.conversation(source_for(i), i);
    check(s.db->import_file(stamp_for(c), {c}, {}), "import");
  }
  // Chinese characters take 3 bytes: 16,000 of them is about the longest
  // line whose pattern the statement's LIKE still takes.
  s.cases = {{"ab + 3,000 base64 characters", gen.base64ish(3'000)},
             {"ab + 24,000 base64 characters", gen.base64ish(24'000)},
             {"ab + 3,000 Chinese characters", gen.hanzi_line(3'000)},
             {"ab + 16,000 Chinese characters", gen.hanzi_line(16'000)}};
  for (size_t i = 0; i < s.cases.size(); ++i) {
    IngestConversation c = gen.conversation(SourceId::kClaudeCode, 600 + i);
    c.messages.front().text = "ab " + s.cases[i].token;
    check(s.db->import_file(stamp_for(c), {c}, {}), "import");
  }
  return s;
}

DistinctTokenStore& distinct_token_store() {
  static DistinctTokenStore store = build_distinct_token_store();
  return store;
}

void BM_DistinctTokenSearch(benchmark::State& state) {
  DistinctTokenStore& s = distinct_token_store();
  const LongTokenCase& c = s.cases[state.range(0)];
  const double statement_p50 = time_beside_statement(state, *s.db, "ab " + c.token);
  state.counters["target_p50_ms"] = 2 * statement_p50 + 10;
  state.SetLabel(c.label);
}
BENCHMARK(BM_DistinctTokenSearch)->DenseRange(0, 3)->Iterations(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Many words

void BM_ManyWordSearch(benchmark::State& state) {
  const bench::ManyWordText& c = bench::many_word_texts()[state.range(0)];
  const double statement_p50 = time_beside_statement(state, *search_store().db, c.text);
  state.counters["target_p50_ms"] = std::max(statement_p50, 100.0);
  state.SetLabel(c.label);
}
BENCHMARK(BM_ManyWordSearch)->DenseRange(0, 3)->Iterations(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
