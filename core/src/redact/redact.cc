#include "redact/redact.h"

#include <re2/re2.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/pattern.h"
#include "base/unicode_class.h"
#include "base/utf8.h"
#include "redact/redact_candidates.h"

namespace quorvel::redact {
namespace {

constexpr size_t npos = std::string_view::npos;

// ---------------------------------------------------------------------------
// Patterns. RE2's \b, \w and \s are ASCII-only; where a rule needs the
// Unicode forms, the class is spelled out from unicode_class. A Unicode \b in
// front of a word character is written as a consumed lead: the start of the
// text or one non-word character, which the replacement puts back. Matches
// are found without submatches (the DFA alone, linear and fast); the parts
// of a match that a rule needs are read off the matched text.

std::string word_lead(std::string_view also_excluded = {}) {
  return "(?:^|[^" + std::string(base::unicode_class::kWordChars) + std::string(also_excluded) +
         "])";
}

std::string white_space() { return "[" + std::string(base::unicode_class::kWhiteSpaceChars) + "]"; }

constexpr std::string_view kPlaceholderPattern = R"(\[REDACTED(?::[A-Za-z0-9_-]+)?\])";

const RE2& placeholder_re() {
  static const RE2& re =
      base::pattern::compile_or_die(kPlaceholderPattern, "valid placeholder regex");
  return re;
}

const RE2& anchored_placeholder_re() {
  static const RE2& re =
      base::pattern::compile_or_die("^" + std::string(kPlaceholderPattern), "anchored placeholder");
  return re;
}

// Rule 1: an RFC 7468 private-key block, up to the nearest END boundary or
// the end of the text.
const RE2& private_key_re() {
  static const RE2& re = base::pattern::compile_or_die(
      R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----(?s:.*?)(?:-----END (?:[A-Z0-9]+ )*PRIVATE KEY-----|\z))",
      "valid pem regex");
  return re;
}

// Rule 2: an authorization header value or a bare bearer token, after a lead
// that stands for the word boundary.
const RE2& bearer_re() {
  static const RE2& re = base::pattern::compile_or_die(
      "(?i)" + word_lead() +
          R"((?:Authorization[ \t]*:[ \t]*(?:Basic|Bearer|Token)|Bearer)[ \t]+[A-Za-z0-9._~+/=-]+)",
      "valid bearer regex");
  return re;
}

// Rule 3: compact JSON Web Tokens, encrypted (five segments) or signed (three).
const RE2& jwt_re() {
  static const RE2& re = base::pattern::compile_or_die(
      R"([A-Za-z0-9_-]{4,}\.(?:[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+|[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]{4,}))",
      "valid jwt regex");
  return re;
}

// Rule 4: vendor API keys (OpenAI/Anthropic, GitHub classic and fine-grained,
// AWS access key ids, Slack), after a lead.
const RE2& vendor_key_re() {
  static const RE2& re = base::pattern::compile_or_die(
      R"((?:^|[^A-Za-z0-9])(?:sk-[A-Za-z0-9_-]{8,}|ghp_[A-Za-z0-9_]{8,}|github_pat_[A-Za-z0-9_]{8,}|(?:AKIA|ASIA)[A-Z0-9]{16}|xox[a-z]-[A-Za-z0-9-]{8,}))",
      "valid prefix regex");
  return re;
}

// Rule 5: a secret assignment: a lead, a key and separator, a value.
const RE2& assignment_re() {
  static const RE2& re = []() -> const RE2& {
    const std::string ws = white_space();
    return base::pattern::compile_or_die(
        "(?i)" + word_lead("-") +
            R"(["']?[A-Za-z0-9_-]*(?:api_key|api-key|apikey|access_key|access-key|accesskey|secret|token|password)["']?)" +
            ws + "*[:=]" + ws + "*" + R"((?:"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|)" + std::string(kPlaceholderPattern) +
            "|[^" + std::string(base::unicode_class::kWhiteSpaceChars) + ",;}\\]`]+)",
        "valid assign regex");
  }();
  return re;
}

// Rule 6: the system's own tokens.
const RE2& own_token_re() {
  static const RE2& re =
      base::pattern::compile_or_die(R"(\bkq[dc]_[A-Za-z0-9_-]{20,})", "valid own token regex");
  return re;
}

// Rule 7: e-mail addresses (ASCII word boundaries).
const RE2& email_re() {
  static const RE2& re = base::pattern::compile_or_die(
      R"((?i)\b[a-z0-9_%+-]+(?:\.[a-z0-9_%+-]+)*@[a-z0-9-]+(?:\.[a-z0-9-]+)*\.[a-z]{2,}\b)",
      "valid email regex");
  return re;
}

