// The structured arguments of the desktop commands.
//
// Each record is read from a value parsed with `base::json::parse_strict` and
// `DuplicateKeys::kKeepAll`, in one of two forms:
//   - an object: keys match field names exactly; unknown keys are ignored;
//     a field given twice fails with "duplicate field `x`"; the first
//     required field left out fails with "missing field `x`";
//   - an array of the fields in field order: a wrong number of elements
//     fails with "invalid length {n}, expected struct X with N elements"
//     (too few) or "invalid length {n}, expected fewer elements in array"
//     (too many).
// Any other value fails with "invalid type: {found}, expected struct X".
// Field values are strictly typed: a count is a non-negative integer
// literal (20.0, 2e1 are of the wrong type; -1 is an invalid value); an
// optional field that is null counts as left out. `displayTitle` has three
// states: left out (unchanged), null (cleared), or a text (trimmed; a blank
// text clears).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "store/model.h"

namespace quorvel::desktop {

using nlohmann::ordered_json;

struct ListQueryPayload {
  std::optional<std::string> source_id;
  std::optional<std::string> search;
  std::optional<bool> pinned_only;
  std::optional<bool> favorited_only;
  std::optional<uint64_t> limit;

  static Result<ListQueryPayload> from_json(const ordered_json& v);
  friend bool operator==(const ListQueryPayload&, const ListQueryPayload&) = default;
};

struct CurationPayload {
  std::string conversation_id;
  store::Clearable<std::string> display_title;
  std::optional<bool> pinned;
  std::optional<bool> favorited;
  std::optional<bool> archived;
  std::optional<std::string> user_note;
  std::optional<std::vector<std::string>> tags;

  static Result<CurationPayload> from_json(const ordered_json& v);
  friend bool operator==(const CurationPayload&, const CurationPayload&) = default;
};

struct SaveMemoryCardPayload {
  std::string conversation_id;
  std::string goal;
  std::vector<std::string> decisions;
  std::vector<std::string> constraints;
  std::vector<std::string> open_questions;

  static Result<SaveMemoryCardPayload> from_json(const ordered_json& v);
  friend bool operator==(const SaveMemoryCardPayload&, const SaveMemoryCardPayload&) = default;
};

struct HandoffPreparePayload {
  std::string conversation_id;
  std::string target_source_id;
  std::optional<bool> desensitize_override;

  static Result<HandoffPreparePayload> from_json(const ordered_json& v);
  friend bool operator==(const HandoffPreparePayload&, const HandoffPreparePayload&) = default;
};

struct HandoffExecutePayload {
  std::string handoff_id;
  std::string from_conversation_id;
  std::string target_source_id;
  std::string payload_text;
  bool desensitized = false;
  bool preview_confirmed = false;
  std::optional<bool> always_preview_next_time;

  static Result<HandoffExecutePayload> from_json(const ordered_json& v);
  friend bool operator==(const HandoffExecutePayload&, const HandoffExecutePayload&) = default;
};

// The `settings` argument of `save_settings`: `DesktopSettings::from_json`
// with repeated fields refused.
Result<store::DesktopSettings> settings_from_json(const ordered_json& v);

}  // namespace quorvel::desktop
