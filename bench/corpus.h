// Generated conversations for benchmarks.
//
// `CorpusGenerator` makes deterministic, realistic agent conversations:
// English and Chinese prose, code blocks, compiler output and paths, about
// one secret (e-mail, API key, bearer token, phone number, password
// assignment, private key) per 50 KB of text. Message sizes run from 20
// bytes to 200 KB: most are a few hundred bytes (user questions shorter than
// assistant answers), a small share are large pastes of logs or files.
//
// The vocabulary is of a real size (`Vocabulary`): about 240 common English
// and programming words ("the", "file", "error") that occur in nearly every
// conversation, a long tail of 40,000 made-up words drawn by Zipf's law
// (prose, code identifiers in snake and camel case, paths), and Chinese text
// from 3,500 characters besides common phrases, so that 8 MB of message text
// holds about as many distinct trigrams as real code and prose (at least
// 40,000; `distinct_trigrams` counts them). The `kRareWords` occur in a few
// dozen of 10,000 conversations; search benchmarks query both kinds, and
// "xylograph" never occurs.
#pragma once

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "store/ingest.h"

namespace quorvel::bench {

// Words that occur about once per 2 MB of text each.
inline constexpr std::array<std::string_view, 4> kRareWords = {"kerberos", "zeppelin", "quokka",
                                                               "marzipan"};

// Distinct three-character sequences (Unicode characters, ASCII letters
// folded to lower case) in `text`: what a trigram full-text index stores.
inline size_t distinct_trigrams(std::string_view text) {
  std::vector<uint64_t> grams;
  grams.reserve(text.size());
  uint64_t window = 0;
  size_t seen = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    uint32_t cp = lead < 0x80 ? lead : lead & (0x3Fu >> (len - 1));
    for (size_t k = 1; k < len && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    i += len;
    window = ((window << 21) | cp) & ((1ull << 63) - 1);
    if (++seen >= 3) grams.push_back(window);
  }
  std::sort(grams.begin(), grams.end());
  return static_cast<size_t>(std::unique(grams.begin(), grams.end()) - grams.begin());
}

// The made-up part of the vocabulary, the same in every run: pronounceable
// words of one to four syllables, some with an English ending, and Chinese
// characters from the CJK block. None contains a rare word or "xylograph".
class Vocabulary {
 public:
  static const Vocabulary& get() {
    static const Vocabulary v;
    return v;
  }
  const std::vector<std::string>& words() const { return words_; }
  const std::vector<std::string>& hanzi() const { return hanzi_; }

 private:
  static constexpr size_t kWordCount = 40000;
  static constexpr size_t kHanziCount = 3500;

  Vocabulary() {
    static constexpr std::string_view kOnsets[] = {
        "", "b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
        "bl", "br", "ch", "cl", "cr", "dr", "fl", "fr", "gl", "gr", "pl", "pr", "sc", "sh", "sk",
        "sl", "sm", "sn", "sp", "st", "str", "sw", "th", "tr", "wh"};
    static constexpr std::string_view kNuclei[] = {"a", "e", "i", "o", "u", "a", "e", "i", "o",
                                                   "ai", "au", "ea", "ee", "ei", "ie", "io",
                                                   "oa", "oi", "oo", "ou", "ue"};
    static constexpr std::string_view kCodas[] = {"", "", "", "b", "ck", "ct", "d", "ft", "g",
                                                  "k", "l", "ld", "lt", "m", "mp", "n", "nd",
                                                  "ng", "nk", "nt", "p", "r", "rd", "rk", "rm",
                                                  "rn", "rt", "s", "sk", "sp", "ss", "st", "t",
                                                  "x"};
    static constexpr std::string_view kEndings[] = {"", "", "", "", "s", "ed", "ing", "er",
                                                    "ly", "tion", "able", "ment", "ness", "ize"};
    uint64_t state = 0x5EED;
    auto draw = [&](size_t n) {
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      return static_cast<size_t>((z ^ (z >> 31)) % n);
    };
    auto pick = [&](const auto& list) {
      return std::string(list[draw(sizeof(list) / sizeof(list[0]))]);
    };
    std::vector<std::string> seen;
    while (words_.size() < kWordCount) {
      std::string w;
      for (size_t n = 1 + draw(3) + (draw(4) == 0); n > 0; --n) {
        w += pick(kOnsets) + pick(kNuclei) + pick(kCodas);
      }
      w += pick(kEndings);
      if (w.size() < 3 || banned(w)) continue;
      words_.push_back(std::move(w));
    }
    // Distinct words only, in the order drawn.
    std::vector<size_t> order(words_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return words_[a] < words_[b]; });
    std::vector<bool> keep(words_.size(), true);
    for (size_t i = 1; i < order.size(); ++i) {
      if (words_[order[i]] == words_[order[i - 1]]) keep[order[i]] = false;
    }
    std::vector<std::string> distinct;
    for (size_t i = 0; i < words_.size(); ++i) {
      if (keep[i]) distinct.push_back(std::move(words_[i]));
    }
    words_ = std::move(distinct);
    // Characters spread over the CJK block (20,902 code points from U+4E00).
    for (size_t i = 0; i < kHanziCount; ++i) {
      const uint32_t cp = 0x4E00 + static_cast<uint32_t>((i * 7919) % 20902);
      hanzi_.push_back({static_cast<char>(0xE0 | (cp >> 12)),
                        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                        static_cast<char>(0x80 | (cp & 0x3F))});
    }
  }

  static bool banned(std::string_view w) {
    for (std::string_view rare : kRareWords) {
      if (w.find(rare) != std::string_view::npos) return true;
    }
    return w.find("xylograph") != std::string_view::npos;
  }

