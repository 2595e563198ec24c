/*
 * Reads one session file line by line and turns it into conversations. Each non-blank line is
 * parsed as a JSON record and given to a Transcript, which picks out the agent's role and content
 * and files the message under the external id in force at that record. Each of the Transcript's
 * accumulators then goes through build_conversation. It takes its title, project and times from
 * the index entry matching its id when there is one, else from the messages, else from the file's
 * mtime. The LineReader's oversized count and the malformed-line count travel in FileFacts into
 * every conversation's warnings.
 */
#include "sources/jsonl.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/utf8.h"
#include "redact/redact.h"
#include "sources/session_index.h"

namespace quorvel::sources {
namespace {

// Bytes asked of the ByteReader per fill, further limited by what is left of max_total.
constexpr size_t kReadBuffer = 1 << 16;

constexpr std::array<std::string_view, 1> kTextKinds = {"text"};
// Passed to extract_content_text as the content part kinds to take; Antigravity passes an empty
// span instead.
constexpr std::array<std::string_view, 3> kAllTextKinds = {"text", "input_text", "output_text"};
constexpr std::array<std::string_view, 3> kCodexKinds = {"input_text", "output_text", "text"};

// What one record of a dialect contributes: a role and a content value.
struct TakenRecord {
  std::string_view role;
  JsonValue content;
  std::span<const std::string_view> kinds;
};

std::string_view type_of(JsonValue record) {
  return as_text(field(record, "type")).value_or(std::string_view());
}

// Only response_item records whose payload is a message count.
std::optional<TakenRecord> take_codex(JsonValue record) {
  if (type_of(record) != "response_item") return std::nullopt;
  auto payload = field(record, "payload");
  if (!payload || type_of(*payload) != "message") return std::nullopt;
  auto channel = as_text(field(*payload, "channel"));
  // A non-empty channel other than "final" drops the message; a missing or empty channel keeps it.
  if (channel && !channel->empty() && *channel != "final") return std::nullopt;
  auto recipient = as_text(field(*payload, "recipient"));
  // Messages addressed to a recipient are dropped.
  if (recipient && !recipient->empty()) return std::nullopt;
  auto role = as_text(field(*payload, "role"));
  auto content = field(*payload, "content");
  if (!role || !content) return std::nullopt;
  return TakenRecord{*role, *content, kCodexKinds};
}

std::optional<TakenRecord> take_claude_code(JsonValue record) {
  std::string_view type = type_of(record);
  if (type != "user" && type != "assistant") return std::nullopt;
  auto message = field(record, "message");
  if (!message) return std::nullopt;
  auto content = field(*message, "content");
  if (!content) return std::nullopt;
  // The role falls back to the record's type, which here is already "user" or "assistant".
  return TakenRecord{as_text(field(*message, "role")).value_or(type), *content, kTextKinds};
}

std::optional<TakenRecord> take_antigravity(JsonValue record) {
  std::string_view type = type_of(record);
  // Only these two record types map to a role; any other gives an empty role and is rejected
  // below.
  std::string_view role = type == "USER_INPUT"         ? "user"
                          : type == "PLANNER_RESPONSE" ? "assistant"
                                                       : "";
  auto content = field(record, "content");
  if (role.empty() || !content) return std::nullopt;
  return TakenRecord{role, *content, {}};
}

std::optional<TakenRecord> take_cursor(JsonValue record) {
  auto role = as_text(field(record, "role"));
  if (!role) return std::nullopt;
  // Prefers message.content; when message exists without content, the record's own content is
  // used.
  auto content = [&]() -> std::optional<JsonValue> {
    if (auto message = field(record, "message")) {
      if (auto inner = field(*message, "content")) return inner;
    }
    return field(record, "content");
  }();
  if (!content) return std::nullopt;
  return TakenRecord{*role, *content, kAllTextKinds};
}

std::optional<TakenRecord> take_workbuddy(JsonValue record) {
  if (type_of(record) != "message") return std::nullopt;
  auto role = as_text(field(record, "role"));
  auto content = field(record, "content");
  if (!role || !content) return std::nullopt;
  return TakenRecord{*role, *content, kAllTextKinds};
}

// Sources without a dialect here yield no messages, though their records can still set the
// project.
std::optional<TakenRecord> take_record(store::SourceId source, JsonValue record) {
  switch (source.value()) {
    case store::SourceId::kCodex: return take_codex(record);
    case store::SourceId::kClaudeCode: return take_claude_code(record);
    case store::SourceId::kAntigravity: return take_antigravity(record);
    case store::SourceId::kCursor: return take_cursor(record);
    case store::SourceId::kWorkbuddy: return take_workbuddy(record);
    default: return std::nullopt;
  }
}

struct Accumulator {
  std::vector<store::IngestMessage> messages;
  std::optional<std::string> project;
};

// Gathers the messages of one file under the external id current when each
// record was read.
class Transcript {
 public:
  Transcript(store::SourceId source, std::string_view fallback_id)
      : source_(source), current_id_(fallback_id) {}

