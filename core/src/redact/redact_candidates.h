// Which redaction rules could match a text.
//
// One pass over the bytes checks, for every rule, a condition that each of
// the rule's replacements needs (a literal, a separator after a key word,
// the shape of a JSON Web Token header, the digit runs of a phone number).
// A rule whose condition fails cannot change the text and is skipped, so
// ordinary text costs about one scan. The conditions may hold where the
// rule then finds nothing; they never fail where it would replace.
#pragma once

#include <string_view>

namespace quorvel::redact {

// One bit per rule, in the order the rules run.
enum CandidateRule : unsigned {
  kPrivateKeyRule = 1u << 0,
  kBearerRule = 1u << 1,
  kJwtRule = 1u << 2,
  kVendorKeyRule = 1u << 3,
  kAssignmentRule = 1u << 4,
  kOwnTokenRule = 1u << 5,
  kEmailRule = 1u << 6,
  kPhoneRule = 1u << 7,
};
using CandidateSet = unsigned;
inline constexpr CandidateSet kEveryRule = 0xFF;

// The rules whose condition a replacement can newly satisfy. A placeholder
// stands between the text before and after the part it replaced, starts
// with "[" and ends with "]", and holds no literal a later rule looks for
// (no "bearer" before the bearer rule has run, no "token" or "key" followed
// by a separator), so literal conditions never appear anew. What can change
// is context: a token run now preceded by "]" may pass the JSON Web Token
// test, and a digit run cut short by a replacement may take the length of a
// phone number.
inline constexpr CandidateSet kContextSensitiveRules = kJwtRule | kPhoneRule;

// The rules of `wanted` that could match `text`. The scan stops once every
// rule of `wanted` is found.
CandidateSet find_candidates(std::string_view text, CandidateSet wanted = kEveryRule);

// `redact_with_count` with no rule skipped, for tests and fuzzing to check
// that skipping never changes a result.
struct Redaction;
Redaction redact_every_rule(std::string_view text);

}  // namespace quorvel::redact
