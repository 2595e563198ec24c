#include "redact.h"

#include <re2/re2.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "pattern.h"
#include "unicode_class.h"
#include "utf8.h"

namespace quorvel::redact {
namespace {

constexpr size_t npos = std::string_view::npos;

// ---------------------------------------------------------------------------
// Patterns. RE2's \b, \w and \s are ASCII-only; where a rule needs the
// Unicode forms, the class is spelled out from unicode_class. A Unicode \b in
// front of a word character is written as a consumed lead: the start of the
// text or one non-word character, which the replacement puts back.

std::string word_lead(std::string_view also_excluded = {}) {
  return "(^|[^" + std::string(unicode_class::kWordChars) + std::string(also_excluded) + "])";
}

std::string white_space() { return "[" + std::string(unicode_class::kWhiteSpaceChars) + "]"; }

constexpr std::string_view kPlaceholderPattern = R"(\[REDACTED(?::[A-Za-z0-9_-]+)?\])";

const RE2& placeholder_re() {
  static const RE2& re = pattern::compile_or_die(kPlaceholderPattern, "valid placeholder regex");
  return re;
}

const RE2& anchored_placeholder_re() {
  static const RE2& re =
      pattern::compile_or_die("^" + std::string(kPlaceholderPattern), "anchored placeholder");
  return re;
}

// Rule 1: an RFC 7468 private-key block, up to the nearest END boundary or
// the end of the text.
const RE2& private_key_re() {
  static const RE2& re = pattern::compile_or_die(
      R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----(?s:.*?)(?:-----END (?:[A-Z0-9]+ )*PRIVATE KEY-----|\z))",
      "valid pem regex");
  return re;
}

// Rule 2: an authorization header value or a bare bearer token. Group 1 is
// the lead that stands for the word boundary.
const RE2& bearer_re() {
  static const RE2& re = pattern::compile_or_die(
      "(?i)" + word_lead() +
          R"((?:Authorization[ \t]*:[ \t]*(?:Basic|Bearer|Token)|Bearer)[ \t]+[A-Za-z0-9._~+/=-]+)",
      "valid bearer regex");
  return re;
}

// Rule 3: compact JSON Web Tokens, encrypted (five segments) or signed (three).
const RE2& jwt_re() {
  static const RE2& re = pattern::compile_or_die(
      R"([A-Za-z0-9_-]{4,}\.(?:[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+|[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]{4,}))",
      "valid jwt regex");
  return re;
}

// Rule 4: vendor API keys (OpenAI/Anthropic, GitHub classic and fine-grained,
// AWS access key ids, Slack). Group 1 is the lead.
const RE2& vendor_key_re() {
  static const RE2& re = pattern::compile_or_die(
      R"((^|[^A-Za-z0-9])(?:sk-[A-Za-z0-9_-]{8,}|ghp_[A-Za-z0-9_]{8,}|github_pat_[A-Za-z0-9_]{8,}|(?:AKIA|ASIA)[A-Z0-9]{16}|xox[a-z]-[A-Za-z0-9-]{8,}))",
      "valid prefix regex");
  return re;
}

// Rule 5: a secret assignment. Groups: 1 the lead, 2 the key and separator,
// 3 the value.
const RE2& assignment_re() {
  static const RE2& re = []() -> const RE2& {
    const std::string ws = white_space();
    const std::string ws_chars(unicode_class::kWhiteSpaceChars);
    return pattern::compile_or_die(
        "(?i)" + word_lead("-") +
            R"((["']?[A-Za-z0-9_-]*(?:api_key|api-key|apikey|access_key|access-key|accesskey|secret|token|password)["']?)" +
            ws + "*[:=]" + ws + "*)" +
            R"(("(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|)" + std::string(kPlaceholderPattern) + "|[^" +
            ws_chars + ",;}\\]`]+)",
        "valid assign regex");
  }();
  return re;
}

// Rule 6: the system's own tokens.
const RE2& own_token_re() {
  static const RE2& re =
      pattern::compile_or_die(R"(\bkq[dc]_[A-Za-z0-9_-]{20,})", "valid own token regex");
  return re;
}

// Rule 7: e-mail addresses (ASCII word boundaries).
const RE2& email_re() {
  static const RE2& re = pattern::compile_or_die(
      R"((?i)\b[a-z0-9_%+-]+(?:\.[a-z0-9_%+-]+)*@[a-z0-9-]+(?:\.[a-z0-9-]+)*\.[a-z]{2,}\b)",
      "valid email regex");
  return re;
}