// Rule 8: international, North American and Chinese mobile phone numbers.
const RE2& phone_re() {
  static const RE2& re = base::pattern::compile_or_die(
      R"((?:\+[1-9](?:[ ()-]*[0-9]){7,14}|(?:\([0-9]{3}\) ?|\b[0-9]{3}[ -])[0-9]{3}[ -][0-9]{4}|\b1[3-9][0-9]{9})\b)",
      "valid phone regex");
  return re;
}

const RE2& handoff_id_re() {
  static const RE2& re = base::pattern::compile_or_die(HANDOFF_ID_RE, "valid handoff id regex");
  return re;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---------------------------------------------------------------------------
// One rule's pass: matches from left to right without overlap, each either
// replaced or kept; the search resumes at the end of every match. The new
// text is written to `out` only once something is replaced.

class Rewriter {
 public:
  Rewriter(std::string_view text, std::string& out) : text_(text), out_(out) {}

  // Replaces text_[begin, end) with `with`.
  void replace(size_t begin, size_t end, std::string_view with) {
    if (count_ == 0) {
      out_.clear();
      // Placeholders are often longer than what they replace.
      out_.reserve(text_.size() + text_.size() / 2 + 64);
    }
    out_.append(text_.substr(copied_, begin - copied_));
    out_.append(with);
    copied_ = end;
    ++count_;
  }

  // Completes the new text and returns the number of replacements.
  uint64_t finish() {
    if (count_ > 0) out_.append(text_.substr(copied_));
    return count_;
  }

 private:
  std::string_view text_;
  std::string& out_;
  size_t copied_ = 0;
  uint64_t count_ = 0;
};

// Calls `on_match(rewriter, begin, end)` for every match of `re` in `text`.
// The whole text is the search context, so "^" and "\b" at the resume point
// see the character before it.
template <typename OnMatch>
uint64_t rewrite_matches(std::string_view text, std::string& out, const RE2& re, OnMatch on_match) {
  Rewriter rewriter(text, out);
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t begin = match.data() - text.data();
    size_t end = begin + match.size();
    on_match(rewriter, begin, end);
    if (end > begin) {
      pos = end;
    } else {  // no rule matches the empty text; step on defensively
      size_t len = 1;
      if (begin < text.size()) base::utf8::decode_at(text, begin, &len);
      pos = begin + len;
    }
  }
  return rewriter.finish();
}

// Length of the lead of a match at `begin` whose secret starts with an ASCII
// letter: none when the match starts with that letter (at the start of the
// text), else the one character in front.
size_t lead_length(std::string_view text, size_t begin) {
  char c = text[begin];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 0;
  size_t len = 0;
  base::utf8::decode_at(text, begin, &len);
  return len;
}

// ---------------------------------------------------------------------------
// The rules.

uint64_t redact_private_keys(std::string_view text, std::string& out) {
  return rewrite_matches(text, out, private_key_re(), [](Rewriter& w, size_t begin, size_t end) {
    w.replace(begin, end, kPrivateKeyPlaceholder);
  });
}