  std::vector<std::string> words_;
  std::vector<std::string> hanzi_;
};

struct CorpusOptions {
  uint64_t seed = 1;
  size_t messages_per_conversation = 20;  // the mean; each varies by half
  size_t min_message_bytes = 20;
  size_t max_message_bytes = 200 * 1024;
  double paste_share = 0.002;        // messages that are large pastes (8 KB..max)
  size_t secret_every_bytes = 50 * 1024;
  int64_t start_ms = 1'700'000'000'000;
  // Medians of the ordinary (log-normal) message sizes.
  double user_median_bytes = 100;
  double assistant_median_bytes = 450;
};

class CorpusGenerator {
 public:
  explicit CorpusGenerator(CorpusOptions options = {}) : o_(options), state_(options.seed) {}

  // The next conversation; `source` decides only the ids and the title.
  store::IngestConversation conversation(store::SourceId source, size_t index) {
    store::IngestConversation c;
    c.source_id = source;
    c.external_id = "session-" + std::to_string(o_.seed) + "-" + std::to_string(index);
    c.source_path = "/Users/dev/.agent/sessions/" + c.external_id + ".jsonl";
    const size_t mean = o_.messages_per_conversation;
    const size_t n = std::max<size_t>(1, mean / 2 + below(mean + 1));
    int64_t at = o_.start_ms + static_cast<int64_t>(index) * 600'000;
    c.first_message_at = at;
    for (size_t i = 0; i < n; ++i) {
      const bool user = i % 2 == 0;
      c.messages.push_back({user ? "user" : "assistant", message(user), at});
      at += 1000 + static_cast<int64_t>(below(120'000));
    }
    c.last_message_at = at;
    c.source_mtime_ms = at;
    c.source_size_bytes = 0;
    for (const auto& m : c.messages) c.source_size_bytes = *c.source_size_bytes + m.text.size();
    c.title = below(3) == 0 ? std::string() : sentence(4 + below(6));
    if (below(4) == 0) c.project_label = "repo-" + std::to_string(below(40));
    return c;
  }

  // Pieces of text for the agent-home writer below: a sentence of `words`
  // words, a code block, and `bytes` of tool output (compiler errors, diffs,
  // logs) carrying secrets at the corpus rate.
  std::string prose(size_t words) { return sentence(words); }
  std::string code() { return code_block(); }
  std::string tool_text(size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      size_t before = out.size();
      out += below(8) == 0 ? code_block() : tool_output();
      account_secret(out, out.size() - before);
    }
    return out;
  }
  std::string name() { return identifier(); }
  // `chars` characters of base64 (ids, keys, encoded blobs), drawn uniformly.
  std::string base64ish(size_t chars) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(chars, 'A');
    uint64_t bits = 0;
    for (size_t i = 0; i < chars; ++i) {
      if (i % 10 == 0) bits = below(SIZE_MAX);
      s[i] = kAlphabet[bits & 63];
      bits >>= 6;
    }
    return s;
  }
  // `chars` Chinese characters of the vocabulary, drawn uniformly: a line
  // without spaces in which few three-character sequences repeat.
  std::string hanzi_line(size_t chars) {
    const auto& hanzi = Vocabulary::get().hanzi();
    std::string s;
    for (size_t i = 0; i < chars; ++i) s += hanzi[below(hanzi.size())];
    return s;
  }
  // Uniform draws, for callers that shape their own output.
  size_t draw(size_t n) { return below(n); }
  double draw_unit() { return unit(); }
  double draw_normal() { return normal(); }

  // One message text of a size drawn from the message-size law.
  std::string message(bool from_user) {
    size_t target;
    if (unit() < o_.paste_share) {
      // Log-uniform between 8 KB and the maximum.
      double lo = std::log(8192.0), hi = std::log(static_cast<double>(o_.max_message_bytes));
      target = static_cast<size_t>(std::exp(lo + unit() * (hi - lo)));
    } else {
      // Log-normal: users write less than assistants.
      double median = from_user ? o_.user_median_bytes : o_.assistant_median_bytes;
      target = static_cast<size_t>(median * std::exp(normal() * 0.9));
    }
    target = std::clamp(target, o_.min_message_bytes, o_.max_message_bytes);
    std::string out;
    while (out.size() < target) {
      size_t before = out.size();
      double kind = unit();
      if (kind < 0.62) {
        out += sentence(5 + below(14));
      } else if (kind < 0.80) {
        out += chinese_sentence();
      } else if (kind < 0.95) {
        out += code_block();
      } else {
        out += tool_output();
      }
      out += below(4) == 0 ? "\n\n" : " ";
      account_secret(out, out.size() - before);
    }
    // Cut on a character boundary near the target.
    size_t cut = std::min(out.size(), std::max(target, o_.min_message_bytes));
    while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
    out.resize(cut);
    return out;
  }

