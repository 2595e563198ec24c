// Cleaning of one message text: fenced code blocks are swapped out for
// placeholders, the noise around them is removed, then the blocks come back
// byte for byte.
#include <re2/re2.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/pattern.h"
#include "base/utf8.h"
#include "redact/redact.h"

namespace quorvel::redact {
namespace {

constexpr size_t npos = std::string_view::npos;

constexpr std::string_view kCodeBlockPrefix = "QUORVEL_CODE_BLOCK_";
constexpr std::string_view kCodeBlockEnd = "END";
constexpr std::string_view kRequestMarker = "## My request:";

// Tags whose blocks are removed, in the order they are removed.
constexpr std::array<std::string_view, 11> kNoiseTags = {
    "external_codex_apps_open_page", "environment_context", "in-app-browser-context",
    "system-reminder",               "ide_opened_file",     "ide_selection",
    "local-command-stdout",          "local-command-stderr", "command-message",
    "command-name",                  "command-args"};

// An injected instructions file or permissions block.
const RE2& noise_header_re() {
  static const RE2& re = base::pattern::compile_or_die(
      R"((?m)^# AGENTS\.md instructions|<permissions instructions>)", "valid noise header regex");
  return re;
}

// The code-block placeholder prefix, extended with underscores until it
// cannot occur in `text`.
std::string code_block_prefix(std::string_view text) {
  std::optional<size_t> longest_run;
  for (size_t at = text.find(kCodeBlockPrefix); at != npos;
       at = text.find(kCodeBlockPrefix, at + kCodeBlockPrefix.size())) {
    size_t run = 0;
    for (size_t i = at + kCodeBlockPrefix.size(); i < text.size() && text[i] == '_'; ++i) ++run;
    longest_run = std::max(longest_run.value_or(0), run);
  }
  std::string prefix(kCodeBlockPrefix);
  if (longest_run) prefix.append(*longest_run + 1, '_');
  return prefix;
}

struct Fence {
  char mark;      // '`' or '~'
  size_t length;  // three or more
};

size_t indentation(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

size_t run_of(std::string_view s, size_t from, char c) {
  size_t i = from;
  while (i < s.size() && s[i] == c) ++i;
  return i - from;
}

std::optional<Fence> opening_fence(std::string_view line) {
  size_t i = indentation(line);
  std::string_view body = line.substr(i);
  if (!body.starts_with("```") && !body.starts_with("~~~")) return std::nullopt;
  return Fence{body[0], run_of(line, i, body[0])};
}

// A closing line: the fence character at least as often as the opening,
// then nothing but white space.
bool closes(std::string_view line, const Fence& fence) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t i = indentation(line);
  size_t run = run_of(line, i, fence.mark);
  return run >= fence.length && base::utf8::trim(line.substr(i + run)).empty();
}

struct Protected {
  std::string text;                     // code blocks replaced by placeholders
  std::vector<std::string_view> blocks;  // the blocks, viewing the original text
};

// Replaces every fenced code block (opening line through closing line, or
// through the end of the text when it never closes) by prefix, index, "END".
Protected protect_code_blocks(std::string_view text, std::string_view prefix) {
  Protected p;
  p.text.reserve(text.size());
  std::optional<Fence> open;
  size_t block_start = 0;
  auto close_block = [&](size_t end) {
    p.blocks.push_back(text.substr(block_start, end - block_start));
    p.text.append(prefix);
    p.text.append(std::to_string(p.blocks.size() - 1));
    p.text.append(kCodeBlockEnd);
    open.reset();
  };
  for (size_t pos = 0; pos < text.size();) {
    size_t newline = text.find('\n', pos);
    size_t end = newline == npos ? text.size() : newline + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (!open) {
      open = opening_fence(line);
      if (open) {
        block_start = pos;
      } else {
        p.text.append(line);
      }
    } else if (closes(line, *open)) {
      close_block(end);
    }
    pos = end;
  }
  if (open) close_block(text.size());
  return p;
}

bool opens_tag_at(std::string_view text, size_t pos) {
  if (text[pos] == '>') return true;
  size_t len = 0;
  return base::utf8::is_white_space(base::utf8::decode_at(text, pos, &len));
}

// Removes the blocks of one noise tag: while the first opening text of the
// tag is followed by white space or ">" and has a closing text after it, the
// span from one through the other goes. The text is compacted in place with
// a gap between the kept part and the part still to scan; before each
// search the last few kept bytes move back across the gap, so an opening
// text spliced together by a removal is found, and the pass stays linear.
void strip_tag(std::string& text, std::string_view tag) {
  std::string open("<"), close("</");
  open.append(tag);
  close.append(tag).push_back('>');
  const size_t size = text.size();
  size_t kept = 0;  // text[0, kept) is final
  size_t next = 0;  // text[next, size) is still to scan
  for (;;) {
    size_t back = std::min(kept, open.size() - 1);
    if (next != kept) std::memmove(&text[next - back], &text[kept - back], back);
    kept -= back;
    next -= back;
    std::string_view rest(text.data() + next, size - next);
    size_t at = rest.find(open);
    if (at == npos) break;
    size_t after = at + open.size();
    if (after == rest.size() || !opens_tag_at(rest, after)) break;
    size_t close_at = rest.find(close, at);
    if (close_at == npos) break;
    std::memmove(&text[kept], &text[next], at);
    kept += at;
    next += close_at + close.size();
  }
  std::memmove(&text[kept], &text[next], size - next);
  text.resize(kept + size - next);
}

// The block index that `digits` spells, when it is one.
std::optional<size_t> block_index(std::string_view digits, size_t block_count) {
  size_t value = 0;
  for (char d : digits) {
    value = value * 10 + static_cast<size_t>(d - '0');
    if (value >= block_count) return std::nullopt;
  }
  return value;
}

// Puts the code blocks back where their placeholders stand.
std::string restore_code_blocks(std::string_view text, std::string_view prefix,
                                const std::vector<std::string_view>& blocks) {
  // Sized once: texts can be large, and growing by doubling would leave up to
  // half of each one unused for as long as it is held.
  size_t restored = text.size();
  for (std::string_view block : blocks) restored += block.size();
  std::string out;
  out.reserve(restored);
  size_t copied = 0;
  for (size_t at = text.find(prefix); at != npos;) {
    size_t digits = at + prefix.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    auto index = block_index(text.substr(digits, end - digits), blocks.size());
    if (end > digits && index && text.substr(end).starts_with(kCodeBlockEnd)) {
      out.append(text.substr(copied, at - copied));
      out.append(blocks[*index]);
      copied = end + kCodeBlockEnd.size();
      at = text.find(prefix, copied);
    } else {
      at = text.find(prefix, digits);
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string clean_text(std::string_view input) {
  // Callers pass valid UTF-8; anything else is repaired so that no character
  // test reads past the end.
  std::string repaired;
  std::string_view text = input;
  if (!base::utf8::is_valid(input)) text = repaired = base::utf8::repair(input);

  const std::string prefix = code_block_prefix(text);
  Protected p = protect_code_blocks(text, prefix);
  std::string& work = p.text;

  size_t marker = work.rfind(kRequestMarker);
  if (marker == npos && RE2::PartialMatch(work, noise_header_re())) return {};
  if (marker != npos) work.erase(0, marker + kRequestMarker.size());

  for (std::string_view tag : kNoiseTags) strip_tag(work, tag);

  return restore_code_blocks(base::utf8::trim(work), prefix, p.blocks);
}

}  // namespace quorvel::redact