// Rule 8: international, North American and Chinese mobile phone numbers.
const RE2& phone_re() {
  static const RE2& re = pattern::compile_or_die(
      R"((?:\+[1-9](?:[ ()-]*[0-9]){7,14}|(?:\([0-9]{3}\) ?|\b[0-9]{3}[ -])[0-9]{3}[ -][0-9]{4}|\b1[3-9][0-9]{9})\b)",
      "valid phone regex");
  return re;
}

const RE2& handoff_id_re() {
  static const RE2& re = pattern::compile_or_die(HANDOFF_ID_RE, "valid handoff id regex");
  return re;
}

// ---------------------------------------------------------------------------
// Literal scans that let a rule skip texts it cannot match.

size_t find_literal(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (from >= hay.size()) return npos;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<const char*>(p) - hay.data() : npos;
}

size_t find_byte(std::string_view hay, char c, size_t from) {
  if (from >= hay.size()) return npos;
  const void* p = memchr(hay.data() + from, c, hay.size() - from);
  return p ? static_cast<const char*>(p) - hay.data() : npos;
}

bool equals_ascii_nocase(std::string_view s, std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// Position of the first ASCII case-insensitive occurrence of `needle` (lower
// case letters) in `hay`, found by scanning for its letter at `anchor` (pick
// a rare one).
size_t find_nocase(std::string_view hay, std::string_view needle, size_t anchor) {
  const char lower = needle[anchor];
  const char upper = static_cast<char>(lower - 32);
  size_t next_lower = find_byte(hay, lower, anchor);
  size_t next_upper = find_byte(hay, upper, anchor);
  while (next_lower != npos || next_upper != npos) {
    size_t at = std::min(next_lower, next_upper);
    size_t start = at - anchor;
    if (start + needle.size() <= hay.size() &&
        equals_ascii_nocase(hay.substr(start, needle.size()), needle)) {
      return start;
    }
    if (at == next_lower) {
      next_lower = find_byte(hay, lower, at + 1);
    } else {
      next_upper = find_byte(hay, upper, at + 1);
    }
  }
  return npos;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Start of the character that ends just before byte `pos`, or 0.
size_t char_start_before(std::string_view text, size_t pos) {
  if (pos == 0) return 0;
  size_t len = 0;
  utf8::decode_before(text, pos, &len);
  return pos - len;
}

// ---------------------------------------------------------------------------
// One rule's pass: matches from left to right without overlap, each either
// replaced or kept; the search resumes at the end of every match. The output
// is built only once something is replaced.

class Rewriter {
 public:
  explicit Rewriter(std::string_view text) : text_(text) {}

  // Replaces text_[begin, end) with `with`.
  void replace(size_t begin, size_t end, std::string_view with) {
    if (count_ == 0) out_.reserve(text_.size() + 32);
    out_.append(text_.substr(copied_, begin - copied_));
    out_.append(with);
    copied_ = end;
    ++count_;
  }

  // Installs the output in `text` (which `text_` views) and returns the
  // number of replacements.
  uint64_t finish(std::string& text) {
    if (count_ == 0) return 0;
    out_.append(text_.substr(copied_));
    text = std::move(out_);
    return count_;
  }

 private:
  std::string_view text_;
  std::string out_;
  size_t copied_ = 0;
  uint64_t count_ = 0;
};

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// Calls `on_match(rewriter, groups, begin, end)` for every match of `re` in
// `text` at or after `start`. The whole text is the search context, so "^"
// and "\b" at the resume point see the character before it.
template <int kGroups, typename OnMatch>
uint64_t rewrite_matches(std::string& text, const RE2& re, size_t start, OnMatch on_match) {
  Rewriter rewriter(text);
  const re2::StringPiece whole(text.data(), text.size());
  std::array<re2::StringPiece, kGroups> groups;
  size_t pos = start;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), kGroups)) {
    size_t begin = groups[0].data() - text.data();
    size_t end = begin + groups[0].size();
    on_match(rewriter, groups, begin, end);
    if (end > begin) {
      pos = end;
    } else {  // no rule matches the empty text; step on defensively
      size_t len = 1;
      if (begin < text.size()) utf8::decode_at(text, begin, &len);
      pos = begin + len;
    }
  }
  return rewriter.finish(text);
}

