// Clipping by characters that never cuts through a redaction placeholder.
#include <string>

#include "base/utf8.h"
#include "redact/redact.h"

namespace quorvel::redact {
namespace {

// The characters of a placeholder other than its brackets.
bool is_placeholder_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '-';
}

// Moves a head cut back before a placeholder that straddles it.
size_t head_cut(std::string_view text, size_t cut) {
  size_t open = cut;
  while (open > 0 && is_placeholder_char(text[open - 1])) --open;
  if (open == 0 || text[open - 1] != '[') return cut;
  --open;
  return placeholder_prefix_length(text.substr(open)) > 0 ? open : cut;
}

// Moves a tail cut forward past a placeholder that straddles it.
size_t tail_cut(std::string_view text, size_t cut) {
  size_t close = cut;
  while (close < text.size() && is_placeholder_char(text[close])) ++close;
  if (close == text.size() || text[close] != ']') return cut;
  size_t open = cut;
  while (open > 0 && is_placeholder_char(text[open - 1])) --open;
  if (open == 0 || text[open - 1] != '[') return cut;
  --open;
  return is_placeholder(text.substr(open, close + 1 - open)) ? close + 1 : cut;
}

}  // namespace

std::string clip_chars(std::string_view text, size_t max_chars, bool from_tail) {
  if (max_chars == 0) return {};
  size_t total = base::utf8::count_chars(text);
  if (total <= max_chars) return std::string(text);
  if (from_tail) {
    size_t cut = base::utf8::byte_offset_of_char(text, total - max_chars);
    return std::string(text.substr(tail_cut(text, cut)));
  }
  size_t cut = base::utf8::byte_offset_of_char(text, max_chars);
  return std::string(text.substr(0, head_cut(text, cut)));
}

std::string single_line_label(std::string_view text, size_t max_chars) {
  std::string redacted = redact(text);
  std::string line;
  line.reserve(redacted.size());
  for (std::string_view piece : base::utf8::split_white_space(redacted)) {
    if (!line.empty()) line.push_back(' ');
    line.append(piece);
  }
  return clip_chars(line, max_chars);
}

}  // namespace quorvel::redact
