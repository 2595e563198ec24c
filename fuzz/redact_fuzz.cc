// Redaction of arbitrary bytes: the result is valid UTF-8, skipping rules
// that cannot match never changes it, and labels and clips keep their
// bounds. Half the inputs are read as sequences of secret-shaped fragments
// so the rules meet each other often.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fragment_input.h"
#include "redact/redact.h"
#include "redact/redact_candidates.h"

namespace {

using namespace quorvel;
using namespace quorvel::base;
using fuzz::check;

constexpr std::string_view kFragments[] = {
    "-----BEGIN RSA PRIVATE KEY-----", "-----END PRIVATE KEY-----", "Authorization: ", "Bearer ", "Basic ",
    "eyJhbGciOiJIUzI1NiJ9", "eyJzdWIiOiIxIn0", "e30", "IHsidHlwIjoiSldUIn0", ".", "sk-", "ghp_", "github_pat_",
    "AKIA", "ASIA", "xoxb-", "abcdefgh", "ABCDEFGHIJKLMNOP", "api_key", "access-key", "secret", "token", "password",
    "=", ": ", "\"", "'", "\\", "[REDACTED]", "[REDACTED:token]", "kqd_", "kqc_", "@", "example.com", "+1 ",
    "(415) ", "555-", "2671", "13812345678", "-", "_", "/", " ", "\n", "\t", "\u3000", "中", "é", "—", "\u212A",
    "\u017F", "hf_0123456789", ",", ";", "}", "]", "`"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzz::fragment_input(data, size, kFragments);
  redact::Redaction r = redact::redact_with_count(input);
  check(utf8::is_valid(r.text));
  redact::Redaction every = redact::redact_every_rule(input);
  check(r.text == every.text && r.count == every.count);

  const size_t width = size > 1 ? data[size - 1] % 64 : 0;
  std::string label = redact::single_line_label(input, width);
  check(utf8::count_chars(label) <= width);
  check(label.find('\n') == std::string::npos);

  const bool from_tail = size > 2 && data[size - 2] % 2;
  std::string clipped = redact::clip_chars(r.text, width, from_tail);
  check(utf8::count_chars(clipped) <= width);
  std::string_view whole(r.text);
  check(from_tail ? whole.ends_with(clipped) : whole.starts_with(clipped));

  const std::string repaired = utf8::repair(input);
  if (auto id = redact::find_handoff_id(repaired)) check(id->size() == 13 && repaired.find(*id) != std::string::npos);
  redact::jwt_object(std::string_view(input).substr(0, input.find('.')));
  return 0;
}
