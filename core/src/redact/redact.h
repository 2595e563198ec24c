// redact/: what is done to conversation text before it is kept or shown:
// secret redaction, cleaning of injected noise, clipping and labels. Built
// on base/ alone.
//
// Redaction, cleaning and clipping of conversation text.
//
// Every text taken from a conversation passes through `redact_with_count`
// before it is stored redacted, indexed, used as a title, label or preview,
// packed, handed off or returned by the context server. Eight rules run in
// a fixed order (private keys, authorization values, JSON Web Tokens, vendor
// API keys, secret assignments, the system's own tokens, e-mail addresses,
// phone numbers); each replaces its matches by a "[REDACTED:<kind>]"
// placeholder and the call reports how many replacements it made. The rule
// set is redaction version `kRedactionVersion`; any change to a rule is a new
// version.
//
// `clean_text` strips agent-injected noise (instruction headers, the request
// marker, noise tag blocks) from one message while keeping fenced code
// blocks byte for byte. `clip_chars` and `single_line_label` cut texts to a
// number of characters (Unicode scalar values) and never inside a
// placeholder.
//
// All functions are pure, never fail and are safe to call from any number of
// threads; the patterns are compiled once per process and shared read-only.
// Inputs should be valid UTF-8; `redact_with_count`, `clean_text` and
// `find_handoff_id` repair invalid input first, `clip_chars` never reads
// past the end of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::redact {

// Recorded by the store with every redacted message.
inline constexpr int64_t kRedactionVersion = 5;

inline constexpr std::string_view kPrivateKeyPlaceholder = "[REDACTED:private_key]";
inline constexpr std::string_view kBearerPlaceholder = "[REDACTED:bearer]";
inline constexpr std::string_view kTokenPlaceholder = "[REDACTED:token]";
inline constexpr std::string_view kAssignmentPlaceholder = "[REDACTED:assignment]";
inline constexpr std::string_view kEmailPlaceholder = "[REDACTED:email]";
inline constexpr std::string_view kPhonePlaceholder = "[REDACTED:phone]";

struct Redaction {
  std::string text;
  uint64_t count = 0;  // number of placeholders the call inserted
};

// Applies the eight rules in order and counts the replacements.
Redaction redact_with_count(std::string_view text);

// `redact_with_count` without the count.
std::string redact(std::string_view text);

// The JSON object that one dot-free token segment encodes (strict base64url
// without padding, then one JSON value with optional surrounding
// whitespace, read by `base::json::parse_strict`), or nothing when it does not
// decode or is not an object.
std::optional<nlohmann::ordered_json> jwt_object(std::string_view segment);

// True when `s` is exactly one placeholder: "[REDACTED]" or
// "[REDACTED:<kind>]" with a kind of ASCII letters, digits, "_" and "-".
bool is_placeholder(std::string_view s);
// Length of the placeholder that `s` starts with, or 0.
size_t placeholder_prefix_length(std::string_view s);

// Handoff ids ("hf_" + 10 lower-case hex digits) standing as a whole word:
// not preceded or followed by a Unicode letter, digit or underscore.
inline constexpr std::string_view HANDOFF_ID_RE = R"(\bhf_[a-f0-9]{10}\b)";

// The first handoff id in `text`, or nothing.
std::optional<std::string> find_handoff_id(std::string_view text);

// Removes agent-injected noise from one message text; fenced code blocks
// come back exactly as written. The result may be empty.
std::string clean_text(std::string_view text);

// At most `max_chars` characters from the head (or, with `from_tail`, the
// tail) of `text`. A placeholder straddling the cut is dropped whole, so the
// result may be shorter. No ellipsis is added.
std::string clip_chars(std::string_view text, size_t max_chars, bool from_tail = false);

// Redacts `text`, collapses every run of white space (line breaks included)
// to one space, trims, and clips the head to `max_chars` characters.
std::string single_line_label(std::string_view text, size_t max_chars);

}  // namespace quorvel::redact
