// JSON-lines transcripts of the local agents.
//
// `parse_jsonl` reads one session file of Codex, Claude Code, Antigravity,
// Cursor or WorkBuddy (one JSON value per line), keeps the user and
// assistant messages of that agent's records, and returns one conversation
// per external id found in the file, in ascending byte order of the ids.
// With no reader (an absent file) or no usable message, an agent's index
// entry alone can give a conversation of its cleaned preview, marked
// "metadata_preview_only".
//
// At most kMaxSourceFileBytes are read; one line is held at a time. Lines
// longer than kMaxLineBytes are skipped and counted, lines that are not JSON
// are counted as malformed; both counts are reported as warnings of every
// conversation of the file. Only a read error fails the parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sources/source_json.h"
#include "sources/source_reader.h"
#include "store/ingest.h"
#include "store/model.h"

namespace quorvel::sources {

inline constexpr size_t kMaxLineBytes = 2097152;

// Splits a byte stream into lines at line feeds (the line feed excluded; a
// last line without one still counts). Lines longer than kMaxLineBytes are
// skipped and counted. Every line handed out is followed by kRecordPadding
// readable bytes, so it can be parsed in place.
class LineReader {
 public:
  explicit LineReader(ByteReader& in, uint64_t max_total = kMaxSourceFileBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Sets `line` to the next kept line; false at the end of the input. The
  // line stays valid until the next call.
  Result<bool> next(std::string_view* line);
  uint64_t oversized() const { return oversized_; }

 private:
  Status fill();
  void append_to_carry(const char* data, size_t n);
  bool take_carry(std::string_view* line);

  ByteReader& in_;
  uint64_t left_;
  std::unique_ptr<char[]> buf_;  // a read buffer and the padding after it
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  // A line that spans reads is gathered here; allocated once at full size
  // and written only as far as lines reach.
  std::unique_ptr<char[]> carry_;
  size_t carry_len_ = 0;
  bool carrying_ = false;
  bool skipping_ = false;
  uint64_t oversized_ = 0;
};

// True for an empty line or one of spaces, tabs, line feeds, form feeds and
// carriage returns only.
bool is_blank_line(std::string_view line);

// The smallest and largest message times, when any message has one.
struct TimeRange {
  std::optional<int64_t> first, last;
};
TimeRange message_times(const std::vector<store::IngestMessage>& messages);
// The text of the first message whose role is "user"; none without one.
std::optional<std::string> first_user_text(const std::vector<store::IngestMessage>& messages);

// One message: created_at from the record's `timestamp` when it has that
// key (whatever its value), else from its `created_at`.
store::IngestMessage row_message(std::string role, std::string text, JsonValue record);

Result<std::vector<store::IngestConversation>> parse_jsonl(ByteReader* reader,
                                                           store::SourceId source,
                                                           std::string_view source_path,
                                                           std::string_view fallback_id,
                                                           int64_t mtime_ms, int64_t size,
                                                           const store::SessionMap& sessions);

}  // namespace quorvel::sources
