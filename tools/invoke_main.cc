// quorvel-invoke: runs desktop commands without a window.
//
//   quorvel-invoke COMMAND [JSON-ARGS]
//       Runs one command with the argument object JSON-ARGS (default {}) and
//       prints its JSON result to standard output (status 0), or its error
//       text to standard error (status 1).
//   quorvel-invoke -
//       Reads one request {"cmd": NAME, "args": {...}} per line from standard
//       input ("args" may be left out) and answers each, in order, with one
//       line {"ok":true,"value":...} or {"ok":false,"error":"..."}. Every
//       request runs in the same application state, so a handoff prepared on
//       one line can be executed on the next. Blank lines are skipped.
//   quorvel-invoke --help
//       Prints the usage and the commands with their argument keys (status
//       0), without opening the store.
//   quorvel-invoke --remove-entries-within FOLDER
//       Takes out the agents' `quorvel_handoff` entries and the browser host
//       manifests that start a program inside FOLDER, each after a backup,
//       and the start-at-login entry that starts one (start at login is
//       then off, without a backup); prints one line for each (what, where)
//       and one for each backup; entries of programs elsewhere stay (see
//       clients/uninstall.h). It needs no store and creates none. Each file
//       it could not read, parse or change is named on standard error with
//       the reason and what to take out by hand; the rest is taken out all
//       the same, and it then ends with a last line saying the removal is
//       incomplete and status 1. `make uninstall` runs it before removing
//       the programs.
//
// For commands, the application state is built as the desktop
// application's start-up builds it: data folder, store and agent roots from
// the environment, the running system's platform tools. With no window to
// keep responsive, a command that writes waits `store::kDefaultLockWait`
// for another program's write lock; one that only reads never waits for
// it. A failed start-up (a store that cannot be opened, say) prints its
// report to standard error and ends with status 1, as a refused command
// does; a bad command line prints one line and ends with status 2.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "clients/uninstall.h"
#include "command_dispatch.h"
#include "shell_startup.h"
#include "store/db.h"

namespace quorvel::desktop {
namespace {

using nlohmann::ordered_json;

struct Answer {
  bool ok = false;
  std::string body;
};

// The answer of one call, given from whichever thread answers it.
class AnswerSlot {
 public:
  CommandReply reply() {
    return [this](bool ok, std::string body) {
      std::lock_guard lock(mu_);
      answer_ = Answer{ok, std::move(body)};
    };
  }
  Answer take() {
    std::lock_guard lock(mu_);
    return answer_.value_or(Answer{false, "command ended without an answer"});
  }

 private:
  std::mutex mu_;
  std::optional<Answer> answer_;
};

std::string not_found(std::string_view cmd) { return "command " + std::string(cmd) + " not found"; }

// Runs one call to its end, long commands included; `start` hands it to
// the dispatcher with its reply.
template <typename Start>
Answer run_call(const CommandDispatcher& dispatcher, std::string_view cmd, Start start) {
  AnswerSlot slot;
  if (!start(slot.reply())) return Answer{false, not_found(cmd)};
  dispatcher.wait_for_tasks();
  return slot.take();
}

int run_one(const CommandDispatcher& dispatcher, std::string_view cmd, std::string_view args_json) {
  Answer answer = run_call(dispatcher, cmd, [&](CommandReply reply) {
    return dispatcher.dispatch(cmd, args_json, std::move(reply));
  });
  std::fputs((answer.body + "\n").c_str(), answer.ok ? stdout : stderr);
  return answer.ok ? 0 : 1;
}

std::string error_line(std::string_view error) {
  return base::json::dump_ordered(ordered_json{{"ok", false}, {"error", error}});
}

// The answer line of one request line.
std::string answer_line(const CommandDispatcher& dispatcher, std::string_view line) {
  auto request = base::json::parse_strict(line);
  if (!request) return error_line("invalid request line: " + request.error().message());
  if (!request->is_object()) return error_line("invalid request line: not a JSON object");
  auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) {
    return error_line("invalid request line: \"cmd\" must be a string");
  }
  const std::string& name = cmd->get_ref<const std::string&>();
  auto args = request->find("args");
  Answer answer = run_call(dispatcher, name, [&](CommandReply reply) {
    return dispatcher.dispatch_value(
        name, args == request->end() ? ordered_json::object() : *args, std::move(reply));
  });
  if (!answer.ok) return error_line(answer.body);
  return R"({"ok":true,"value":)" + answer.body + "}";
}

int run_lines(const CommandDispatcher& dispatcher) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::cout << answer_line(dispatcher, line) << '\n' << std::flush;
  }
  return 0;
}