  void add(JsonValue record) {
    // These Claude Code records are dropped before they can switch the id or set the project.
    if (source_ == store::SourceId::kClaudeCode &&
        (is_true(field(record, "isSidechain")) || is_true(field(record, "isCompactSummary")) ||
         is_true(field(record, "isMeta")))) {
      return;
    }
    // The record's top-level cwd serves unless Codex session_meta overrides it from its payload.
    std::optional<JsonValue> cwd = field(record, "cwd");
    if (source_ == store::SourceId::kCodex && type_of(record) == "session_meta") {
      auto payload = field(record, "payload");
      std::optional<JsonValue> id;
      if (payload) id = field(*payload, "id");
      if (auto text = as_text(id)) switch_to(*text);
      // Without a payload the cwd is cleared, even if the record itself had one.
      cwd = payload ? field(*payload, "cwd") : std::nullopt;
    } else if (source_ == store::SourceId::kClaudeCode || source_ == store::SourceId::kWorkbuddy) {
      if (auto id = as_text(field(record, "sessionId"))) switch_to(*id);
    }
    // The project is set once per accumulator; a cwd that basename_label rejects leaves it unset,
    // so a later record can still set it.
    Accumulator& acc = current();
    if (!acc.project) {
      if (auto dir = as_text(cwd)) acc.project = basename_label(*dir);
    }
    auto taken = take_record(source_, record);
    // Roles other than user and assistant are dropped.
    if (!taken || (taken->role != "user" && taken->role != "assistant")) return;
    std::string text = redact::clean_text(extract_content_text(taken->content, taken->kinds));
    // Text that is empty after extraction and cleaning adds no message.
    if (text.empty()) return;
    acc.messages.push_back(sources::row_message(std::string(taken->role), std::move(text), record));
  }

  // By external id, in ascending byte order; at least the fallback id's.
  std::map<std::string, Accumulator, std::less<>>& accumulators() {
    // Creates the fallback id's accumulator when no record made one, so an absent or empty file
    // can still match an index entry.
    if (accumulators_.empty()) current();
    return accumulators_;
  }

 private:
  // Switching to the current id keeps the cached accumulator; any other id drops it so current()
  // looks it up again.
  void switch_to(std::string_view id) {
    if (id == current_id_) return;
    current_id_.assign(id);
    current_acc_ = nullptr;
  }
  Accumulator& current() {
    // Created on first use by operator[]; returning to an earlier id reuses its accumulator, and
    // map nodes stay put so the cached pointer stays valid.
    if (!current_acc_) current_acc_ = &accumulators_[current_id_];
    return *current_acc_;
  }

