#include "redact/redact_candidates.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace quorvel::redact {
namespace {

enum Trigger : uint8_t {
  kNone,
  kHyphen,      // "-----BEGIN "
  kB,           // "bearer"
  kZ,           // "authorization"
  kUnderscore,  // "ghp_", "github_pat_"
  kUpperI,      // "AKIA", "ASIA"
  kX,           // "xox"
  kLowerK,      // "sk-", "kq", "token", "api_key" and the like
  kUpperK,      // "token", "API_KEY" and the like
  kC,           // "secret"
  kW,           // "password"
  kFoldLead,    // Kelvin sign and long s, which case folding equates with k and s
  kAt,
  kPlus,
  kDigit,
  kDot,
};

constexpr std::array<uint8_t, 256> make_triggers() {
  std::array<uint8_t, 256> t{};
  t['-'] = kHyphen;
  t['b'] = t['B'] = kB;
  t['z'] = t['Z'] = kZ;
  t['_'] = kUnderscore;
  t['I'] = kUpperI;
  t['x'] = kX;
  t['k'] = kLowerK;
  t['K'] = kUpperK;
  t['c'] = t['C'] = kC;
  t['w'] = t['W'] = kW;
  t[0xE2] = t[0xC5] = kFoldLead;
  t['@'] = kAt;
  t['+'] = kPlus;
  for (int d = '0'; d <= '9'; ++d) t[d] = kDigit;
  t['.'] = kDot;
  return t;
}

constexpr std::array<uint8_t, 256> kTriggers = make_triggers();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_token_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether text[at, at + word.size()) equals lower-case `word`, ignoring
// ASCII case. `at` may lie outside the text.
bool word_at(std::string_view text, size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool exact_at(std::string_view text, size_t at, std::string_view word) {
  return at <= text.size() && text.substr(at).starts_with(word);
}

// A key word ending at `end` is followed by an optional quote, optional
// white space and a ":" or "=".
bool separator_follows(std::string_view text, size_t end) {
  size_t i = end;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
  while (i < text.size()) {
    size_t len = 1;
    if (!base::utf8::is_white_space(base::utf8::decode_at(text, i, &len))) break;
    i += len;
  }
  return i < text.size() && (text[i] == ':' || text[i] == '=');
}

// Key word whose anchor letter is at `i`, `offset` letters into the word.
bool key_word_at(std::string_view text, size_t i, std::string_view word, size_t offset) {
  return i >= offset && word_at(text, i - offset, word) && separator_follows(text, i - offset + word.size());
}

// "api" or "access", and an optional "_" or "-", end at `key`, where "key"
// begins.
bool key_name_before(std::string_view text, size_t key) {
  for (size_t at : {key, key - 1}) {
    if (at != key && (key == 0 || (text[at] != '_' && text[at] != '-'))) continue;
    if ((at >= 3 && word_at(text, at - 3, "api")) || (at >= 6 && word_at(text, at - 6, "access"))) return true;
  }
  return false;
}

// The dot at `dot` ends the first segment of a token that could be a JSON
// Web Token standing on its own: a run of at least four token characters
// not preceded by a token character or a dot, starting with the first
// base64url character of "{" or of JSON white space, and followed by at
// least two more segments.
bool jwt_shape_at(std::string_view text, size_t dot) {
  size_t start = dot;
  while (start > 0 && is_token_char(text[start - 1])) --start;
  if (dot - start < 4 || (start > 0 && (text[start - 1] == '.' || text[start - 1] == '/' ||
                                        text[start - 1] == '\\'))) {
    return false;
  }
  char first = text[start];
  if (first != 'e' && first != 'I' && first != 'C' && first != 'D') return false;
  size_t next = dot + 1;
  while (next < text.size() && is_token_char(text[next])) ++next;
  return next + 1 < text.size() && text[next] == '.' && is_token_char(text[next + 1]);
}

// A phone number ends in a run of exactly four digits after a space or
// hyphen and another digit (North American), or is a run of exactly eleven
// digits (Chinese mobile); [start, end) is a whole run of digits.
size_t digit_run_end(std::string_view text, size_t start) {
  while (start < text.size() && is_digit(text[start])) ++start;
  return start;
}

bool phone_digits(std::string_view text, size_t start, size_t end) {
  size_t len = end - start;
  return len == 11 ||
         (len == 4 && start >= 2 && (text[start - 1] == ' ' || text[start - 1] == '-') && is_digit(text[start - 2]));
}

}  // namespace

CandidateSet find_candidates(std::string_view text, CandidateSet wanted) {
  CandidateSet found = 0;
  auto need = [&](CandidateSet rule) { return (wanted & ~found & rule) != 0; };
  const size_t n = text.size();
  for (size_t i = 0; i < n && (wanted & ~found) != 0; ++i) {
    switch (kTriggers[static_cast<unsigned char>(text[i])]) {
      case kNone:
        break;
      case kHyphen:
        if (need(kPrivateKeyRule) && exact_at(text, i, "-----BEGIN ")) found |= kPrivateKeyRule;
        break;
      case kB:
        if (need(kBearerRule) && word_at(text, i + 1, "earer")) found |= kBearerRule;
        break;
      case kZ:
        if (need(kBearerRule) && i >= 7 && word_at(text, i - 7, "authorization")) found |= kBearerRule;
        break;
      case kUnderscore:
        if (need(kVendorKeyRule) &&
            ((i >= 3 && exact_at(text, i - 3, "ghp_")) || (i >= 6 && exact_at(text, i - 6, "github_pat_")))) {
          found |= kVendorKeyRule;
        }
        break;
      case kUpperI:
        if (need(kVendorKeyRule) && i >= 2 && (exact_at(text, i - 2, "AKIA") || exact_at(text, i - 2, "ASIA"))) {
          found |= kVendorKeyRule;
        }
        break;
      case kX:
        if (need(kVendorKeyRule) && exact_at(text, i, "xox")) found |= kVendorKeyRule;
        break;
      case kLowerK:
        if (need(kVendorKeyRule) && i >= 1 && exact_at(text, i - 1, "sk-")) found |= kVendorKeyRule;
        if (need(kOwnTokenRule) && (exact_at(text, i, "kqd_") || exact_at(text, i, "kqc_"))) found |= kOwnTokenRule;
        [[fallthrough]];
      case kUpperK:
        if (need(kAssignmentRule) && (key_word_at(text, i, "token", 2) ||
                                      (key_word_at(text, i, "key", 0) && key_name_before(text, i)))) {
          found |= kAssignmentRule;
        }
        break;
      case kC:
        if (need(kAssignmentRule) && key_word_at(text, i, "secret", 2)) found |= kAssignmentRule;
        break;
      case kW:
        if (need(kAssignmentRule) && key_word_at(text, i, "password", 4)) found |= kAssignmentRule;
        break;
      case kFoldLead:
        if (need(kAssignmentRule) && (exact_at(text, i, "\xE2\x84\xAA") || exact_at(text, i, "\xC5\xBF"))) {
          found |= kAssignmentRule;
        }
        break;
      case kAt:
        found |= kEmailRule;
        break;
      case kPlus:
        if (i + 1 < n && text[i + 1] >= '1' && text[i + 1] <= '9') found |= kPhoneRule;
        break;
      case kDigit: {
        size_t end = digit_run_end(text, i);
        if (phone_digits(text, i, end)) found |= kPhoneRule;
        i = end - 1;
        break;
      }
      case kDot:
        if (need(kJwtRule) && jwt_shape_at(text, i)) found |= kJwtRule;
        break;
    }
  }
  return found & wanted;
}

}  // namespace quorvel::redact
