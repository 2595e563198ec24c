/*
 * Decodes the command payloads from JSON in either record form, driven by a per-record table of
 * field keys and a switch that maps each field's table index to a typed reader. `decode` starts
 * from a default-built record and lets `read_record` walk the input, check arity, repeats and
 * required keys, and call back with each field's index. `read_required` and `read_optional` wrap
 * the `base::json` readers, the optional one treating null as left out. Each switch's cases must
 * follow the order of its `kFields` table, and its `default` case serves the last field.
 */
#include "payloads.h"

#include <fmt/format.h>

#include <functional>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"

namespace quorvel::desktop {
namespace {

// `key` is compared exactly with object keys; `required` matters only for objects, since the array
// form demands every element, optional ones included (null is allowed there).
struct Field {
  std::string_view key;
  bool required;
};

using FieldReader = std::function<Status(size_t index, const ordered_json& value)>;

// Hands each field given in `v` to `read` in the order given, by the rules
// of both record forms (see the header).
Status read_record(const ordered_json& v, std::string_view record, std::span<const Field> fields,
                   const FieldReader& read) {
  // Elements are read in order before the length is judged, so a bad earlier element is reported
  // first. With 3 fields and 2 elements, elements 0 and 1 are read and index 2 fails with "invalid
  // length 2, expected struct X with 3 elements".
  if (v.is_array()) {
    const size_t given = v.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= given) {
        return fail(base::json::invalid_length(
            given, fmt::format("struct {} with {} elements", record, fields.size())));
      }
      if (auto st = read(i, v[i]); !st) return st;
    }
    // Checked only after every declared element has been read, so a bad value among them wins over
    // the too-many error.
    if (given > fields.size())
      return fail(base::json::invalid_length(given, "fewer elements in array"));
    return {};
  }
  if (!v.is_object()) return fail(base::json::invalid_type(v, fmt::format("struct {}", record)));

  // Indexed like `fields`; because the parser keeps repeated keys, the second occurrence of a key
  // reaches the check below and fails.
  std::vector<bool> seen(fields.size(), false);
  for (auto it = v.begin(); it != v.end(); ++it) {  // repeated keys included
    for (size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no field falls through the inner loop and is ignored.
      if (fields[i].key != it.key()) continue;
      if (seen[i]) return fail(base::json::duplicate_field(fields[i].key));
      seen[i] = true;
      if (auto st = read(i, it.value()); !st) return st;
      break;
    }
  }
  // The missing-field error names the first required field in table order, not in input order.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail(base::json::missing_field(fields[i].key));
  }
  return {};
}

// A record R whose fields `read_field(record, index, value)` fills.
template <typename R, typename ReadField>
Result<R> decode(const ordered_json& v, std::string_view record, std::span<const Field> fields,
                 ReadField read_field) {
  // Fields that are never given keep their defaults (none, empty or false).
  R out;
  auto st = read_record(v, record, fields,
                        [&](size_t i, const ordered_json& f) { return read_field(out, i, f); });
  if (!st) return fail(st.error());
  return out;
}

template <typename T, typename Reader>
Status read_required(const ordered_json& v, T& out, Reader reader) {
  auto r = reader(v);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return {};
}

template <typename T, typename Reader>
Status read_optional(const ordered_json& v, std::optional<T>& out, Reader reader) {
  // Null gives the same value as leaving the field out, because the record starts with every
  // optional empty.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = reader(v);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return {};
}