// Offset just past a lead group, which ends where the secret begins.
template <typename Groups>
size_t lead_end(const std::string& text, const Groups& groups) {
  return groups[1].data() - text.data() + groups[1].size();
}

// ---------------------------------------------------------------------------
// The rules.

uint64_t redact_private_keys(std::string& text) {
  size_t start = find_literal(text, "-----BEGIN ");
  if (start == npos) return 0;
  return rewrite_matches<1>(text, private_key_re(), start,
                            [](Rewriter& w, auto&, size_t begin, size_t end) {
                              w.replace(begin, end, kPrivateKeyPlaceholder);
                            });
}

uint64_t redact_bearer(std::string& text) {
  size_t first = std::min(find_nocase(text, "bearer", 0), find_nocase(text, "authorization", 7));
  if (first == npos) return 0;
  return rewrite_matches<2>(text, bearer_re(), char_start_before(text, first),
                            [&](Rewriter& w, auto& g, size_t, size_t end) {
                              w.replace(lead_end(text, g), end, kBearerPlaceholder);
                            });
}

bool is_token_neighbour(char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '/' || c == '\\'; }

// Whether the dotted match [begin, end) stands on its own: not inside a path,
// a file name or a longer dotted name.
bool jwt_stands_alone(std::string_view text, size_t begin, size_t end) {
  if (begin > 0 && (is_token_neighbour(text[begin - 1]) || text[begin - 1] == '.')) return false;
  if (end < text.size()) {
    char after = text[end];
    if (is_token_neighbour(after)) return false;
    if (after == '.' && end + 1 < text.size() && is_token_neighbour(text[end + 1])) return false;
  }
  return true;
}

bool has_string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string();
}

// Whether the dot-separated `token` decodes as a JSON Web Token.
bool is_jwt(std::string_view token) {
  std::vector<std::string_view> segments;
  for (size_t from = 0;;) {
    size_t dot = token.find('.', from);
    segments.push_back(token.substr(from, dot == npos ? npos : dot - from));
    if (dot == npos) break;
    from = dot + 1;
  }
  auto header = jwt_object(segments[0]);
  if (!header) return false;
  if (segments.size() == 5) return has_string_member(*header, "alg") && has_string_member(*header, "enc");
  if (segments.size() != 3) return false;
  static constexpr std::array<const char*, 9> kHeaderMembers = {"alg", "typ", "kid", "enc", "cty",
                                                                "jwk", "jku", "x5u", "x5c"};
  bool header_like = std::any_of(kHeaderMembers.begin(), kHeaderMembers.end(),
                                 [&](const char* m) { return header->contains(m); });
  return header_like && jwt_object(segments[1]).has_value();
}

uint64_t redact_jwts(std::string& text) {
  if (find_byte(text, '.', 0) == npos) return 0;
  return rewrite_matches<1>(text, jwt_re(), 0, [&](Rewriter& w, auto& g, size_t begin, size_t end) {
    if (jwt_stands_alone(text, begin, end) && is_jwt(view(g[0]))) w.replace(begin, end, kTokenPlaceholder);
  });
}

uint64_t redact_vendor_keys(std::string& text) {
  size_t first = npos;
  for (std::string_view prefix : {"sk-", "ghp_", "github_pat_", "AKIA", "ASIA", "xox"}) {
    first = std::min(first, find_literal(text, prefix));
  }
  if (first == npos) return 0;
  return rewrite_matches<2>(text, vendor_key_re(), char_start_before(text, first),
                            [&](Rewriter& w, auto& g, size_t, size_t end) {
                              w.replace(lead_end(text, g), end, kTokenPlaceholder);
                            });
}

// Whether a secret assignment can occur: a separator and a key word, with
// the Kelvin sign (U+212A) and long s (U+017F) that case-insensitive
// matching equates with "k" and "s".
bool may_hold_assignment(std::string_view text) {
  if (find_byte(text, '=', 0) == npos && find_byte(text, ':', 0) == npos) return false;
  return find_nocase(text, "key", 0) != npos || find_nocase(text, "token", 2) != npos ||
         find_nocase(text, "secret", 2) != npos || find_nocase(text, "password", 4) != npos ||
         find_literal(text, "\xE2\x84\xAA") != npos || find_literal(text, "\xC5\xBF") != npos;
}