 private:
  // ---- randomness (splitmix64) ----
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double normal() {  // Box-Muller
    double u1 = std::max(unit(), 1e-12), u2 = unit();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  // Index into a list of `n` entries, earlier entries far more likely.
  size_t zipf(size_t n) {
    double r = std::pow(unit(), 2.2);
    return std::min(n - 1, static_cast<size_t>(r * static_cast<double>(n)));
  }

  // ---- text ----
  std::string word() {
    static constexpr std::string_view kWords[] = {
        "the", "to", "and", "a", "of", "is", "in", "it", "that", "for", "this", "we", "you", "be",
        "with", "on", "not", "file", "can", "are", "as", "function", "if", "should", "but", "from",
        "error", "when", "test", "so", "or", "code", "have", "will", "build", "then", "value",
        "need", "change", "run", "use", "which", "now", "data", "one", "return", "there", "all",
        "new", "path", "type", "check", "fix", "call", "also", "config", "because", "first",
        "string", "list", "update", "would", "add", "make", "only", "where", "case", "server",
        "request", "output", "looks", "instead", "version", "after", "before", "still", "index",
        "query", "table", "field", "option", "thread", "lock", "module", "cache", "memory", "log",
        "message", "event", "handler", "client", "token", "branch", "commit", "merge", "review",
        "deploy", "release", "schema", "migration", "column", "row", "parser", "buffer", "stream",
        "socket", "timeout", "retry", "queue", "worker", "pool", "async", "promise", "callback",
        "component", "render", "state", "props", "hook", "effect", "style", "layout", "window",
        "latency", "throughput", "benchmark", "profile", "allocation", "pointer", "reference",
        "template", "generic", "trait", "interface", "abstract", "override", "virtual", "static",
        "constant", "enum", "struct", "vector", "map", "hash", "digest", "cipher", "signature",
        "certificate", "keychain", "sandbox", "entitlement", "notarize", "bundle", "framework",
        "dependency", "package", "registry", "lockfile", "workspace", "monorepo", "pipeline",
        "artifact", "coverage", "fixture", "mock", "snapshot", "regression", "flaky", "bisect",
        "rollback", "idempotent", "transaction", "isolation", "deadlock", "contention", "shard",
        "replica", "quorum", "consensus", "heartbeat", "backoff", "jitter", "throttle", "quota",
        "tokenizer", "trigram", "embedding", "prompt", "context", "completion", "agent", "handoff",
        "redaction", "placeholder", "unicode", "grapheme", "normalize", "locale", "timezone",
        "epoch", "milliseconds", "checksum", "compression", "zstd", "protobuf", "serialize",
        "deserialize", "manifest", "extension", "webview", "tray", "shortcut", "accessibility",
    };
    constexpr size_t kCount = sizeof(kWords) / sizeof(kWords[0]);
    // About 7 bytes per word: one rare word per 500 KB, each one per 2 MB.
    if (below(500'000 / 7) == 0) return std::string(kRareWords[below(kRareWords.size())]);
    if (unit() < kCommonShare) return std::string(kWords[zipf(kCount)]);
    return rare_word();
  }

  // The share of words drawn from the common words; the others come from
  // the long tail.
  static constexpr double kCommonShare = 0.8;

  // A word of the long tail: rank r drawn with probability about 1/r.
  std::string rare_word() {
    const auto& words = Vocabulary::get().words();
    return words[zipf_rank(words.size())];
  }

  size_t zipf_rank(size_t n) {
    const double r = std::exp(unit() * std::log(static_cast<double>(n)));
    return std::min(n - 1, static_cast<size_t>(r) - 1);
  }

  std::string sentence(size_t words) {
    std::string s;
    for (size_t i = 0; i < words; ++i) {
      if (i > 0) s += below(12) == 0 ? ", " : " ";
      std::string w = word();
      if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      s += w;
    }
    s += below(6) == 0 ? "?" : ".";
    return s;
  }

  std::string chinese_sentence() {
    static constexpr std::string_view kPhrases[] = {
        "这个", "函数", "我们", "需要", "修改", "配置", "文件", "数据库", "测试", "问题", "因为",
        "所以", "可以", "已经", "还是", "然后", "用户", "接口", "返回", "错误", "性能", "索引",
        "查询", "缓存", "线程", "内存", "版本", "发布", "构建", "依赖", "日志", "请求", "服务器",
        "客户端", "搜索", "结果", "更新", "删除", "对话", "上下文", "代理", "交接", "脱敏", "字段",
        "表格", "迁移", "超时", "重试", "并发", "锁定", "事务", "提交", "分支", "合并", "审查",
    };
    constexpr size_t kCount = sizeof(kPhrases) / sizeof(kPhrases[0]);
    const auto& hanzi = Vocabulary::get().hanzi();
    std::string s;
    size_t n = 4 + below(12);
    for (size_t i = 0; i < n; ++i) {
      if (below(32) == 0) {
        for (size_t k = 1 + below(2); k > 0; --k) s += hanzi[zipf_rank(hanzi.size())];
      } else {
        s += kPhrases[zipf(kCount)];
      }
      if (i + 1 < n && below(7) == 0) s += "，";
    }
    s += below(5) == 0 ? "？" : "。";
    return s;
  }

  // snake_case or camelCase, sometimes with a number.
  std::string identifier() {
    std::string id = word();
    if (below(2) == 0) {
      std::string next = word();
      if (below(2) == 0) {
        id += "_" + next;
      } else {
        next[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(next[0])));
        id += next;
      }
    }
    if (below(3) == 0) id += std::to_string(below(100));
    return id;
  }

  std::string code_block() {
    std::string s = below(2) == 0 ? "```cpp\n" : "```python\n";
    size_t lines = 2 + below(14);
    for (size_t i = 0; i < lines; ++i) {
      std::string a = identifier(), b = identifier(), c = identifier();
      switch (below(6)) {
        case 0: s += "  auto " + a + " = " + b + "(" + c + ", " + std::to_string(below(4096)) + ");\n"; break;
        case 1: s += "  if (" + a + ".empty()) return " + b + "::" + c + ";\n"; break;
        case 2: s += "  for (const auto& " + a + " : " + b + ") " + c + ".push_back(" + a + ");\n"; break;
        case 3: s += "def " + a + "(self, " + b + "):\n    return self." + c + "[" + b + "]\n"; break;
        case 4: s += "  // " + sentence(3 + below(6)) + "\n"; break;
        default: s += "  " + a + "." + b + " = \"" + c + "\";\n"; break;
      }
    }
    return s + "```\n";
  }

  std::string tool_output() {
    std::string path = "src/" + identifier() + "/" + identifier() + (below(2) ? ".cc" : ".ts");
    switch (below(3)) {
      case 0:
        return path + ":" + std::to_string(1 + below(900)) + ":" + std::to_string(1 + below(80)) +
               ": error: no member named '" + identifier() + "' in '" + identifier() + "'\n";
      case 1:
        return "$ git diff --stat\n " + path + " | " + std::to_string(1 + below(60)) + " ++--\n";
      default:
        return "[" + std::to_string(below(24)) + ":" + std::to_string(10 + below(50)) + ":" +
               std::to_string(10 + below(50)) + "] INFO " + identifier() + " took " +
               std::to_string(below(900)) + " ms\n";
    }
  }

  std::string secret() {
    std::string key;
    for (int i = 0; i < 32; ++i) key.push_back("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[below(62)]);
    switch (below(6)) {
      case 0: return "mail " + identifier() + "@example.com about it ";
      case 1: return "export OPENAI_API_KEY=sk-proj-" + key + " ";
      case 2: return "Authorization: Bearer " + key + " ";
      case 3: return "call +1 (415) 555-" + std::to_string(1000 + below(9000)) + " ";
      case 4: return "password = \"" + key.substr(0, 14) + "\" ";
      default:
        return "-----BEGIN PRIVATE KEY-----\nMIIEv" + key + key + "\n-----END PRIVATE KEY-----\n";
    }
  }

  // Appends a secret once about `secret_every_bytes` of text have passed.
  void account_secret(std::string& out, size_t added) {
    until_secret_ -= static_cast<int64_t>(added);
    if (until_secret_ > 0) return;
    out += secret();
    until_secret_ += static_cast<int64_t>(o_.secret_every_bytes);
  }

  CorpusOptions o_;
  uint64_t state_;
  int64_t until_secret_ = static_cast<int64_t>(o_.secret_every_bytes / 2);
};


// ---------------------------------------------------------------------------
// A realistic home folder of the six local agents.
//
// `write_agent_home` writes the stores of Codex (`.codex`), Claude Code
// (`.claude`), Cursor (`.cursor`), Antigravity (`.gemini/antigravity`, with
// its index database), WorkBuddy (`.workbuddy`, with its index database) and
// the DeepSeek harness (`.dsh`, Zstandard sessions) below a folder, each in
// that agent's own record shapes: user and assistant messages with the
// agents' noise tags, reasoning records, tool calls and their (often large)
// results, bookkeeping events. File sizes follow a log-normal law from a few
// KB, plus a few very large files (over 100 MB) whose tool results reach
// several MB per line; secrets occur at the corpus rate. The same options
// give the same bytes.

struct AgentHomeOptions {
  uint64_t seed = 1;
  size_t files = 10000;                  // session files the scan takes
  double median_file_bytes = 14 * 1024;  // of the log-normal size law
  double size_sigma = 1.4;
  uint64_t max_file_bytes = 12u << 20;   // of the log-normal draws
  std::vector<uint64_t> huge_files = {110u << 20, 24u << 20, 16u << 20};
  size_t left_out_files = 40;            // subagent transcripts and the like
  int64_t start_ms = 1'735'689'600'000;  // 2025-01-01
  // Every session file of this one agent; none: a mix of the six.
  std::optional<store::SourceId> only_source = std::nullopt;
  // In the huge Claude Code files the user pastes the tool output into the
  // conversation as message text, which the scan keeps (tool results it
  // leaves out), as in long sessions of log and file pastes.
  bool huge_files_pasted = false;
};

struct AgentHomeStats {
  size_t files = 0;             // session files the scan takes
  size_t left_out_files = 0;    // files the scan leaves out
  uint64_t jsonl_bytes = 0;     // of the JSON-lines files taken
  uint64_t zstd_bytes = 0;      // decompressed bytes of the Zstandard sessions
  size_t max_line_bytes = 0;
  std::array<size_t, 6> per_source{};  // files taken, in SourceId order
  std::vector<std::filesystem::path> taken;  // relative to the home folder
};

class AgentHomeWriter {
 public:
  AgentHomeWriter(std::filesystem::path home, AgentHomeOptions options)
      : home_(std::move(home)), o_(std::move(options)),
        gen_(CorpusOptions{.seed = o_.seed, .start_ms = o_.start_ms}) {}

  AgentHomeStats write() {
    std::vector<uint64_t> sizes;
    for (uint64_t huge : o_.huge_files) sizes.push_back(huge);
    while (sizes.size() < o_.files) {
      double bytes = o_.median_file_bytes * std::exp(gen_.draw_normal() * o_.size_sigma);
      sizes.push_back(static_cast<uint64_t>(
          std::clamp(bytes, 3000.0, static_cast<double>(o_.max_file_bytes))));
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Huge files belong to the agents that produce them: Claude Code, Codex.
      store::SourceId source = o_.only_source              ? *o_.only_source
                               : i >= o_.huge_files.size() ? pick_source()
                               : i % 2 == 0                ? store::SourceId::kClaudeCode
                                                           : store::SourceId::kCodex;
      if (source == store::SourceId::kDeepseekHarness)
        sizes[i] = std::min<uint64_t>(sizes[i], 8u << 20);
      write_session(source, i, sizes[i]);
    }
    for (size_t i = 0; i < o_.left_out_files; ++i) write_left_out(i);
    write_indexes();
    return std::move(stats_);
  }

 private:
  // ---- sources and paths ----
  store::SourceId pick_source() {
    double r = gen_.draw_unit();
    if (r < 0.34) return store::SourceId::kCodex;
    if (r < 0.68) return store::SourceId::kClaudeCode;
    if (r < 0.78) return store::SourceId::kCursor;
    if (r < 0.87) return store::SourceId::kWorkbuddy;
    if (r < 0.95) return store::SourceId::kAntigravity;
    return store::SourceId::kDeepseekHarness;
  }

  std::string uuid() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string u;
    for (int i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) u += '-';
      u += kHex[gen_.draw(16)];
    }
    return u;
  }

  std::string project() { return "repo-" + std::to_string(gen_.draw(60)); }

  // ---- JSON pieces ----
  static void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(text.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
  }
  static std::string q(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    append_escaped(out, text);
    return out;
  }

  // At most `bytes` of `text`, never cutting a character.
  static std::string utf8_prefix(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
  }

  // 2025-01-02T03:04:05.678Z
  static std::string iso(int64_t ms) {
    int64_t secs = ms / 1000, days = secs / 86400, rem = secs % 86400;
    // Civil date from days since 1970 (H. Hinnant's algorithm).
    int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 + (m <= 2);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rem / 3600,
                       rem / 60 % 60, rem % 60, ms % 1000);
  }
  static std::string sql_time(int64_t ms) {
    std::string t = iso(ms);
    return t.substr(0, 10) + " " + t.substr(11, 8);
  }

