// quorvel-mcp-fixture: builds a small store for end-to-end tests of the
// context server, with the store's own code.
//
//   quorvel-mcp-fixture PATH
//
// Creates the store at PATH (which must not exist yet) holding conversations
// of several sources, some with secrets, a memory card, a task thread and a
// conversation whose newest message is long, and prints one line of JSON
// naming what it stored: {"conversations":{"<name>":"conv_..."},
// "thread_id":"thr_..."}. Status 2 on a bad command line, 1 on a store error.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "store/db.h"
#include "store/ids.h"
#include "store/ingest.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr int64_t kStart = 1'700'000'000'000;

struct Fixture {
  const char* name;
  store::SourceId source;
  const char* title;
  std::vector<store::IngestMessage> messages;
};

store::IngestConversation ingest(const Fixture& f, size_t index) {
  store::IngestConversation c;
  c.source_id = f.source;
  c.external_id = std::string("fixture-") + f.name;
  c.title = f.title;
  c.source_path = "/fixture/" + c.external_id + ".jsonl";
  c.first_message_at = kStart + static_cast<int64_t>(index) * 600'000;
  int64_t at = c.first_message_at;
  for (const auto& m : f.messages) {
    c.messages.push_back({m.role, m.text, at});
    at += 1000;
  }
  c.last_message_at = at - 1000;
  return c;
}

std::vector<Fixture> fixtures() {
  // The newest message of "long" is 20,000 characters with a token in the
  // middle of its last 10,000, so small budgets read only a window of it.
  std::string long_reply = std::string(10'000, 'a') + " token sk-ant-api03-" +
                           std::string(40, 'Q') + " " + std::string(9'000, 'z') + " LONG-END";
  return {
      {"codex", store::SourceId::kCodex, "Parser rewrite with the lexer",
       {{"user", "Rewrite the parser; my mail is dev@example.com", {}},
        {"assistant", "The lexer now yields tokens; parser rewrite done.", {}}}},
      {"claude", store::SourceId::kClaudeCode, "Parser tests for the lexer",
       {{"user", "Add parser tests. Use key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789", {}},
        {"assistant", "Added twelve parser tests with Authorization: Bearer abcdef0123456789abcdef", {}}}},
      {"cursor", store::SourceId::kCursor, "Sidebar styling",
       {{"user", "Make the sidebar blue", {}}, {"assistant", "Done: the sidebar is blue.", {}}}},
      {"gemini", store::SourceId::kGemini, "Release checklist",
       {{"user", "Draft the release checklist", {}}, {"assistant", "1. Tag 2. Build 3. Publish", {}}}},
      {"long", store::SourceId::kAntigravity, "Long build log review",
       {{"user", "Review this build log", {}}, {"assistant", long_reply, {}}}},
  };
}

Status build(const fs::path& path, nlohmann::json& out) {
  auto db = store::QuorvelDb::open_read_write(path);
  if (!db) return fail(db.error());
  nlohmann::json ids = nlohmann::json::object();
  size_t index = 0;
  for (const Fixture& f : fixtures()) {
    store::IngestConversation c = ingest(f, index++);
    store::SourceFileStamp stamp{c.source_id, *c.source_path, c.last_message_at,
                                 1,           "fixture",      "fixture"};
    if (auto s = db->import_file(stamp, {c}, {}); !s) return s;
    ids[f.name] = store::stable_conversation_id(c.source_id, c.external_id);
  }

  const std::string claude = ids["claude"];
  auto hash = db->get_conversation_content_hash(claude);
  if (!hash) return fail(hash.error());
  store::MemoryCard card;
  card.conversation_id = claude;
  card.cli_provider = "claude";
  card.source_content_hash = hash->value_or("");
  card.goal = "Cover the new parser with tests";
  card.decisions = {"Table-driven tests"};
  card.constraints = {"No network"};
  card.open_questions = {"Fuzz the lexer?"};
  card.rendered_markdown = "## Goal\nCover the new parser with tests";
  card.created_at = card.updated_at = kStart;
  if (auto s = db->save_memory_card(card); !s) return s;

  auto thread = db->create_task_thread_with_initial("Parser work", std::string(ids["codex"]));
  if (!thread) return fail(thread.error());
  if (auto s = db->add_conversation_to_thread(thread->id, claude, std::string(ids["codex"]),
                                              store::LinkOrigin::kManual, std::nullopt);
      !s) {
    return s;
  }
  out = {{"conversations", ids}, {"thread_id", thread->id}};
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]).starts_with("-")) {
    fmt::print(stderr, "quorvel-mcp-fixture: usage: quorvel-mcp-fixture PATH\n");
    return 2;
  }
  const fs::path path = argv[1];
  if (fs::exists(fs::symlink_status(path))) {
    fmt::print(stderr, "quorvel-mcp-fixture: {} exists\n", path.string());
    return 2;
  }
  nlohmann::json out;
  if (auto s = build(path, out); !s) {
    fmt::print(stderr, "quorvel-mcp-fixture: {}\n", s.error().full());
    return 1;
  }
  fmt::print("{}\n", base::json::dump_compact(out));
  return 0;
}