// Every item must be a string; the first item that is not one fails the whole list, and an empty
// array gives an empty list.
Result<std::vector<std::string>> as_texts(const ordered_json& v) {
  if (!v.is_array()) return fail(base::json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const ordered_json& item : v) {
    auto s = base::json::as_string(item);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Null clears the title; a text is trimmed, and a blank one clears it too.
Status read_title(const ordered_json& v, store::Clearable<std::string>& out) {
  // `emplace()` with no value marks the title as cleared; a left-out title never reaches here and
  // stays untouched.
  if (v.is_null()) {
    out.emplace();
    return {};
  }
  auto s = base::json::as_string(v);
  if (!s) return fail(s.error());
  // For example "  Plan " is stored as "Plan", while "   " clears the title just as null does.
  std::string_view trimmed = base::utf8::trim(*s);
  if (trimmed.empty()) {
    out.emplace();
  } else {
    out.emplace(std::string(trimmed));
  }
  return {};
}

// The `base::json` readers, named so they can be passed as values to `read_required` and
// `read_optional`.
constexpr auto kText = base::json::as_string;
constexpr auto kFlag = base::json::as_bool;
constexpr auto kCount = base::json::as_u64;

}  // namespace

Result<ListQueryPayload> ListQueryPayload::from_json(const ordered_json& v) {
  static constexpr Field kFields[] = {{"sourceId", false},
                                      {"search", false},
                                      {"pinnedOnly", false},
                                      {"favoritedOnly", false},
                                      {"limit", false}};
  // Index 0 is `sourceId`, and the `default` case is index 4, `limit`.
  auto read_field = [](ListQueryPayload& p, size_t i, const ordered_json& f) {
    switch (i) {
      case 0: return read_optional(f, p.source_id, kText);
      case 1: return read_optional(f, p.search, kText);
      case 2: return read_optional(f, p.pinned_only, kFlag);
      case 3: return read_optional(f, p.favorited_only, kFlag);
      default: return read_optional(f, p.limit, kCount);
    }
  };
  return decode<ListQueryPayload>(v, "ListQueryPayload", kFields, read_field);
}

Result<CurationPayload> CurationPayload::from_json(const ordered_json& v) {
  static constexpr Field kFields[] = {
      {"conversationId", true}, {"displayTitle", false}, {"pinned", false}, {"favorited", false},
      {"archived", false},      {"userNote", false},     {"tags", false}};
  auto read_field = [](CurationPayload& p, size_t i, const ordered_json& f) {
    switch (i) {
      case 0: return read_required(f, p.conversation_id, kText);
      case 1: return read_title(f, p.display_title);
      case 2: return read_optional(f, p.pinned, kFlag);
      case 3: return read_optional(f, p.favorited, kFlag);
      case 4: return read_optional(f, p.archived, kFlag);
      case 5: return read_optional(f, p.user_note, kText);
      // Null leaves `tags` unset, while `[]` sets an empty list; the two are different values.
      default: return read_optional(f, p.tags, as_texts);
    }
  };
  return decode<CurationPayload>(v, "CurationPayload", kFields, read_field);
}

Result<SaveMemoryCardPayload> SaveMemoryCardPayload::from_json(const ordered_json& v) {
  static constexpr Field kFields[] = {{"conversationId", true},
                                      {"goal", true},
                                      {"decisions", true},
                                      {"constraints", true},
                                      {"openQuestions", true}};
  auto read_field = [](SaveMemoryCardPayload& p, size_t i, const ordered_json& f) {
    switch (i) {
      case 0: return read_required(f, p.conversation_id, kText);
      case 1: return read_required(f, p.goal, kText);
      case 2: return read_required(f, p.decisions, as_texts);
      case 3: return read_required(f, p.constraints, as_texts);
      default: return read_required(f, p.open_questions, as_texts);
    }
  };
  return decode<SaveMemoryCardPayload>(v, "SaveMemoryCardPayload", kFields, read_field);
}

Result<HandoffPreparePayload> HandoffPreparePayload::from_json(const ordered_json& v) {
  static constexpr Field kFields[] = {
      {"conversationId", true}, {"targetSourceId", true}, {"desensitizeOverride", false}};
  auto read_field = [](HandoffPreparePayload& p, size_t i, const ordered_json& f) {
    switch (i) {
      case 0: return read_required(f, p.conversation_id, kText);
      case 1: return read_required(f, p.target_source_id, kText);
      // Index 2, `desensitizeOverride`: null leaves it unset.
      default: return read_optional(f, p.desensitize_override, kFlag);
    }
  };
  return decode<HandoffPreparePayload>(v, "HandoffPreparePayload", kFields, read_field);
}

Result<HandoffExecutePayload> HandoffExecutePayload::from_json(const ordered_json& v) {
  static constexpr Field kFields[] = {{"handoffId", true},
                                      {"fromConversationId", true},
                                      {"targetSourceId", true},
                                      {"payloadText", true},
                                      {"desensitized", true},
                                      {"previewConfirmed", true},
                                      {"alwaysPreviewNextTime", false}};
  // Fields 0 to 5 are required; only `alwaysPreviewNextTime` (the `default` case) may be left out.
  auto read_field = [](HandoffExecutePayload& p, size_t i, const ordered_json& f) {
    switch (i) {
      case 0: return read_required(f, p.handoff_id, kText);
      case 1: return read_required(f, p.from_conversation_id, kText);
      case 2: return read_required(f, p.target_source_id, kText);
      case 3: return read_required(f, p.payload_text, kText);
      case 4: return read_required(f, p.desensitized, kFlag);
      case 5: return read_required(f, p.preview_confirmed, kFlag);
      default: return read_optional(f, p.always_preview_next_time, kFlag);
    }
  };
  return decode<HandoffExecutePayload>(v, "HandoffExecutePayload", kFields, read_field);
}

// Forwards to the store's own decoder.
Result<store::DesktopSettings> settings_from_json(const ordered_json& v) {
  return store::DesktopSettings::from_json(v);
}

}  // namespace quorvel::desktop
