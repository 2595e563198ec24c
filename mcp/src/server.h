// The context server's state and its JSON-RPC dispatch.
//
// McpServer handles one message at a time: it checks the envelope and the
// request id (a window of the last 10000 ids refuses repeats), answers
// `ping`, `initialize`, `tools/list` and `tools/call`, and notes the
// `notifications/initialized` notification. Tool failures are successful
// replies marked "isError"; JSON-RPC errors serve envelope, state and
// argument faults only. A store that cannot be opened makes a tool answer
// "database_error"; why is said on the server's complaint line (standard
// error, which an agent shows in its MCP log), once for each reason in a
// run, since every later call would say the same. A store another program
// is creating (its file without the tables while that program holds the
// write lock, or for up to `kStoreCreationGrace` between its steps) is
// answered as one not created yet, in silence. `serve` runs the line loop
// over two descriptors.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/bounded_line.h"
#include "options.h"
#include "store/db.h"
#include "store/model.h"

namespace quorvel::mcp {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr size_t kMaxLineBytes = 65536;
inline constexpr size_t kIdWindow = 10000;
inline constexpr size_t kMaxStringIdBytes = 256;
// How long a store file without the tables, which no program is writing,
// is looked at again before it is named: a program creating the store
// holds no lock for an instant between the steps of its setup.
inline constexpr std::chrono::milliseconds kStoreCreationGrace{500};

extern const char* const kUsageText;
extern const char* const kSafetyText;

// What opening the store gave.
struct OpenedDb {
  enum class Kind { kOpen, kMissing, kError } kind;
  std::optional<store::QuorvelDb> db;
};

// Takes one line (with its line feed) the server has to say besides its
// replies.
using ComplaintSink = std::function<void(std::string_view line)>;

class McpServer {
 public:
  // Without `complain` the server says nothing besides its replies.
  explicit McpServer(Options options, ComplaintSink complain = {})
      : options_(std::move(options)), complain_(std::move(complain)) {}

  // One message; none for a notification.
  std::optional<Json> dispatch_one(const OrderedJson& message);
  // One input line: a message, a batch, or a transport error.
  std::optional<Json> handle_line(std::string_view line);

  static Json jsonrpc_error(const Json& id, int code, std::string_view message);
  static Json tool_content(std::string_view text);
  static Json tool_failure(std::string_view code, bool retryable);

  // The tools; none means the arguments are invalid.
  std::optional<Json> handle_find_context(const OrderedJson& arguments);
  std::optional<Json> handle_get_context_pack(const OrderedJson& arguments);
  OpenedDb open_db();

  const Options& options() const { return options_; }
  const std::optional<std::string>& protocol_version() const { return protocol_version_; }
  bool initialized() const { return initialized_; }

 private:
  Json dispatch_request(const Json& id, const std::string& method, const OrderedJson& params);
  bool remember_id(const std::string& key);
  // Says why the store could not be opened, unless this reason was said.
  void complain_once(const Error& why);

  Options options_;
  ComplaintSink complain_;
  std::unordered_set<std::string> complaints_said_;
  std::deque<std::string> recent_ids_;
  std::unordered_set<std::string> seen_ids_;
  std::optional<std::string> protocol_version_;
  bool initialized_ = false;
};

// The advertised tools, `find_context` first.
Json tools_schema();

// Reads lines from `in` and writes replies to `out_fd` until the input ends
// or fails (an interrupted reader included) or a reply cannot be written.
void serve(McpServer& server, base::ChunkReader& in, int out_fd);

}  // namespace quorvel::mcp