  // A user message as agents send it: now and then wrapped in noise.
  std::string user_text(store::SourceId source) {
    std::string text = gen_.message(true);
    switch (gen_.draw(6)) {
      case 0:
        if (source == store::SourceId::kClaudeCode) {
          text += "<system-reminder>The user opened the file src/" + gen_.name() +
                  ".cc in the IDE. This may or may not be related.</system-reminder>";
        }
        break;
      case 1:
        if (source == store::SourceId::kCursor) text = "<user_query>\n" + text + "\n</user_query>";
        break;
      default: break;
    }
    return text;
  }

  // The size of one tool output: mostly a few KB; in the large files now and
  // then a whole build log or file dump of 0.5 to 3.5 MB on one line.
  size_t tool_bytes(uint64_t file_target) {
    if (file_target > (8u << 20) && gen_.draw(40) == 0) {
      return (1u << 19) + gen_.draw(3u << 20);
    }
    double b = 1000.0 * std::exp(gen_.draw_normal() * 1.3);
    return static_cast<size_t>(std::clamp(b, 40.0, 256.0 * 1024));
  }

  // ---- one session per source ----
  struct Session {
    std::string id, cwd;
    int64_t at = 0;
    uint64_t target = 0;
    size_t turn = 0;
  };

  void write_session(store::SourceId source, size_t index, uint64_t target) {
    Session s{uuid(), "/Users/dev/work/" + project(),
              o_.start_ms + static_cast<int64_t>(index) * 3'600'000, target, 0};
    std::filesystem::path rel;
    std::string body;
    switch (source.value()) {
      case store::SourceId::kCodex: rel = codex_path(s); codex(s, body); break;
      case store::SourceId::kClaudeCode:
        rel = std::filesystem::path(".claude/projects") / slug_of(s.cwd) / (s.id + ".jsonl");
        claude(s, body);
        break;
      case store::SourceId::kCursor:
        rel = std::filesystem::path(".cursor/projects") / slug_of(s.cwd).substr(1) /
              "agent-transcripts" / (s.id + ".jsonl");
        cursor(s, body);
        break;
      case store::SourceId::kWorkbuddy:
        rel = std::filesystem::path(".workbuddy/projects") / project() / (s.id + ".jsonl");
        workbuddy(s, body);
        break;
      case store::SourceId::kAntigravity:
        rel = std::filesystem::path(".gemini/antigravity/brain") / s.id / ".system_generated" /
              "logs" / "transcript.jsonl";
        antigravity(s, body);
        break;
      default:
        rel = std::filesystem::path(".dsh/sessions") / s.id / "events.zstd";
        dsh(s, body);
        break;
    }
    stats_.taken.push_back(rel);
    stats_.per_source[source.position()]++;
    stats_.files++;
    if (source == store::SourceId::kDeepseekHarness) {
      stats_.zstd_bytes += body.size();
      body = zstd(body);
    } else {
      stats_.jsonl_bytes += body.size();
    }
    write_file(rel, body);
  }

