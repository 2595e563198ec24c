// JSON reading and writing.
//
// Writers: `dump_compact` writes compact JSON with object keys in byte order
// of their UTF-8 text (the servers' replies); `dump_ordered` writes compact
// JSON with members in insertion order (records with a fixed field order).
// Both write every non-ASCII character as itself, escape only the quotation
// mark, the reverse solidus and characters below U+0020, and replace invalid
// UTF-8 with U+FFFD; they never fail.
//
// Reader: `parse_strict` reads one JSON text (RFC 8259) with nothing but
// white space around it; a raw NUL byte anywhere fails the text. Strings must be valid Unicode (invalid UTF-8 and
// unpaired surrogate escapes fail); numbers beyond the double range fail.
// A number keeps the form it was written in: an integer literal stays an
// integer (unsigned when non-negative), a literal with a fraction or an
// exponent is a float, as are "-0" (-0.0) and integers too large for 64 bits.
// Objects keep their members in text order; repeated keys follow
// `StrictOptions::duplicates`.
//
// Decoding helpers build the error texts record decoders share, e.g.
// "invalid type: integer `5`, expected a string".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quorvel::base::json {

std::string dump_compact(const nlohmann::json& value);
std::string dump_ordered(const nlohmann::ordered_json& value);

enum class DuplicateKeys {
  kRefuse,    // a repeated key fails with "duplicate field `{key}`"
  kKeepLast,  // the last value counts, at the place of the first occurrence
  kKeepAll,   // every member is kept in text order; find() sees the first.
              // For decoders that refuse repeated known keys but ignore
              // repeated unknown ones: iterate the members.
};

struct StrictOptions {
  DuplicateKeys duplicates = DuplicateKeys::kRefuse;
  // Nesting levels of arrays and objects allowed, the outermost being level
  // one; a container deeper than this fails the whole text.
  size_t max_depth = 127;
  // A UTF-8 byte-order mark before the text fails (else it is skipped).
  bool refuse_bom = true;
};

Result<nlohmann::ordered_json> parse_strict(std::string_view text,
                                            const StrictOptions& options = {});

// The description of a value found inside error texts: "null",
// "boolean `true`", "integer `-5`", "floating point `1.0`", "string \"x\"",
// "sequence", "map".
std::string describe(const nlohmann::ordered_json& value);

// "invalid type: {found}, expected {expected}"
Error invalid_type(const nlohmann::ordered_json& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
Error invalid_value(const nlohmann::ordered_json& found, std::string_view expected);
// "invalid length {length}, expected {expected}"
Error invalid_length(size_t length, std::string_view expected);
// "duplicate field `{key}`"
Error duplicate_field(std::string_view key);
// "missing field `{key}`"
Error missing_field(std::string_view key);

// Strictly typed reads. A string accepts only a JSON string, a boolean only
// true or false; an integer only an integer literal within range (a float
// such as 1.0, 1e3 or -0 is an invalid type; a negative value for u64 and an
// out-of-range one for i64 an invalid value). Expected texts: "a string",
// "a boolean", "u64", "i64".
Result<std::string> as_string(const nlohmann::ordered_json& value);
Result<bool> as_bool(const nlohmann::ordered_json& value);
Result<uint64_t> as_u64(const nlohmann::ordered_json& value);
Result<int64_t> as_i64(const nlohmann::ordered_json& value);

}  // namespace quorvel::base::json
