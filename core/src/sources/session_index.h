// The agents' own session indexes and the small name rules the scanner shares.
//
// Two agents (Antigravity, WorkBuddy) keep an index of their conversations
// in a database of their own; the scanner reads it into a SessionMap
// (ingest.h). `metadata_json` is the fixed JSON form of one entry, hashed
// into every file's metadata hash. `source_identity` folds the whole map of
// a WorkBuddy index into one hash so that any change to that index makes
// every WorkBuddy file look changed; it is empty for every other source.
//
// `valid_cid` tells whether a text may name a conversation folder;
// `basename_label` turns a working-directory path into a project label.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/ingest.h"
#include "store/model.h"

namespace quorvel::sources {

// {"title","project","preview","modified","deleted","subagent"} in that
// order; project is null when absent.
nlohmann::ordered_json metadata_json(const store::Metadata& m);

// Lower-case hex BLAKE3 of the compact JSON object mapping every id of
// `sessions` (ascending byte order) to its metadata JSON, for `workbuddy`;
// the empty text for every other source.
std::string source_identity(store::SourceId source, const store::SessionMap& sessions);

// False for a text that is blank, "." or "..", or holds NUL, "/" or "\".
bool valid_cid(std::string_view text);

// The last "/"-separated component of the trimmed text with trailing "/"
// and "\" removed; none when nothing is left, when that component is "..",
// or when it is not valid UTF-8.
std::optional<std::string> basename_label(std::string_view text);

}  // namespace quorvel::sources