  store::SourceId source_;
  std::string current_id_;
  Accumulator* current_acc_ = nullptr;
  std::map<std::string, Accumulator, std::less<>> accumulators_;
};

// Facts shared by every conversation of one file.
struct FileFacts {
  store::SourceId source;
  std::string_view source_path;
  int64_t mtime_ms;
  int64_t size;
  uint64_t oversized;
  uint64_t malformed;
};

std::optional<store::IngestConversation> build_conversation(const std::string& id, Accumulator acc,
                                                            const store::Session* entry,
                                                            const FileFacts& f) {
  int64_t fallback_time = f.mtime_ms;
  // An index entry's modified text, when it parses, replaces the file's mtime as the fallback
  // time.
  if (entry) fallback_time = parse_timestamp_text(entry->metadata.modified).value_or(f.mtime_ms);
  store::IngestConversation c;
  // Without messages, only an index entry with a non-blank cleaned preview gives a conversation:
  // one user message at the fallback time, with a warning.
  if (acc.messages.empty()) {
    if (!entry) return std::nullopt;
    std::string preview = redact::clean_text(entry->metadata.preview);
    if (preview.empty()) return std::nullopt;
    acc.messages.push_back(store::IngestMessage{"user", std::move(preview), fallback_time});
    c.warnings.emplace_back(store::kMetadataPreviewOnly);
  }
  const TimeRange times = message_times(acc.messages);
  c.source_id = f.source;
  c.external_id = id;
  // Title order: the entry's non-blank title, then the first user message, then the id.
  if (entry && !base::utf8::trim(entry->metadata.title).empty()) {
    c.title = entry->metadata.title;
  } else {
    c.title = first_user_text(acc.messages).value_or(id);
  }
  // The entry's project wins over the one taken from cwd.
  c.project_label = entry && entry->metadata.project ? entry->metadata.project : acc.project;
  c.source_path = std::string(f.source_path);
  c.source_mtime_ms = f.mtime_ms;
  c.source_size_bytes = f.size;
  // Times come from the messages that have one; with none, both ends take the fallback time.
  c.first_message_at = times.first.value_or(fallback_time);
  c.last_message_at = times.last.value_or(fallback_time);
  c.messages = std::move(acc.messages);
  if (f.oversized) c.warnings.push_back(fmt::format("omitted_oversized_records:{}", f.oversized));
  if (f.malformed) c.warnings.push_back(fmt::format("skipped_malformed_lines:{}", f.malformed));
  return c;
}

}  // namespace

LineReader::LineReader(ByteReader& in, uint64_t max_total)
    : in_(in),
      left_(max_total),
      buf_(std::make_unique_for_overwrite<char[]>(kReadBuffer + kRecordPadding)) {}

Status LineReader::fill() {
  // Once left_ reaches zero, want is zero and n stays zero, so the cap ends the input like end of
  // file. With max_total 100000, reads ask for 65536, then 34464, then nothing.
  size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBuffer, left_));
  size_t n = 0;
  if (want) {
    auto got = in_.read(buf_.get(), want);
    if (!got) return fail(got.error());
    n = *got;
  }
  pos_ = 0;
  end_ = n;
  left_ -= n;
  // A read of zero bytes marks the end.
  eof_ = n == 0;
  return {};
}

void LineReader::append_to_carry(const char* data, size_t n) {
  // Allocated on first use at full size; the length check in next keeps carry_len_ + n within
  // kMaxLineBytes, so the copy stays inside it.
  if (!carry_) carry_ = std::make_unique_for_overwrite<char[]>(kMaxLineBytes + kRecordPadding);
  std::memcpy(carry_.get() + carry_len_, data, n);
  carry_len_ += n;
}

bool LineReader::take_carry(std::string_view* line) {
  // Zeroes the padding after the gathered line so it can be parsed in place; always true, so
  // callers can return it.
  std::memset(carry_.get() + carry_len_, 0, kRecordPadding);
  carrying_ = false;
  *line = std::string_view(carry_.get(), carry_len_);
  return true;
}

