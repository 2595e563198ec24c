// Redaction and cleaning throughput.
//
//   Ordinary  English and Chinese prose with code, about one secret per 50 KB,
//             in messages of 200 bytes to 6 KB (target: 150 MB/s or more).
//   Dense     one secret every few hundred bytes (target: 30 MB/s or more).
//   Hostile   inputs that stress one rule, at 1 MB and 4 MB: the 4 MB time
//             should stay within 6 times the 1 MB time (linear scaling).
//   CleanTags clean_text over texts with one tag block per 30 bytes, at
//             0.75 MB and 3 MB (100,000 blocks): linear too.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "redact/redact.h"

namespace {

using quorvel::redact::clean_text;
using quorvel::redact::redact_with_count;

const std::vector<std::string> kProse = {
    "The scanner walks every session file and keeps a stamp of each one, so unchanged files are skipped. ",
    "We tried three approaches before settling on the write-ahead log; see the notes from 2024-03-18. ",
    "Could you check why the build fails on macOS 14.4 with clang 15.0.0? It worked yesterday. ",
    "Version 0.2.0 adds threads, memory cards and handoffs between agents. ",
    "这个函数会在每次扫描时被调用，所以它必须足够快，而且不能分配太多内存。",
    "我们在第三个版本里修复了这个问题，用户反馈说现在的搜索结果更准确了。",
    "请帮我看一下这个错误：数据库被锁定了，可能是因为另一个进程正在写入。",
    "Run `cmake --build build -j 8` and then `ctest --output-on-failure` in the build directory. ",
};

const std::vector<std::string> kCode = {
    "```cpp\nfor (size_t i = 0; i < items.size(); ++i) {\n  auto& item = items[i];\n  "
    "if (item.kind == Kind::kFile) total += item.size;\n}\nstd::cout << total << \"\\n\";\n```\n",
    "```python\nimport os.path\nresult = self.store.load(path=os.path.join(root, 'a.json'))\n"
    "print(f\"{len(result)} rows in {elapsed:.2f}s\")\n```\n",
    "```\nsrc/core/db.cc:412:7: error: no member named 'open' in 'quorvel::Store'\n"
    "    store.open(path, flags);\n    ~~~~~ ^\n1 error generated.\n```\n",
    "See https://example.org/docs/v2/index.html#section-3.1 and the file lib/utils/strings.ts. ",
};

const std::vector<std::string> kSecrets = {
    "Authorization: Bearer abcDEF123456ghiJKL789 ",
    "export OPENAI_API_KEY=sk-proj-abcdefghijklmnop1234 ",
    "mail me at someone.else@example.com ",
    "call +1 (415) 555-2671 ",
    "password = \"correct horse battery staple\" ",
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlX2J5dGVz ",
    "AKIAIOSFODNN7EXAMPLE ",
};

// Messages of ordinary text with one secret every `secret_every` bytes.
std::vector<std::string> conversation(size_t total_bytes, size_t secret_every) {
  std::mt19937 rng(42);
  std::vector<std::string> messages;
  size_t bytes = 0, next_secret = secret_every, secret = 0;
  while (bytes < total_bytes) {
    std::string m;
    size_t size = 200 + rng() % 6000;
    while (m.size() < size) {
      m += (rng() % 4 == 0) ? kCode[rng() % kCode.size()] : kProse[rng() % kProse.size()];
      if (bytes + m.size() >= next_secret) {
        m += kSecrets[secret++ % kSecrets.size()];
        next_secret += secret_every;
      }
    }
    bytes += m.size();
    messages.push_back(std::move(m));
  }
  return messages;
}

void redact_messages(benchmark::State& state, const std::vector<std::string>& messages) {
  size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  uint64_t count = 0;
  for (auto _ : state) {
    for (const auto& m : messages) {
      auto r = redact_with_count(m);
      count += r.count;
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["secrets_per_pass"] =
      static_cast<double>(count) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

void BM_RedactOrdinary(benchmark::State& state) {
  static const auto messages = conversation(4 << 20, 50 << 10);
  redact_messages(state, messages);
}
BENCHMARK(BM_RedactOrdinary)->Unit(benchmark::kMillisecond);

void BM_RedactDense(benchmark::State& state) {
  static const auto messages = conversation(2 << 20, 300);
  redact_messages(state, messages);
}
BENCHMARK(BM_RedactDense)->Unit(benchmark::kMillisecond);

enum Hostile { kTokenRun, kDottedChain, kOpenQuotes, kBeginLines };

std::string hostile(Hostile kind, size_t size) {
  static const char kTokenChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  std::mt19937 rng(7);
  std::string s;
  s.reserve(size + 64);
  switch (kind) {
    case kTokenRun:  // one run of token characters, no dots
      while (s.size() < size) s += kTokenChars[rng() % 64];
      break;
    case kDottedChain:  // one e-mail-like chain that never reaches an "@"
      s = "@ ";
      while (s.size() < size) s += "abcd.ef.";
      break;
    case kOpenQuotes:
      while (s.size() < size) s += "password=\"abc ";
      break;
    case kBeginLines:
      while (s.size() < size) s += "-----BEGIN CERTIFICATE-----\n-----BEGIN RSA PRIVATE\n";
      break;
  }
  return s;
}

void BM_RedactHostile(benchmark::State& state) {
  const std::string text = hostile(static_cast<Hostile>(state.range(0)), static_cast<size_t>(state.range(1)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(redact_with_count(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactHostile)
    ->ArgNames({"kind", "MB"})
    ->ArgsProduct({{kTokenRun, kDottedChain, kOpenQuotes, kBeginLines}, {1, 4}})
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

void BM_CleanTags(benchmark::State& state) {
  const size_t blocks = static_cast<size_t>(state.range(0));
  std::string text;
  for (size_t i = 0; i < blocks; ++i) {
    text += (i % 2) ? "<system-reminder>x</system-reminder>" : "<command-name>/x</command-name>";
    if (i % 100 == 0) text += "\n```\ncode <ide_selection>\n```\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(clean_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_CleanTags)->ArgName("blocks")->Arg(25000)->Arg(100000)->MinTime(1.0)->Unit(benchmark::kMillisecond);

}  // namespace
