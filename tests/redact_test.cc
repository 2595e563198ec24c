#include "redact/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "redact/redact_candidates.h"

namespace quorvel::redact {
namespace {

std::string b64url(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string jwt(std::string_view header, std::string_view payload) {
  return b64url(header) + "." + b64url(payload) + ".c2lnbmF0dXJlX2J5dGVz";
}

const std::string kJwt = jwt(R"({"alg":"HS256","typ":"JWT"})", R"({"sub":"1234"})");

struct Case {
  std::string input;
  std::string want;
  uint64_t count;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class RedactTable : public testing::TestWithParam<Case> {};

TEST_P(RedactTable, ReplacesAndCounts) {
  const Case& c = GetParam();
  // An empty `want` with a count of 0 means the text comes back unchanged.
  const std::string& want = c.want.empty() && c.count == 0 ? c.input : c.want;
  Redaction r = redact_with_count(c.input);
  EXPECT_EQ(r.text, want);
  EXPECT_EQ(r.count, c.count);
  EXPECT_EQ(redact(c.input), want);
}

INSTANTIATE_TEST_SUITE_P(
    NoCandidate, RedactTable,
    testing::Values(Case{"", "", 0}, Case{"Plain text, with 12 apples and 3 pears. 中文也没有。", "", 0}));

INSTANTIATE_TEST_SUITE_P(
    PrivateKeys, RedactTable,
    testing::Values(
        Case{"key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAAAA\n-----END RSA PRIVATE KEY-----\ndone",
             "key:\n[REDACTED:private_key]\ndone", 1},
        Case{"-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY----- and "
             "-----BEGIN OPENSSH PRIVATE KEY-----\ndef\n-----END OPENSSH PRIVATE KEY-----",
             "[REDACTED:private_key] and [REDACTED:private_key]", 2},
        // Unterminated: replaced through the end of the text.
        Case{"pasted -----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\nstill key", "pasted [REDACTED:private_key]", 1},
        // The END label need not repeat the BEGIN label.
        Case{"-----BEGIN ENCRYPTED PRIVATE KEY-----x-----END PRIVATE KEY-----y", "[REDACTED:private_key]y", 1},
        Case{"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", "", 0},
        Case{"-----BEGIN rsa PRIVATE KEY-----", "", 0}));

INSTANTIATE_TEST_SUITE_P(
    Bearer, RedactTable,
    testing::Values(Case{"Authorization: Bearer abc.DEF-123_~+/=", "[REDACTED:bearer]", 1},
                    Case{"curl -H 'authorization:basic dXNlcjpwYXNz'", "curl -H '[REDACTED:bearer]'", 1},
                    Case{"AUTHORIZATION :\tToken t0k3n rest", "[REDACTED:bearer] rest", 1},
                    Case{"send bearer abc,def", "send [REDACTED:bearer],def", 1},
                    // The value must follow on the same line.
                    Case{"the Bearer\nabc", "", 0},
                    Case{"Authorization: Bearer\n", "", 0},
                    Case{"xBearer abc", "", 0},
                    // Unicode word boundary: a CJK character is a word character, a dash is not.
                    Case{"中Bearer x", "", 0},
                    Case{"—Bearer x", "—[REDACTED:bearer]", 1}));

INSTANTIATE_TEST_SUITE_P(
    JsonWebTokens, RedactTable,
    testing::Values(
        Case{"see " + kJwt + ".", "see [REDACTED:token].", 1},
        Case{"(" + kJwt + ")", "([REDACTED:token])", 1},
        Case{"/tmp/" + kJwt, "", 0}, Case{"C:\\x\\" + kJwt, "", 0}, Case{"a." + kJwt, "", 0},
        Case{kJwt + ".json", "", 0}, Case{kJwt + "/x", "", 0},
        Case{"docs.example.com and com.example.app.Main", "", 0},
        // A header that names an algorithm but a payload that is no object.
        Case{jwt(R"({"alg":"none"})", "[1]"), "", 0},
        Case{jwt(R"({"foo":"bar"})", "{}"), "", 0},
        Case{jwt(R"({"kid":7})", "{}"), "[REDACTED:token]", 1},
        // Headers that open with white space encode differently.
        Case{jwt(" {\"typ\":\"JWT\"}", "{}") + "; " + jwt("\r\n{\"alg\":\"x\"}", "\t{}"),
             "[REDACTED:token]; [REDACTED:token]", 2},
        Case{b64url(R"({"alg":"dir","enc":"A256GCM"})") + "..aXY.Y2lwaGVy.dGFn", "[REDACTED:token]", 1},
        Case{b64url(R"({"alg":"dir"})") + "..aXY.Y2lwaGVy.dGFn", "", 0},
        Case{b64url(R"({"alg":1,"enc":"A256GCM"})") + "..aXY.Y2lwaGVy.dGFn", "", 0},
        // A decoded header or payload followed by NUL bytes is no JSON text.
        Case{jwt(std::string(R"({"alg":"HS256"})") + '\0' + '\0', R"({"sub":"1"})"), "", 0},
        Case{jwt(R"({"alg":"HS256"})", std::string(R"({"sub":"1"})") + '\0'), "", 0},
        Case{b64url(std::string(R"({"alg":"dir","enc":"A256GCM"})") + '\0') + "..aXY.Y2lwaGVy.dGFn", "", 0}));

INSTANTIATE_TEST_SUITE_P(
    VendorKeys, RedactTable,
    testing::Values(Case{"use sk-ant-api03-abcdEFGH1234 now", "use [REDACTED:token] now", 1},
                    Case{"ghp_abcdefgh1234", "[REDACTED:token]", 1},
                    Case{"\"github_pat_11ABCDEFG_xyz\"", "\"[REDACTED:token]\"", 1},
                    Case{"id=AKIAABCDEFGHIJKLMNOPQR", "id=[REDACTED:token]QR", 1},
                    Case{"ASIA0123456789ABCDEF", "[REDACTED:token]", 1},
                    Case{"xoxb-1234-5678-abcd", "[REDACTED:token]", 1},
                    Case{"é-sk-abcdefgh", "é-[REDACTED:token]", 1},
                    // After a letter or digit, or too short: not a key.
                    Case{"task-abcdefgh123", "", 0}, Case{"9ghp_abcdefgh1234", "", 0},
                    Case{"sk-short1", "", 0}, Case{"AKIA0123456789ABCDE", "", 0}));

INSTANTIATE_TEST_SUITE_P(
    Assignments, RedactTable,
    testing::Values(
        Case{"password=hunter2", "password=[REDACTED:assignment]", 1},
        Case{"API_KEY = 'abc def' # note", "API_KEY = [REDACTED:assignment] # note", 1},
        Case{R"({"password": "x\"y", "user": "bob"})", R"({"password": [REDACTED:assignment], "user": "bob"})", 1},
        Case{"my_token: abc, next", "my_token: [REDACTED:assignment], next", 1},
        Case{"secret=\"line1\nline2\" rest", "secret=[REDACTED:assignment] rest", 1},
        Case{"ApiKey = v; access-key: w", "ApiKey = [REDACTED:assignment]; access-key: [REDACTED:assignment]", 2},
        Case{"accesskey\t:v, API-KEY='w'", "accesskey\t:[REDACTED:assignment], API-KEY=[REDACTED:assignment]", 2},
        Case{"monkey=1 primary_key=2 key=3", "", 0},
        Case{"x.accessKey=abc`", "x.accessKey=[REDACTED:assignment]`", 1}, Case{"accessKey=`abc`", "", 0},
        // Unicode white space around the separator, and ending the value.
        Case{"password\u3000=\u3000abc\u3000def", "password\u3000=\u3000[REDACTED:assignment]\u3000def", 1},
        // Case-insensitive matching also equates the Kelvin sign with k.
        Case{"to\u212Aen=abc", "to\u212Aen=[REDACTED:assignment]", 1},
        // A value that is exactly a placeholder stays; one inside quotes does not.
        Case{"token=[REDACTED]", "", 0}, Case{"token=[REDACTED:email]", "", 0},
        Case{"token=\"[REDACTED]\"", "token=[REDACTED:assignment]", 1},
        // A vendor key counts once unquoted, twice quoted.
        Case{"api_key=sk-abcdefgh1234", "api_key=[REDACTED:token]", 1},
        Case{"api_key=\"sk-abcdefgh1234\"", "api_key=[REDACTED:assignment]", 2},
        // Preceded by a word character (Unicode) or not ending in a key word.
        Case{"étoken=x", "", 0}, Case{"中password=x", "", 0}, Case{"tokens=abc", "", 0}));

INSTANTIATE_TEST_SUITE_P(
    OwnTokens, RedactTable,
    testing::Values(Case{"kqd_abcdefghijklmnopqrst", "[REDACTED:token]", 1},
                    Case{"é kqc_ABCDEFGHIJ-_0123456789xyz.", "é [REDACTED:token].", 1},
                    Case{"kqd_abcdefghijklmnopqrs", "", 0}, Case{"xkqd_abcdefghijklmnopqrst", "", 0}));

INSTANTIATE_TEST_SUITE_P(
    Emails, RedactTable,
    testing::Values(Case{"mail bob.smith+x@mail.Example.org.", "mail [REDACTED:email].", 1},
                    Case{"a@b.co, c@d.io", "[REDACTED:email], [REDACTED:email]", 2},
                    Case{"user@localhost", "", 0}, Case{"a@b.c", "", 0}, Case{"x@y.co1", "", 0}));

INSTANTIATE_TEST_SUITE_P(
    Phones, RedactTable,
    testing::Values(Case{"call +1 (415) 555-2671 now", "call [REDACTED:phone] now", 1},
                    Case{"415-555-2671 or (415) 555 2671", "[REDACTED:phone] or [REDACTED:phone]", 2},
                    Case{"手机13812345678。", "手机[REDACTED:phone]。", 1},
                    Case{"+86 138 1234 5678", "[REDACTED:phone]", 1},
                    // Parts of identifiers, dates, versions and UUIDs.
                    Case{"a13812345678", "", 0}, Case{"_13812345678", "", 0}, Case{"v-13812345678", "", 0},
                    Case{"13812345678-1", "", 0}, Case{"13812345678abc", "", 0},
                    Case{"2024-01-15 and 123e4567-e89b-12d3-a456-426614174000", "", 0}));

INSTANTIATE_TEST_SUITE_P(
    Mixed, RedactTable,
    testing::Values(Case{"Bearer abc then password=x and bob@example.com", "[REDACTED:bearer] then "
                         "password=[REDACTED:assignment] and [REDACTED:email]", 3},
                    // A replacement can expose a candidate to a later rule.
                    Case{"-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----" + kJwt,
                         "[REDACTED:private_key][REDACTED:token]", 2},
                    Case{"AKIA012345678901234513812345678", "[REDACTED:token][REDACTED:phone]", 2},
                    // Invalid UTF-8 is repaired first.
                    Case{"\xff password=x", "\uFFFD password=[REDACTED:assignment]", 1}));

TEST(Redact, SecondPassOverOrdinaryTextAddsNothing) {
  const std::string text = "Authorization: Bearer abc\n" + kJwt + " sk-abcdefgh1234 password='x' kqd_" +
                           std::string(24, 'a') + " bob@example.com 415-555-2671 -----BEGIN PRIVATE KEY-----";
  Redaction first = redact_with_count(text);
  EXPECT_EQ(first.count, 8u) << first.text;
  Redaction second = redact_with_count(first.text);
  EXPECT_EQ(second.count, 0u);
  EXPECT_EQ(second.text, first.text);
}

TEST(JwtObject, DecodesStrictBase64UrlToObjects) {
  auto obj = jwt_object(b64url(" {\"a\":[1,2]} \n"));
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ((*obj)["a"][1], 2);
  EXPECT_TRUE(jwt_object("e30").has_value());  // {}

  for (std::string bad : {std::string("e30="),      // padding
                          std::string("e31"),       // unused bits set
                          std::string("e30AA"),     // one character over
                          b64url("[1,2]"),          // not an object
                          b64url("{} x"),           // trailing text
                          b64url("{\"a\":}"),       // invalid JSON
                          b64url("{\"a\":\"\xff\"}"),  // invalid UTF-8 in a string
                          b64url("\xEF\xBB\xBF{}"),      // byte order mark
                          b64url(std::string("{}\0", 3)),  // a NUL byte after the value
                          std::string("e3+9"), std::string("")}) {
    EXPECT_FALSE(jwt_object(bad).has_value()) << bad;
  }
}

TEST(Placeholder, RecognisesWholePlaceholdersOnly) {
  EXPECT_TRUE(is_placeholder("[REDACTED]"));
  EXPECT_TRUE(is_placeholder("[REDACTED:my-kind_2]"));
  EXPECT_FALSE(is_placeholder("[REDACTED:]"));
  EXPECT_FALSE(is_placeholder("[redacted]"));
  EXPECT_FALSE(is_placeholder("[REDACTED] "));
  EXPECT_EQ(placeholder_prefix_length("[REDACTED:token] x"), 16u);
  EXPECT_EQ(placeholder_prefix_length(" [REDACTED:token]"), 0u);
}

TEST(HandoffId, FindsTheFirstWholeWordId) {
  EXPECT_EQ(find_handoff_id("see hf_0123456789 and hf_abcdefabcd"), "hf_0123456789");
  EXPECT_EQ(find_handoff_id("(hf_abcdef0123)"), "hf_abcdef0123");
  EXPECT_EQ(find_handoff_id("中hf_0123456789 then —hf_abcdefabcd—"), "hf_abcdefabcd");
  for (const char* none : {"xhf_0123456789", "hf_0123456789a", "hf_0123456789_", "hf_ABCDEF0123",
                           "éhf_0123456789", "hf_012345678", ""}) {
    EXPECT_EQ(find_handoff_id(none), std::nullopt) << none;
  }
}

// ---------------------------------------------------------------------------
// Properties over random texts.

const std::vector<std::string> kFragments = {
    " ", "\n", "\t", "\u3000", "a", "Z", "7", "0", "-", "_", ".", "/", "@", "+", "(", ")", ":", "=", "\"",
    "'", "`", ",", "[", "]", "{", "}", "中", "é", "—", "\xff", "\xe2\x82", "Bearer ", "Authorization: ",
    "sk-", "ghp_", "AKIA", "xoxb-", "kqd_", "token", "password", "api_key", "-----BEGIN RSA PRIVATE KEY-----",
    "-----END PRIVATE KEY-----", "eyJhbGciOiJIUzI1NiJ9", "e30", "bob", "example.com", "138", "1234",
    "555-", "+1 ", "hf_0123456789", "abcdefgh", "ABCDEFGHIJKLMNOP"};

std::string random_text(std::mt19937& rng, size_t pieces, bool with_separators) {
  std::uniform_int_distribution<size_t> pick(0, kFragments.size() - 1);
  std::string s;
  while (pieces > 0) {
    const std::string& f = kFragments[pick(rng)];
    if (!with_separators && f.find_first_of(":=") != std::string::npos) continue;
    s += f;
    --pieces;
  }
  return s;
}

size_t count_occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(RedactProperty, ValidOutputAndCountMatchesPlaceholdersAdded) {
  std::mt19937 rng(20240601);
  for (int i = 0; i < 4000; ++i) {
    bool with_separators = i % 2;
    std::string text = random_text(rng, 1 + rng() % 60, with_separators);
    Redaction r = redact_with_count(text);
    ASSERT_TRUE(base::utf8::is_valid(r.text)) << text;
    // Skipping rules that cannot match never changes the result.
    Redaction every = redact_every_rule(text);
    ASSERT_EQ(r.text, every.text) << text;
    ASSERT_EQ(r.count, every.count) << text;
    // The fragments hold no placeholder, so every one in the output was
    // added. Only a secret assignment (which needs ":" or "=") can take in
    // a placeholder of an earlier rule as part of its value.
    size_t placeholders = count_occurrences(r.text, "[REDACTED:");
    if (with_separators) {
      ASSERT_GE(r.count, placeholders) << text << "\n" << r.text;
    } else {
      ASSERT_EQ(r.count, placeholders) << text << "\n" << r.text;
    }
  }
}

}  // namespace
}  // namespace quorvel::redact