Result<bool> LineReader::next(std::string_view* line) {
  // Starts a fresh carry unless a line is still being gathered.
  if (!carrying_) carry_len_ = 0;
  for (;;) {
    if (pos_ == end_) {
      if (!eof_) {
        if (auto s = fill(); !s) return fail(s.error());
        // More data arrived; otherwise the input is exhausted and a pending carried line is the
        // last line.
        if (!eof_) continue;
      }
      // An oversized line cut off by end of input stops being skipped here.
      skipping_ = false;
      if (!carrying_) return false;
      return take_carry(line);
    }
    const char* start = buf_.get() + pos_;
    // Searches only the bytes of the current fill; without a line feed the rest of the buffer is a
    // partial line.
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    size_t n = lf ? static_cast<size_t>(lf - start) : end_ - pos_;
    pos_ += n + (lf ? 1 : 0);
    // Discards the rest of an oversized line until its line feed.
    if (skipping_) {
      skipping_ = !lf;
      continue;
    }
    // Counts the carried part too. With 2,000,000 bytes carried and a chunk of 100,000, the sum
    // exceeds 2,097,152, so the line is dropped and counted, and its remainder is skipped if no
    // line feed was seen yet.
    if (carry_len_ + n > kMaxLineBytes) {
      ++oversized_;
      carry_len_ = 0;
      carrying_ = false;
      skipping_ = !lf;
      continue;
    }
    // A line wholly inside one fill is handed out without copying; the next fill overwrites it.
    if (lf && !carrying_) {
      *line = std::string_view(start, n);  // in place: the buffer has padding after its end
      return true;
    }
    // Part of a line that spans reads; once its line feed arrives, the whole line is handed out
    // from the carry.
    append_to_carry(start, n);
    carrying_ = true;
    if (lf) return take_carry(line);
  }
}

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

TimeRange message_times(const std::vector<store::IngestMessage>& messages) {
  TimeRange r;
  for (const auto& m : messages) {
    if (!m.created_at) continue;
    // value_or seeds each end with the first timed message. Times 5, none, 3 give first 3 and last
    // 5.
    r.first = std::min(r.first.value_or(*m.created_at), *m.created_at);
    r.last = std::max(r.last.value_or(*m.created_at), *m.created_at);
  }
  return r;
}

std::optional<std::string> first_user_text(const std::vector<store::IngestMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role == "user") return m.text;
  }
  return std::nullopt;
}

store::IngestMessage row_message(std::string role, std::string text, JsonValue record) {
  auto time = field(record, "timestamp");
  if (!time) time = field(record, "created_at");
  return store::IngestMessage{std::move(role), std::move(text), parse_timestamp_ms(time)};
}

Result<std::vector<store::IngestConversation>> parse_jsonl(ByteReader* reader,
                                                           store::SourceId source,
                                                           std::string_view source_path,
                                                           std::string_view fallback_id,
                                                           int64_t mtime_ms, int64_t size,
                                                           const store::SessionMap& sessions) {
  Transcript transcript(source, fallback_id);
  FileFacts facts{source, source_path, mtime_ms, size, 0, 0};
  // With no reader, no line is read, and only the fallback id's accumulator exists to match the
  // index.
  if (reader) {
    LineReader lines(*reader);
    RecordParser parser;
    std::string_view line;
    for (;;) {
      auto more = lines.next(&line);
      // A read error fails the whole parse; what was gathered is discarded.
      if (!more) return fail(more.error());
      if (!*more) break;
      // Blank lines are neither parsed nor counted as malformed.
      if (is_blank_line(line)) continue;
      auto record = parser.parse(line);
      if (!record) {
        ++facts.malformed;
        continue;
      }
      transcript.add(*record);
    }
    facts.oversized = lines.oversized();
  }
  std::vector<store::IngestConversation> out;
  // Ids come in ascending byte order; an id with neither messages nor a usable index entry gives
  // no conversation.
  for (auto& [id, acc] : transcript.accumulators()) {
    auto it = sessions.find(id);
    const store::Session* entry = it == sessions.end() ? nullptr : &it->second;
    if (auto c = build_conversation(id, std::move(acc), entry, facts)) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace quorvel::sources