constexpr std::string_view kUsage =
    "usage: quorvel-invoke COMMAND [JSON-ARGS]\n"
    "       quorvel-invoke -\n"
    "       quorvel-invoke --remove-entries-within FOLDER\n"
    "       quorvel-invoke --help\n"
    "\n"
    "Runs one command of the desktop application without its window, on the same\n"
    "store (quorvel.db in $QUORVEL_DATA_DIR, else in $XDG_DATA_HOME/Quorvel or\n"
    "~/.local/share/Quorvel). JSON-ARGS is one JSON object of the command's argument\n"
    "keys (default {}). The result is printed as JSON on standard output (status 0);\n"
    "a refusal as text on standard error (status 1). With \"-\", each input line is\n"
    "one request {\"cmd\": COMMAND, \"args\": {...}}, answered by one line\n"
    "{\"ok\": true, \"value\": ...} or {\"ok\": false, \"error\": \"...\"}.\n"
    "--remove-entries-within takes out the agents' quorvel_handoff entries and the\n"
    "browser host manifests that start a program inside FOLDER (backups in\n"
    "mcp-backups beside the store) and the start-at-login entry that starts one\n"
    "(start at login is then off), one line for each, without needing, creating or\n"
    "upgrading the store. Files it could not read, parse or change are named on\n"
    "standard error with what to take out by hand, and it ends with status 1;\n"
    "make uninstall runs it.\n"
    "\n"
    "Commands and their argument keys (? optional; braces: the keys of a record):\n";

constexpr std::string_view kExamples =
    "\n"
    "Examples:\n"
    "  quorvel-invoke toggle_source '{\"sourceId\":\"codex\",\"enabled\":true}'\n"
    "  quorvel-invoke configure_source_mcp '{\"sourceId\":\"claude_code\"}'\n"
    "  quorvel-invoke list_conversations '{\"payload\":{\"search\":\"sqlite\",\"limit\":20}}'\n";

// One command cannot profit from pages kept for later commands: the store's
// large page cache would only cost this short process fresh memory for each
// page it reads. A failure leaves the cache as it was.
void use_one_command_cache(AppState& state) {
  if (auto db = state.db()) (void)(*db)->use_one_command_cache();
}

constexpr std::string_view kRemoveEntries = "--remove-entries-within";

std::string lossy(const std::filesystem::path& p) { return base::utf8::repair(p.native()); }

void print_copies(const std::vector<clients::config_edit::KeptCopy>& copies) {
  for (const auto& copy : copies) {
    std::fputs(("  backup of " + lossy(copy.file) + ": " + lossy(copy.backup) + "\n").c_str(), stdout);
  }
}

int remove_entries(std::string_view folder) {
  auto data_dir = store::default_data_dir();
  if (!data_dir) {
    std::fputs(("quorvel-invoke: resolve Quorvel data directory: " + data_dir.error().full() + "\n").c_str(), stderr);
    return 1;
  }
  std::error_code ec;
  std::filesystem::path within = std::filesystem::absolute(std::filesystem::path(folder), ec);
  if (ec) within = folder;
  const auto report = clients::uninstall::take_out_within(clients::uninstall::Places::from_env(*data_dir), within);
  for (const auto& taken : report.taken_out) {
    std::fputs(("took out " + taken.what + " (" + lossy(taken.file) + ")\n").c_str(), stdout);
    print_copies(taken.copies);
  }
  std::fflush(stdout);
  for (const auto& left : report.left) {
    std::fputs(("quorvel-invoke: left " + lossy(left.file) + " as it was: " + left.text + "\n").c_str(), stderr);
    print_copies(left.copies);
  }
  if (report.store_note) std::fputs(("quorvel-invoke: " + *report.store_note + "\n").c_str(), stderr);
  if (report.complete()) return 0;
  std::fputs(("quorvel-invoke: incomplete: " + std::to_string(report.left.size()) +
              (report.left.size() == 1 ? " file" : " files") +
              " named above left as they were; everything else starting a program in " + lossy(within) +
              " was taken out\n").c_str(),
             stderr);
  return 1;
}

bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

int main_with(int argc, char** argv) {
  if (asks_for_help(argc, argv)) {
    std::string text(kUsage);
    text += command_usage();
    text += kExamples;
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  const bool removing = argc >= 2 && argv[1] == kRemoveEntries;
  if (argc < 2 || argc > 3 || (std::string_view(argv[1]) == "-" && argc != 2) || (removing && argc != 3)) {
    std::fputs("quorvel-invoke: usage: quorvel-invoke COMMAND [JSON-ARGS] | quorvel-invoke - | "
               "quorvel-invoke --remove-entries-within FOLDER\n",
               stderr);
    return 2;
  }
  if (removing) return remove_entries(argv[2]);
  auto state = start_desktop(StartupSystem::real(store::kDefaultLockWait));
  if (!state) {
    std::fputs(state.error().report().c_str(), stderr);
    return 1;
  }
  const bool lines = std::string_view(argv[1]) == "-";
  if (!lines) use_one_command_cache(**state);
  const CommandDispatcher dispatcher(**state);
  const int status =
      lines ? run_lines(dispatcher) : run_one(dispatcher, argv[1], argc == 3 ? argv[2] : "{}");
  dispatcher.wait_for_tasks();
  return status;
}

}  // namespace
}  // namespace quorvel::desktop

int main(int argc, char** argv) { return quorvel::desktop::main_with(argc, argv); }
