// Generated conversations for benchmarks.
//
// `CorpusGenerator` makes deterministic, realistic agent conversations:
// English and Chinese prose, code blocks, compiler output and paths, about
// one secret (e-mail, API key, bearer token, phone number, password
// assignment, private key) per 50 KB of text. Message sizes run from 20
// bytes to 200 KB: most are a few hundred bytes (user questions shorter than
// assistant answers), a small share are large pastes of logs or files.
//
// The vocabulary follows a Zipf-like law, so a few words ("the", "file")
// occur in nearly every conversation while the `kRareWords` occur in a few
// dozen of 10,000 conversations; search benchmarks query both.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ingest.h"

namespace quorvel::bench {

// Words that occur about once per 2 MB of text each.
inline constexpr std::array<std::string_view, 4> kRareWords = {"kerberos", "zeppelin", "quokka",
                                                               "marzipan"};

struct CorpusOptions {
  uint64_t seed = 1;
  size_t messages_per_conversation = 20;  // the mean; each varies by half
  size_t min_message_bytes = 20;
  size_t max_message_bytes = 200 * 1024;
  double paste_share = 0.002;        // messages that are large pastes (8 KB..max)
  size_t secret_every_bytes = 50 * 1024;
  int64_t start_ms = 1'700'000'000'000;
};

class CorpusGenerator {
 public:
  explicit CorpusGenerator(CorpusOptions options = {}) : o_(options), state_(options.seed) {}

  // The next conversation; `source` decides only the ids and the title.
  IngestConversation conversation(SourceId source, size_t index) {
    IngestConversation c;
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

  // One message text of a size drawn from the message-size law.
  std::string message(bool from_user) {
    size_t target;
    if (unit() < o_.paste_share) {
      // Log-uniform between 8 KB and the maximum.
      double lo = std::log(8192.0), hi = std::log(static_cast<double>(o_.max_message_bytes));
      target = static_cast<size_t>(std::exp(lo + unit() * (hi - lo)));
    } else {
      // Log-normal: users write about 100 bytes, assistants about 450.
      double median = from_user ? 100.0 : 450.0;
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
    return std::string(kWords[zipf(kCount)]);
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
    std::string s;
    size_t n = 4 + below(12);
    for (size_t i = 0; i < n; ++i) {
      s += kPhrases[zipf(kCount)];
      if (i + 1 < n && below(7) == 0) s += "，";
    }
    s += below(5) == 0 ? "？" : "。";
    return s;
  }

  std::string identifier() {
    std::string id = word();
    if (below(2) == 0) id += "_" + word();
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

}  // namespace quorvel::bench