uint64_t redact_bearer(std::string_view text, std::string& out) {
  return rewrite_matches(text, out, bearer_re(), [&](Rewriter& w, size_t begin, size_t end) {
    w.replace(begin + lead_length(text, begin), end, kBearerPlaceholder);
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

bool has_string_member(const nlohmann::ordered_json& object, const char* name) {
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

uint64_t redact_jwts(std::string_view text, std::string& out) {
  return rewrite_matches(text, out, jwt_re(), [&](Rewriter& w, size_t begin, size_t end) {
    if (jwt_stands_alone(text, begin, end) && is_jwt(text.substr(begin, end - begin))) {
      w.replace(begin, end, kTokenPlaceholder);
    }
  });
}

uint64_t redact_vendor_keys(std::string_view text, std::string& out) {
  return rewrite_matches(text, out, vendor_key_re(), [&](Rewriter& w, size_t begin, size_t end) {
    w.replace(begin + lead_length(text, begin), end, kTokenPlaceholder);
  });
}

// Start of the value of the assignment matched at [begin, end): after the
// first ":" or "=" and the white space that follows. Neither the key nor a
// lead other than ":" or "=" itself holds one, and no value begins with
// white space.
size_t assignment_value_start(std::string_view text, size_t begin, size_t end) {
  size_t key = (text[begin] == ':' || text[begin] == '=') ? begin + 1 : begin;
  size_t at = text.substr(0, end).find_first_of(":=", key) + 1;
  size_t len = 0;
  while (at < end && base::utf8::is_white_space(base::utf8::decode_at(text, at, &len))) at += len;
  return at;
}

uint64_t redact_assignments(std::string_view text, std::string& out) {
  return rewrite_matches(text, out, assignment_re(), [&](Rewriter& w, size_t begin, size_t end) {
    size_t value = assignment_value_start(text, begin, end);
    if (text[value] == '[' && is_placeholder(text.substr(value, end - value))) return;
    w.replace(value, end, kAssignmentPlaceholder);
  });
}

uint64_t redact_own_tokens(std::string_view text, std::string& out) {
  return rewrite_matches(text, out, own_token_re(), [](Rewriter& w, size_t begin, size_t end) {
    w.replace(begin, end, kTokenPlaceholder);
  });
}

uint64_t redact_emails(std::string_view text, std::string& out) {
  return rewrite_matches(text, out, email_re(), [](Rewriter& w, size_t begin, size_t end) {
    w.replace(begin, end, kEmailPlaceholder);
  });
}

uint64_t redact_phones(std::string_view text, std::string& out) {
  return rewrite_matches(text, out, phone_re(), [&](Rewriter& w, size_t begin, size_t end) {
    if (begin > 0) {
      char before = text[begin - 1];
      if (is_ascii_alnum(before) || before == '_' || before == '-') return;
    }
    if (end < text.size() && text[end] == '-') return;
    w.replace(begin, end, kPhonePlaceholder);
  });
}

// The rules in the order they run.
struct Rule {
  CandidateRule id;
  // Writes the new text to `out` when it replaces something; returns the
  // number of replacements.
  uint64_t (*apply)(std::string_view text, std::string& out);
};

constexpr std::array<Rule, 8> kRules = {{
    {kPrivateKeyRule, redact_private_keys},
    {kBearerRule, redact_bearer},
    {kJwtRule, redact_jwts},
    {kVendorKeyRule, redact_vendor_keys},
    {kAssignmentRule, redact_assignments},
    {kOwnTokenRule, redact_own_tokens},
    {kEmailRule, redact_emails},
    {kPhoneRule, redact_phones},
}};

// Runs the rules over `input`; with `skip`, a rule runs only where it could
// match. Each rule that replaces something writes the new text into the
// buffer the current text is not in, so the two buffers take turns.
Redaction run_rules(std::string_view input, bool skip) {
  std::array<std::string, 2> buffers;
  int current = -1;  // the buffer holding the text, or -1 for `input`
  if (!base::utf8::is_valid(input)) {
    buffers[0] = base::utf8::repair(input);
    current = 0;
  }
  std::string_view text = current < 0 ? input : std::string_view(buffers[0]);

  uint64_t count = 0;
  CandidateSet candidates = skip ? find_candidates(text) : kEveryRule;
  CandidateSet later = kEveryRule;  // the rules after the current one
  for (const Rule& rule : kRules) {
    later &= ~rule.id;
    if (!(candidates & rule.id)) continue;
    int next = current == 0 ? 1 : 0;
    uint64_t n = rule.apply(text, buffers[next]);
    if (n == 0) continue;
    count += n;
    current = next;
    text = buffers[current];
    // The placeholders may have made new candidates of later rules that
    // were ruled out.
    if (CandidateSet unknown = later & ~candidates & kContextSensitiveRules) {
      candidates |= find_candidates(text, unknown);
    }
  }
  return {current < 0 ? std::string(input) : std::move(buffers[current]), count};
}

}  // namespace

Redaction redact_with_count(std::string_view input) { return run_rules(input, /*skip=*/true); }

Redaction redact_every_rule(std::string_view input) { return run_rules(input, /*skip=*/false); }

std::string redact(std::string_view text) { return redact_with_count(text).text; }

std::optional<nlohmann::ordered_json> jwt_object(std::string_view segment) {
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
  // One JSON value and nothing else: no byte order mark, no NUL byte.
  auto value = base::json::parse_strict(bytes, {.duplicates = base::json::DuplicateKeys::kKeepLast,
                                                .max_depth = std::numeric_limits<size_t>::max()});
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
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

std::optional<std::string> find_handoff_id(std::string_view input) {
  std::string repaired;
  std::string_view text = input;
  if (!base::utf8::is_valid(input)) text = repaired = base::utf8::repair(input);
  // RE2's \b is ASCII; a candidate also needs non-word neighbours in the
  // Unicode sense, else the search goes on from the next character.
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < text.size() && handoff_id_re().Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t begin = match.data() - text.data();
    size_t end = begin + match.size();
    size_t len = 0;
    bool word_before = begin > 0 && base::unicode_class::is_word_char(base::utf8::decode_before(text, begin, &len));
    bool word_after = end < text.size() && base::unicode_class::is_word_char(base::utf8::decode_at(text, end, &len));
    if (!word_before && !word_after) return std::string(match.data(), match.size());
    pos = begin + 1;
  }
  return std::nullopt;
}

}  // namespace quorvel::redact