uint64_t redact_assignments(std::string& text) {
  if (!may_hold_assignment(text)) return 0;
  return rewrite_matches<4>(text, assignment_re(), 0, [&](Rewriter& w, auto& g, size_t, size_t end) {
    std::string_view value = view(g[3]);
    if (is_placeholder(value)) return;
    w.replace(value.data() - text.data(), end, kAssignmentPlaceholder);
  });
}

uint64_t redact_own_tokens(std::string& text) {
  size_t start = find_literal(text, "kq");
  if (start == npos) return 0;
  return rewrite_matches<1>(text, own_token_re(), start, [](Rewriter& w, auto&, size_t begin, size_t end) {
    w.replace(begin, end, kTokenPlaceholder);
  });
}

uint64_t redact_emails(std::string& text) {
  if (find_byte(text, '@', 0) == npos) return 0;
  return rewrite_matches<1>(text, email_re(), 0, [](Rewriter& w, auto&, size_t begin, size_t end) {
    w.replace(begin, end, kEmailPlaceholder);
  });
}

// Where a phone number can begin at the earliest: every number holds a "+"
// and a digit 1 to 9, or a run of four digits no more than ten characters
// after its start. npos when neither occurs.
size_t first_phone_candidate(std::string_view text) {
  size_t plus = npos;
  for (size_t at = find_byte(text, '+', 0); at != npos; at = find_byte(text, '+', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] >= '1' && text[at + 1] <= '9') {
      plus = at;
      break;
    }
  }
  const size_t limit = std::min(plus, text.size());
  size_t run = 0;
  for (size_t i = 0; i < limit; ++i) {
    run = is_ascii_digit(text[i]) ? run + 1 : 0;
    if (run == 4) {
      size_t start = i >= 13 ? i - 13 : 0;  // the run began at i - 3
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      return start;
    }
  }
  return plus;
}

uint64_t redact_phones(std::string& text) {
  size_t start = first_phone_candidate(text);
  if (start == npos) return 0;
  return rewrite_matches<1>(text, phone_re(), start, [&](Rewriter& w, auto&, size_t begin, size_t end) {
    if (begin > 0) {
      char before = text[begin - 1];
      if (is_ascii_alnum(before) || before == '_' || before == '-') return;
    }
    if (end < text.size() && text[end] == '-') return;
    w.replace(begin, end, kPhonePlaceholder);
  });
}

}  // namespace

Redaction redact_with_count(std::string_view input) {
  Redaction r{utf8::repair(input), 0};
  r.count += redact_private_keys(r.text);
  r.count += redact_bearer(r.text);
  r.count += redact_jwts(r.text);
  r.count += redact_vendor_keys(r.text);
  r.count += redact_assignments(r.text);
  r.count += redact_own_tokens(r.text);
  r.count += redact_emails(r.text);
  r.count += redact_phones(r.text);
  return r;
}

std::string redact(std::string_view text) { return redact_with_count(text).text; }

std::optional<nlohmann::json> jwt_object(std::string_view segment) {
  // Strict base64url without padding: no "=", no single leftover character,
  // no set bits past the last whole byte.
  std::string bytes(segment.size() * 3 / 4 + 1, '\0');
  size_t decoded = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), segment.data(),
                        segment.size(), nullptr, &decoded, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  bytes.resize(decoded);
  auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

bool is_placeholder(std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), placeholder_re());
}

size_t placeholder_prefix_length(std::string_view s) {
  re2::StringPiece match;
  if (!anchored_placeholder_re().Match(re2::StringPiece(s.data(), s.size()), 0, s.size(),
                                       RE2::ANCHOR_START, &match, 1)) {
    return 0;
  }
  return match.size();
}

std::optional<std::string> find_handoff_id(std::string_view text) {
  // RE2's \b is ASCII; a candidate also needs non-word neighbours in the
  // Unicode sense, else the search goes on from the next character.
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < text.size() && handoff_id_re().Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t begin = match.data() - text.data();
    size_t end = begin + match.size();
    size_t len = 0;
    bool word_before = begin > 0 && unicode_class::is_word_char(utf8::decode_before(text, begin, &len));
    bool word_after = end < text.size() && unicode_class::is_word_char(utf8::decode_at(text, end, &len));
    if (!word_before && !word_after) return std::string(view(match));
    pos = begin + 1;
  }
  return std::nullopt;
}

}  // namespace quorvel::redact