  static std::string slug_of(const std::string& cwd) {
    std::string s = cwd;
    for (char& c : s) {
      if (c == '/') c = '-';
    }
    return s;
  }

  std::filesystem::path codex_path(const Session& s) {
    std::string t = iso(s.at);
    std::string name = "rollout-" + t.substr(0, 10) + "T" + t.substr(11, 2) + "-" +
                       t.substr(14, 2) + "-" + t.substr(17, 2) + "-" + s.id + ".jsonl";
    if (gen_.draw(10) == 0) return std::filesystem::path(".codex/archived_sessions") / name;
    return std::filesystem::path(".codex/sessions") / t.substr(0, 4) / t.substr(5, 2) /
           t.substr(8, 2) / name;
  }

  // Appends `line` and a line feed.
  void line(std::string& body, const std::string& text) {
    body += text;
    body += '\n';
    stats_.max_line_bytes = std::max(stats_.max_line_bytes, text.size());
  }

  int64_t tick(Session& s) {
    s.at += 500 + static_cast<int64_t>(gen_.draw(90'000));
    return s.at;
  }

  void codex(Session& s, std::string& body) {
    line(body, "{\"timestamp\":" + q(iso(s.at)) + ",\"type\":\"session_meta\",\"payload\":{\"id\":" +
                   q(s.id) + ",\"timestamp\":" + q(iso(s.at)) + ",\"cwd\":" + q(s.cwd) +
                   ",\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.46.0\",\"instructions\":" +
                   q("# AGENTS.md instructions\n" + gen_.prose(120)) +
                   ",\"git\":{\"commit_hash\":\"" + gen_.base64ish(40) + "\",\"branch\":\"main\"}}}");
    line(body, "{\"timestamp\":" + q(iso(s.at)) +
                   ",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\","
                   "\"content\":[{\"type\":\"input_text\",\"text\":" +
                   q("<environment_context>\n  <cwd>" + s.cwd +
                     "</cwd>\n  <approval_policy>on-request</approval_policy>\n  "
                     "<sandbox_mode>workspace-write</sandbox_mode>\n</environment_context>") +
                   "}]}}");
    while (body.size() < s.target) {
      std::string user = user_text(store::SourceId::kCodex);
      std::string t = q(iso(tick(s)));
      line(body, "{\"timestamp\":" + t +
                     ",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":"
                     "\"user\",\"content\":[{\"type\":\"input_text\",\"text\":" + q(user) + "}]}}");
      line(body, "{\"timestamp\":" + t +
                     ",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":" +
                     q(user) + ",\"kind\":\"plain\"}}");
      for (size_t k = 1 + gen_.draw(4); k > 0 && body.size() < s.target; --k) {
        std::string call = "call_" + gen_.base64ish(24);
        line(body, "{\"timestamp\":" + q(iso(tick(s))) +
                       ",\"type\":\"response_item\",\"payload\":{\"type\":\"reasoning\",\"summary\":"
                       "[{\"type\":\"summary_text\",\"text\":" + q("**" + gen_.prose(6) + "**\n\n" +
                       gen_.prose(30)) + "}],\"content\":null,\"encrypted_content\":\"gAAAAA" +
                       gen_.base64ish(800 + gen_.draw(3000)) + "\"}}");
        line(body, "{\"timestamp\":" + q(iso(tick(s))) +
                       ",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":"
                       "\"shell\",\"arguments\":" +
                       q("{\"command\":[\"bash\",\"-lc\",\"rg -n " + gen_.name() + " src\"],"
                         "\"workdir\":\"" + s.cwd + "\",\"timeout_ms\":120000}") +
                       ",\"call_id\":\"" + call + "\"}}");
        std::string output = q(gen_.tool_text(tool_bytes(s.target)));
        line(body, "{\"timestamp\":" + q(iso(tick(s))) +
                       ",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
                       "\"call_id\":\"" + call + "\",\"output\":" +
                       q("{\"output\":" + output + ",\"metadata\":{\"exit_code\":0,"
                         "\"duration_seconds\":0.4}}") + "}}");
        line(body, "{\"timestamp\":" + q(iso(s.at)) +
                       ",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{"
                       "\"total_token_usage\":{\"input_tokens\":" + std::to_string(gen_.draw(90000)) +
                       ",\"cached_input_tokens\":" + std::to_string(gen_.draw(80000)) +
                       ",\"output_tokens\":" + std::to_string(gen_.draw(4000)) + "}}}}");
      }
      std::string answer = gen_.message(false);
      t = q(iso(tick(s)));
      line(body, "{\"timestamp\":" + t +
                     ",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":"
                     "\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":" + q(answer) +
                     "}]}}");
      line(body, "{\"timestamp\":" + t +
                     ",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":" +
                     q(answer) + "}}");
    }
  }

  // One Claude Code record: the common fields, then `rest` (which starts
  // with a comma); the record becomes the parent of the next one.
  std::string claude_record(const Session& s, std::string& parent, const std::string& rest) {
    std::string uid = uuid();
    std::string r = "{\"parentUuid\":" + (parent.empty() ? std::string("null") : q(parent)) +
                    ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":" + q(s.cwd) +
                    ",\"sessionId\":" + q(s.id) +
                    ",\"version\":\"1.0.98\",\"gitBranch\":\"main\",\"uuid\":" + q(uid) +
                    ",\"timestamp\":" + q(iso(s.at)) + rest + "}";
    parent = std::move(uid);
    return r;
  }

  void claude(Session& s, std::string& body) {
    std::string parent;
    while (body.size() < s.target) {
      tick(s);
      if (gen_.draw(12) == 0) {
        line(body, claude_record(s, parent,
                                 ",\"type\":\"user\",\"isMeta\":true,\"message\":{\"role\":\"user\","
                                 "\"content\":\"<command-name>/clear</command-name>\\n"
                                 "<command-message>clear</command-message>\"}"));
      }
      line(body, claude_record(s, parent,
                               ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" +
                                   q(user_text(store::SourceId::kClaudeCode)) + "}"));
      for (size_t k = gen_.draw(4); k > 0 && body.size() < s.target; --k) {
        tick(s);
        std::string tool = "toolu_" + gen_.base64ish(24);
        line(body,
             claude_record(
                 s, parent,
                 ",\"type\":\"assistant\",\"requestId\":\"req_" + gen_.base64ish(24) +
                     "\",\"message\":{\"id\":\"msg_" + gen_.base64ish(24) +
                     "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":"
                     "\"claude-sonnet-4-5\",\"content\":[{\"type\":\"thinking\",\"thinking\":" +
                     q(gen_.prose(20 + gen_.draw(80))) + ",\"signature\":\"" +
                     gen_.base64ish(300 + gen_.draw(600)) + "\"},{\"type\":\"tool_use\",\"id\":\"" +
                     tool + "\",\"name\":\"Bash\",\"input\":{\"command\":" +
                     q("rg -n " + gen_.name() + " src | head -50") + ",\"description\":" +
                     q(gen_.prose(5)) +
                     "}}],\"stop_reason\":null,\"usage\":{\"input_tokens\":4,"
                     "\"cache_read_input_tokens\":" + std::to_string(gen_.draw(90000)) +
                     ",\"output_tokens\":" + std::to_string(gen_.draw(900)) + "}}"));
        std::string output = gen_.tool_text(tool_bytes(s.target));
        tick(s);
        if (o_.huge_files_pasted && s.target > (8u << 20)) {
          line(body, claude_record(s, parent,
                                   ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" +
                                       q(output) + "}"));
          continue;
        }
        line(body, claude_record(
                       s, parent,
                       ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{"
                       "\"tool_use_id\":\"" + tool + "\",\"type\":\"tool_result\",\"content\":" +
                           q(output) + ",\"is_error\":false}]},\"toolUseResult\":{\"stdout\":" +
                           q(utf8_prefix(output, 4096)) +
                           ",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}"));
      }
      tick(s);
      line(body, claude_record(
                     s, parent,
                     ",\"type\":\"assistant\",\"requestId\":\"req_" + gen_.base64ish(24) +
                         "\",\"message\":{\"id\":\"msg_" + gen_.base64ish(24) +
                         "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":"
                         "\"claude-sonnet-4-5\",\"content\":[{\"type\":\"text\",\"text\":" +
                         q(gen_.message(false)) +
                         "}],\"stop_reason\":\"end_turn\",\"usage\":{\"input_tokens\":4,"
                         "\"output_tokens\":" + std::to_string(gen_.draw(2000)) + "}}"));
    }
  }

  void cursor(Session& s, std::string& body) {
    while (body.size() < s.target) {
      line(body, "{\"role\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":" +
                     q(user_text(store::SourceId::kCursor)) + "}]}}");
      for (size_t k = gen_.draw(3); k > 0 && body.size() < s.target; --k) {
        line(body, "{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\","
                   "\"name\":\"read_file\",\"input\":{\"target_file\":" +
                       q("src/" + gen_.name() + ".ts") + "}}]}}");
        line(body, "{\"role\":\"tool\",\"message\":{\"content\":[{\"type\":\"tool_result\","
                   "\"content\":" + q(gen_.tool_text(tool_bytes(s.target))) + "}]}}");
      }
      line(body, "{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":" +
                     q(gen_.message(false)) + "}]}}");
    }
  }

  void workbuddy(Session& s, std::string& body) {
    workbuddy_sessions_.push_back({s.id, gen_.prose(4 + gen_.draw(5)), s.at});
    while (body.size() < s.target) {
      line(body, "{\"type\":\"message\",\"sessionId\":" + q(s.id) + ",\"role\":\"user\",\"cwd\":" +
                     q(s.cwd) + ",\"content\":[{\"type\":\"input_text\",\"text\":" +
                     q(user_text(store::SourceId::kWorkbuddy)) + "}],\"timestamp\":" +
                     std::to_string(tick(s)) + "}");
      line(body, "{\"type\":\"reasoning\",\"sessionId\":" + q(s.id) + ",\"content\":" +
                     q(gen_.prose(40)) + ",\"timestamp\":" + std::to_string(tick(s)) + "}");
      for (size_t k = gen_.draw(3); k > 0 && body.size() < s.target; --k) {
        line(body, "{\"type\":\"tool\",\"sessionId\":" + q(s.id) +
                       ",\"role\":\"assistant\",\"name\":\"shell\",\"content\":" +
                       q(gen_.tool_text(tool_bytes(s.target))) + ",\"timestamp\":" +
                       std::to_string(tick(s)) + "}");
      }
      line(body, "{\"type\":\"message\",\"sessionId\":" + q(s.id) +
                     ",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":" +
                     q(gen_.message(false)) + "}],\"timestamp\":" + std::to_string(tick(s)) + "}");
    }
  }

  void antigravity(Session& s, std::string& body) {
    std::string first;
    while (body.size() < s.target) {
      std::string user = user_text(store::SourceId::kAntigravity);
      if (first.empty()) first = utf8_prefix(user, 200);
      line(body, "{\"type\":\"USER_INPUT\",\"content\":" + q(user) + ",\"created_at\":" +
                     q(sql_time(tick(s))) + "}");
      for (size_t k = gen_.draw(3); k > 0 && body.size() < s.target; --k) {
        line(body, "{\"type\":\"TOOL_CALL\",\"tool\":\"run_command\",\"content\":" +
                       q("npm test -- " + gen_.name()) + ",\"timestamp\":" +
                       std::to_string(tick(s) / 1000) + "}");
        line(body, "{\"type\":\"TOOL_RESULT\",\"content\":" +
                       q(gen_.tool_text(tool_bytes(s.target))) + "}");
      }
      line(body, "{\"type\":\"PLANNER_RESPONSE\",\"content\":" + q(gen_.message(false)) +
                     ",\"thinking\":" + q(gen_.prose(30)) + ",\"timestamp\":" +
                     std::to_string(tick(s) / 1000) + "}");
    }
    antigravity_sessions_.push_back({s.id, gen_.prose(3 + gen_.draw(6)), first, s.at, s.cwd});
  }

  void dsh(Session& s, std::string& body) {
    line(body, "{\"type\":\"session\",\"id\":" + q(s.id) + ",\"cwd\":" + q(s.cwd) +
                   ",\"createdAt\":" + q(iso(s.at)) + ",\"delegationDepth\":0}");
    while (body.size() < s.target) {
      line(body, "{\"type\":\"turn/user\",\"time\":" + q(iso(tick(s))) +
                     ",\"data\":{\"content\":[{\"type\":\"input_text\",\"text\":" +
                     q(user_text(store::SourceId::kDeepseekHarness)) + "}]}}");
      for (size_t k = gen_.draw(3); k > 0 && body.size() < s.target; --k) {
        line(body, "{\"type\":\"tool/call\",\"time\":" + q(iso(tick(s))) +
                       ",\"data\":{\"name\":\"bash\",\"args\":{\"cmd\":" + q("make " + gen_.name()) +
                       "}}}");
        line(body, "{\"type\":\"tool/result\",\"time\":" + q(iso(tick(s))) +
                       ",\"data\":{\"output\":" + q(gen_.tool_text(tool_bytes(s.target))) + "}}");
      }
      line(body, "{\"type\":\"turn/assistant\",\"time\":" + q(iso(tick(s))) +
                     ",\"data\":{\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\","
                     "\"text\":" + q(gen_.message(false)) + "}]}}");
    }
  }

  // Files the scan must leave out: Claude Code subagent transcripts, Cursor
  // files outside `agent-transcripts`, WorkBuddy tool results.
  void write_left_out(size_t i) {
    Session s{uuid(), "/Users/dev/work/" + project(), o_.start_ms, 4000, 0};
    std::string body;
    std::filesystem::path rel;
    switch (i % 3) {
      case 0:
        rel = std::filesystem::path(".claude/projects") / slug_of(s.cwd) / s.id / "subagents" /
              ("agent-" + std::to_string(i) + ".jsonl");
        claude(s, body);
        break;
      case 1:
        rel = std::filesystem::path(".cursor/projects") / slug_of(s.cwd).substr(1) /
              ("notes-" + std::to_string(i) + ".jsonl");
        cursor(s, body);
        break;
      default:
        rel = std::filesystem::path(".workbuddy/projects") / project() / "tool-results" /
              (s.id + ".jsonl");
        line(body, "{\"type\":\"tool\",\"content\":" + q(gen_.tool_text(4000)) + "}");
        break;
    }
    stats_.left_out_files++;
    write_file(rel, body);
  }

  // ---- index databases ----
  struct AntigravityRow {
    std::string id, title, preview;
    int64_t at;
    std::string cwd;
  };
  struct WorkbuddyRow {
    std::string id, title;
    int64_t at;
  };

  void write_indexes() {
    exec_db(".gemini/antigravity/conversation_summaries.db",
            "CREATE TABLE conversation_summaries(conversation_id TEXT PRIMARY KEY, title TEXT,"
            " preview TEXT, last_modified_time TEXT, workspace_uris TEXT,"
            " parent_conversation_id TEXT, deleted_at TEXT)",
            [&](base::sql::Connection& conn) {
              auto insert = conn.prepare(
                  "INSERT INTO conversation_summaries VALUES (?,?,?,?,?,NULL,NULL)");
              for (const auto& r : antigravity_sessions_) {
                insert->reset();
                insert->bind(1, r.id).bind(2, r.title).bind(3, r.preview)
                    .bind(4, sql_time(r.at)).bind(5, "file://" + r.cwd);
                (void)insert->run();
              }
            });
    exec_db(".workbuddy/workbuddy.db",
            "CREATE TABLE sessions(id TEXT PRIMARY KEY, title TEXT, custom_title TEXT,"
            " created_at INTEGER, updated_at INTEGER, deleted_at INTEGER)",
            [&](base::sql::Connection& conn) {
              auto insert = conn.prepare("INSERT INTO sessions VALUES (?,?,'',?,?,NULL)");
              for (const auto& r : workbuddy_sessions_) {
                insert->reset();
                insert->bind(1, r.id).bind(2, r.title).bind(3, r.at).bind(4, r.at);
                (void)insert->run();
              }
            });
  }

  template <typename Fill>
  void exec_db(const std::filesystem::path& rel, const char* schema, Fill fill) {
    std::filesystem::create_directories((home_ / rel).parent_path());
    auto conn = base::sql::Connection::open((home_ / rel).string(),
                                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!conn || !conn->exec(schema) || !conn->exec("BEGIN")) std::abort();
    fill(*conn);
    if (!conn->exec("COMMIT")) std::abort();
  }

  // ---- files ----
  static std::string zstd(const std::string& content) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
    if (ZSTD_isError(n)) std::abort();
    out.resize(n);
    return out;
  }

  void write_file(const std::filesystem::path& rel, const std::string& body) {
    const std::filesystem::path path = home_ / rel;
    std::filesystem::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(body.data(), 1, body.size(), f) != body.size() || std::fclose(f) != 0) {
      std::abort();
    }
  }

  std::filesystem::path home_;
  AgentHomeOptions o_;
  CorpusGenerator gen_;
  AgentHomeStats stats_;
  std::vector<AntigravityRow> antigravity_sessions_;
  std::vector<WorkbuddyRow> workbuddy_sessions_;
};

inline AgentHomeStats write_agent_home(const std::filesystem::path& home,
                                       const AgentHomeOptions& options = {}) {
  return AgentHomeWriter(home, options).write();
}

// The large history the benchmarks of writers beside a scan use: a Claude
// Code home of 600 ordinary sessions and two of about 35 MB in which the
// user pastes tool output.
inline AgentHomeStats write_large_history(const std::filesystem::path& home) {
  return write_agent_home(home, AgentHomeOptions{.seed = 7,
                                                 .files = 602,
                                                 .huge_files = {35u << 20, 35u << 20},
                                                 .left_out_files = 0,
                                                 .only_source = store::SourceId::kClaudeCode,
                                                 .huge_files_pasted = true});
}

}  // namespace quorvel::bench
