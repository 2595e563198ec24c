// What a producer hands the store.
//
// The scanner and the browser bridge host turn what they read into
// IngestConversation records; the store writes them (conversations.cc).
// SourceFileStamp is the stamp of one scanned file; Session is one
// conversation's entry in an agent's own index database.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/model.h"

namespace quorvel::store {

struct IngestMessage {
  std::string role;  // "user" or "assistant"
  std::string text;  // cleaned, not redacted
  std::optional<int64_t> created_at;
};

struct IngestConversation {
  SourceId source_id = SourceId::kCodex;
  std::string external_id;
  std::string title;  // as found: untrimmed, unredacted, possibly blank
  std::optional<std::string> project_label;
  std::optional<std::string> source_path;
  std::optional<int64_t> source_mtime_ms;
  std::optional<int64_t> source_size_bytes;
  int64_t first_message_at = 0;
  int64_t last_message_at = 0;
  std::vector<IngestMessage> messages;
  std::vector<std::string> warnings;
};

// Marks a conversation known only from an index entry.
inline constexpr const char* kMetadataPreviewOnly = "metadata_preview_only";

struct SourceFileStamp {
  SourceId source_id = SourceId::kCodex;
  std::string source_path;
  int64_t mtime_ms = 0;
  int64_t size_bytes = 0;
  std::string content_blake3;
  std::string meta_hash;
};

// One conversation's entry in an agent's index database.
struct Metadata {
  std::string title;
  std::string preview;
  std::string modified;  // the index's modification time, as stored
  std::optional<std::string> project;
  bool deleted = false;
  bool subagent = false;
};

struct Session {
  Metadata metadata;
};

// External id to index entry; empty for sources without an index.
using SessionMap = std::map<std::string, Session, std::less<>>;

}  // namespace quorvel::store
