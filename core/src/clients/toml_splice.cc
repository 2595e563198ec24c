/*
 * Rewrites the text of config.toml so that the entry `kEntryName` under `kServersKey` is set to
 * one fixed launch configuration or removed, by splicing bytes rather than re-serializing, so the
 * rest of the file keeps its layout and comments. toml++ parses the text first, and `classify`
 * picks the path: a standard table, an absent table or an inline table. The `Scanner` then finds
 * the byte ranges of statements, and `cut` and the insert helpers build the new text. `verify`
 * parses the result again. It accepts it only if the entry equals `expected_entry` and every other
 * part equals the original. Layouts the scanner cannot read and results that fail verification
 * come back as io errors, not as invalid_toml.
 */
#include "clients/toml_splice.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace quorvel::clients::toml_splice {
namespace {

using config_edit::EditError;
using config_edit::EditErrorCode;
using config_edit::EditResult;
using Path = std::vector<std::string>;

// Nesting bound for `value()`: an array or inline table deeper than 512 levels makes the scan fail
// with kNotUnderstood instead of recursing further.
constexpr int kMaxDepth = 512;
// Both messages go to callers as io errors, because the text parsed but the splice could not be
// made or confirmed.
constexpr const char* kNotUnderstood = "config.toml layout not understood";
constexpr const char* kNotVerified = "config.toml edit did not verify";

// What the entry starts: the context server, and the store it is told to
// read when it would not find it by itself.
struct Launch {
  // Views only, so the strings passed to `set_entry` must outlive the Launch.
  std::string_view command;
  // When present, `args` gains "--db" and this value, in both the table and the inline form.
  std::optional<std::string_view> db;
};

// The entry's `args` array as TOML text.
std::string args_array(std::optional<std::string_view> db) {
  // Example: db "/tmp/a.db" gives ["--client", "codex", "--db", "/tmp/a.db"]. The value goes
  // through `basic_string`, so quotes and control characters stay valid TOML.
  std::string out = R"(["--client", "codex")";
  if (db) out += ", \"--db\", " + basic_string(*db);
  return out + "]";
}

// `set_entry` and `remove_entry` use the default message, while `has_entry` and
// `entry_command_line` pass on the parser's description.
EditError invalid_toml(std::string message = "invalid_toml") {
  return {EditErrorCode::kInvalidToml, Error(std::move(message)), std::nullopt};
}
EditError io_error(const char* message) { return EditError::io(Error(message)); }

// Parsing ----------------------------------------------------------------

Result<toml::table> parse(std::string_view text) {
  // toml++ reports a parse failure here by throwing. The exception becomes a failed Result
  // carrying its description, so no caller sees it.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()));
  }
}

enum class ServersKind { kAbsent, kTable, kInlineTable, kOther };

// kOther means `mcp_servers` holds a value that is not a table, such as a string or array.
// `set_entry` refuses it instead of overwriting it.
ServersKind classify(const toml::table& doc) {
  const toml::node* servers = doc.get(kServersKey);
  if (!servers) return ServersKind::kAbsent;
  const toml::table* table = servers->as_table();
  if (!table) return ServersKind::kOther;
  return table->is_inline() ? ServersKind::kInlineTable : ServersKind::kTable;
}

// Layout scanner ------------------------------------------------------------
//
// Finds the statements of a document toml++ accepted: headers and key/value
// pairs with their byte ranges and decoded keys, skipping over strings,
// arrays and inline tables (whose top-level members it records).

struct Member {
  // Decoded parts, so `"x".y` and `x.y` give the same path.
  Path key;
  size_t begin = 0;  // first byte of the key
  size_t end = 0;    // after the value
};

// One header or key/value line of the text, with byte offsets into the scanned text. `members` is
// filled only for a pair whose value is an inline table, and holds only that table's top-level
// members.
struct Statement {
  enum class Kind { kTable, kArrayTable, kKeyValue };
  Kind kind = Kind::kKeyValue;
  size_t line_begin = 0;  // start of the line the statement begins on
  size_t end = 0;         // after its line ending (or the end of the text)
  Path key;               // header path, or the key of a pair
  Path table;             // a pair's table (the last header's path)
  bool inline_table = false;
  size_t value_begin = 0, value_end = 0;
  std::vector<Member> members;

  bool is_header() const { return kind != Kind::kKeyValue; }
  // Example: under `[mcp_servers]`, the pair `x.command = "a"` gives ["mcp_servers", "x",
  // "command"].
  Path full_key() const {
    Path p = table;
    p.insert(p.end(), key.begin(), key.end());
    return p;
  }
};

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Each pass skips a blank or comment-only line or records one statement, then requires
  // `end_of_line`, so two statements on one line fail. It checks structure loosely, because toml++
  // has already accepted the same text.
  Result<std::vector<Statement>> scan() {
    std::vector<Statement> out;
    Path table;
    // Skips a leading UTF-8 byte order mark, so offsets still index the original text.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    while (pos_ < s_.size()) {
      // Taken before the leading blanks, so removing a statement also removes its indentation.
      size_t line_begin = pos_;
      skip_ws();
      if (pos_ >= s_.size()) break;
      if (peek() == '#') skip_comment();
      if (pos_ >= s_.size()) break;
      if (skip_newline()) continue;
      Statement st;
      st.line_begin = line_begin;
      if (peek() == '[') {
        // `[[` is tested first because `[` alone would also match an array-table header.
        bool array = at("[[");
        pos_ += array ? 2 : 1;
        skip_ws();
        if (!key(st.key)) return error();
        skip_ws();
        if (!expect(array ? "]]" : "]")) return error();
        st.kind = array ? Statement::Kind::kArrayTable : Statement::Kind::kTable;
        // Every later pair belongs to this path until the next header of either kind.
        table = st.key;
      } else {
        if (!key(st.key)) return error();
        skip_ws();
        if (!expect("=")) return error();
        skip_ws();
        st.table = table;
        st.value_begin = pos_;
        // Only a top-level inline table records members. Nested tables get nullptr, so their
        // members are not listed.
        st.inline_table = pos_ < s_.size() && peek() == '{';
        if (!value(0, st.inline_table ? &st.members : nullptr)) return error();
        st.value_end = pos_;
      }
      if (!end_of_line()) return error();
      st.end = pos_;
      out.push_back(std::move(st));
    }
    return out;
  }

 private:
  static std::unexpected<Error> error() { return fail(kNotUnderstood); }
  char peek() const { return s_[pos_]; }
  bool at(std::string_view t) const { return s_.substr(pos_).starts_with(t); }
  bool expect(std::string_view t) {
    if (!at(t)) return false;
    pos_ += t.size();
    return true;
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  void skip_comment() {
    while (pos_ < s_.size() && s_[pos_] != '\n' && !at("\r\n")) ++pos_;
  }
  bool skip_newline() { return expect("\n") || expect("\r\n"); }
  // White space, line endings and comments, as between array elements.
  void skip_blank() {
    for (;;) {
      skip_ws();
      if (pos_ < s_.size() && peek() == '#') skip_comment();
      if (!skip_newline()) return;
    }
  }
  bool end_of_line() {
    skip_ws();
    if (pos_ < s_.size() && peek() == '#') skip_comment();
    // True at the end of the text, so the last line needs no line ending.
    return pos_ >= s_.size() || skip_newline();
  }

  // Accepts dotted keys with blanks around the dots. `save` restores the position, so blanks after
  // the last part are left to the caller. Example: `a . "b.c"` gives ["a", "b.c"].
  bool key(Path& out) {
    for (;;) {
      std::string part;
      if (!simple_key(part)) return false;
      out.push_back(std::move(part));
      size_t save = pos_;
      skip_ws();
      if (pos_ < s_.size() && peek() == '.') {
        ++pos_;
        skip_ws();
        continue;
      }
      pos_ = save;
      return true;
    }
  }
  bool simple_key(std::string& out) {
    if (pos_ >= s_.size()) return false;
    if (peek() == '"') return basic_string(&out);
    if (peek() == '\'') return literal_string(&out);
    size_t start = pos_;
    while (pos_ < s_.size() && is_bare_key_char(peek())) ++pos_;
    out.assign(s_.substr(start, pos_ - start));
    // An empty bare key fails here, while an empty quoted key succeeds through the string readers.
    return pos_ > start;
  }

  bool value(int depth, std::vector<Member>* members) {
    if (depth > kMaxDepth || pos_ >= s_.size()) return false;
    switch (peek()) {
      // Triple quotes are tested before single ones, because `"""` also starts with `"`.
      case '"': return at("\"\"\"") ? multi_line_string('"') : basic_string(nullptr);
      case '\'': return at("'''") ? multi_line_string('\'') : literal_string(nullptr);
      case '[': return array(depth + 1);
      case '{': return inline_table(depth + 1, members);
      default: return scalar();
    }
  }

  // Line endings and comments may appear between elements. After a comma the next pass may meet
  // `]` at once, so a trailing comma is accepted.
  bool array(int depth) {
    ++pos_;
    for (;;) {
      skip_blank();
      if (pos_ >= s_.size()) return false;
      if (expect("]")) return true;
      if (!value(depth, nullptr)) return false;
      skip_blank();
      if (expect(",")) continue;
      return expect("]");
    }
  }

  // `Member` offsets run from the key to the end of the value and leave out separators.
  // `remove_from_inline` uses the neighbouring members' offsets to take the commas too.
  bool inline_table(int depth, std::vector<Member>* members) {
    ++pos_;
    skip_blank();
    if (expect("}")) return true;
    for (;;) {
      Member m;
      m.begin = pos_;
      if (!key(m.key)) return false;
      skip_ws();
      if (!expect("=")) return false;
      skip_ws();
      if (!value(depth, nullptr)) return false;
      m.end = pos_;
      if (members) members->push_back(std::move(m));
      skip_blank();
      if (expect(",")) {
        skip_blank();
        if (expect("}")) return true;
        continue;
      }
      return expect("}");
    }
  }

  // Numbers, booleans, dates and times: up to the next delimiter. A date
  // may be followed by a blank and a time.
  bool scalar() {
    size_t start = pos_;
    auto token_end = [this] {
      while (pos_ < s_.size()) {
        char c = s_[pos_];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' ||
            c == '#') {
          break;
        }
        ++pos_;
      }
    };
    token_end();
    std::string_view token = s_.substr(start, pos_ - start);
    // A ten-character token with '-' at positions 4 and 7 that is followed by a space, two digits
    // and ':' is a date joined to its time. The token is then extended through the time.
    bool date = token.size() == 10 && token[4] == '-' && token[7] == '-' && is_digit(token[0]);
    if (date && pos_ + 3 < s_.size() && s_[pos_] == ' ' && is_digit(s_[pos_ + 1]) &&
        is_digit(s_[pos_ + 2]) && s_[pos_ + 3] == ':') {
      ++pos_;
      token_end();
    }
    // An empty token fails, for example a line `key = ` or a value position holding only `,`.
    return pos_ > start;
  }

  // No escapes are read. A line ending or the end of the text before the closing quote fails.
  bool literal_string(std::string* out) {
    ++pos_;
    size_t start = pos_;
    while (pos_ < s_.size() && peek() != '\'' && peek() != '\n') ++pos_;
    if (pos_ >= s_.size() || peek() != '\'') return false;
    if (out) out->assign(s_.substr(start, pos_ - start));
    ++pos_;
    return true;
  }

  // Decodes escapes into `out` when it is given, and a raw line ending fails. Besides the usual
  // escapes it accepts `\e` and `\x` with two hex digits.
  bool basic_string(std::string* out) {
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size() || peek() == '\n') return false;
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        if (out) *out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      char plain = 0;
      switch (e) {
        case 'b': plain = '\b'; break;
        case 't': plain = '\t'; break;
        case 'n': plain = '\n'; break;
        case 'f': plain = '\f'; break;
        case 'r': plain = '\r'; break;
        case 'e': plain = '\x1b'; break;
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case 'x': if (!hex_escape(2, out)) return false; continue;
        case 'u': if (!hex_escape(4, out)) return false; continue;
        case 'U': if (!hex_escape(8, out)) return false; continue;
        default: return false;
      }
      if (out) *out += plain;
    }
  }
  bool hex_escape(size_t digits, std::string* out) {
    if (pos_ + digits > s_.size()) return false;
    uint32_t cp = 0;
    for (size_t i = 0; i < digits; ++i) {
      char c = s_[pos_ + i];
      int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(d);
    }
    pos_ += digits;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (out) base::utf8::append(*out, static_cast<char32_t>(cp));
    return true;
  }

  // """...""" or '''...''': a run of three to five closing quotes ends it,
  // the quotes beyond three belonging to the content.
  bool multi_line_string(char quote) {
    pos_ += 3;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\\' && quote == '"') {
        // In the basic form a backslash skips the next byte, so an escaped quote never starts a
        // closing run.
        pos_ += 2;
        continue;
      }
      if (c == quote) {
        size_t run = 0;
        while (pos_ + run < s_.size() && s_[pos_ + run] == quote) ++run;
        pos_ += run;
        // Example: a run of 4 quotes ends the string with one quote as content, and a run of 6
        // fails. Runs of 1 or 2 are content, and scanning continues.
        if (run >= 3) return run <= 5;
        continue;
      }
      ++pos_;
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Splicing ------------------------------------------------------------------

struct Range {
  // Half-open byte range [begin, end) in the text being cut.
  size_t begin, end;
};

// An equal path also counts, so the entry's own header matches along with its sub-tables.
bool starts_with(const Path& p, const Path& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

const Path& entry_path() {
  static const Path path{std::string(kServersKey), std::string(kEntryName)};
  return path;
}

// Decided from the first line ending only. Text with no line ending gets "\n". Example: "a =
// 1\r\nb = 2\n" gives "\r\n".
std::string_view newline_of(std::string_view text) {
  size_t lf = text.find('\n');
  return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

// Where the section opened by header `i` ends: after its last statement.
size_t section_end(const std::vector<Statement>& st, size_t i) {
  // The range covers comment lines between the section's pairs, but comment lines after its last
  // pair stay in front of the next header.
  size_t end = st[i].end;
  for (size_t j = i + 1; j < st.size() && !st[j].is_header(); ++j) end = st[j].end;
  return end;
}

// The start of the blank line just before `line_begin`, if there is one.
size_t with_blank_line_before(std::string_view text, size_t line_begin) {
  if (line_begin == 0 || text[line_begin - 1] != '\n') return line_begin;
  size_t prev_end = line_begin - 1;
  size_t prev_begin = text.rfind('\n', prev_end == 0 ? 0 : prev_end - 1);
  prev_begin = (prev_begin == std::string_view::npos || prev_end == 0) ? 0 : prev_begin + 1;
  for (size_t k = prev_begin; k < prev_end; ++k) {
    if (text[k] != ' ' && text[k] != '\t' && text[k] != '\r') return line_begin;
  }
  return prev_begin;
}

// Ranges may overlap once sorted. `at = max(...)` keeps overlapped bytes from being copied and
// makes each byte removed at most once.
std::string cut(std::string_view text, std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::string out;
  size_t at = 0;
  for (const Range& r : ranges) {
    if (r.begin > at) out.append(text.substr(at, r.begin - at));
    at = std::max(at, r.end);
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

struct Removal {
  std::string text;
  std::optional<size_t> first_section;  // where a removed section stood
};

// Drops every header and pair of the entry's subtree from a document whose
// `mcp_servers` is a standard table.
Result<Removal> remove_sections(std::string_view text) {
  auto st = Scanner(text).scan();
  if (!st) return fail(st.error());
  std::vector<Range> ranges;
  std::optional<size_t> first;
  bool in_removed_section = false;
  for (size_t i = 0; i < st->size(); ++i) {
    const Statement& s = (*st)[i];
    if (s.is_header()) {
      in_removed_section = starts_with(s.key, entry_path());
      if (!in_removed_section) continue;
      Range r{with_blank_line_before(text, s.line_begin), section_end(*st, i)};
      if (!first) first = r.begin;
      ranges.push_back(r);
    } else if (!in_removed_section && starts_with(s.full_key(), entry_path())) {
      ranges.push_back({s.line_begin, s.end});
    }
  }
  Removal out{cut(text, ranges), std::nullopt};
  // `first` is an offset in the original text. Ranges that start before it are subtracted to give
  // its place in the cut text. Example: a 20-byte pair at 10 and a section at 50 give 30.
  if (first) {
    size_t removed_before = 0;
    for (const Range& r : ranges) {
      if (r.begin < *first) removed_before += r.end - r.begin;
    }
    out.first_section = *first - removed_before;
  }
  return out;
}

std::string insert_sections(std::string_view text, size_t at, const Launch& launch) {
  std::string_view nl = newline_of(text);
  std::string block;
  if (at > 0) {
    // A blank line separates the block from what precedes it, and a line ending is added first
    // when the preceding text lacks one. Example: "x = 1" becomes "x = 1\n\n[mcp_servers.…]".
    if (text[at - 1] != '\n') block += nl;
    block += nl;
  }
  block += entry_sections(launch.command, launch.db, nl);
  std::string out(text.substr(0, at));
  out += block;
  out.append(text.substr(at));
  return out;
}

Result<std::string> set_in_table(std::string_view text, const Launch& launch) {
  auto removed = remove_sections(text);
  if (!removed) return fail(removed.error());
  size_t at = removed->text.size();
  // A replaced entry goes back where its first section stood. Otherwise the cut text is scanned
  // again, because offsets moved, and the entry goes after the last section whose header begins
  // with `mcp_servers`. Failing that, it goes at the end of the text.
  if (removed->first_section) {
    at = *removed->first_section;
  } else {
    auto st = Scanner(removed->text).scan();
    if (!st) return fail(st.error());
    for (size_t i = 0; i < st->size(); ++i) {
      const Statement& s = (*st)[i];
      if (s.is_header() && s.key.front() == kServersKey) at = section_end(*st, i);
    }
  }
  return insert_sections(removed->text, at, launch);
}

// The root pair `mcp_servers = { ... }`.
Result<Statement> servers_inline(std::string_view text) {
  auto st = Scanner(text).scan();
  if (!st) return fail(st.error());
  for (Statement& s : *st) {
    if (!s.is_header() && s.table.empty() && s.key == Path{std::string(kServersKey)} && s.inline_table) {
      return std::move(s);
    }
  }
  return fail(kNotUnderstood);
}

// Drops the entry's members (a dotted entry may have several) from the
// inline `mcp_servers`, each run of them with the separator before the
// next kept member, or after the last kept one.
Result<std::string> remove_from_inline(std::string_view text) {
  auto st = servers_inline(text);
  if (!st) return fail(st.error());
  const auto& m = st->members;
  // Compares the first key part only, so dotted members such as `x.command = "a"` are removed with
  // the rest.
  auto removed = [&](size_t k) { return m[k].key.front() == kEntryName; };
  std::vector<Range> ranges;
  for (size_t i = 0; i < m.size();) {
    if (!removed(i)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j + 1 < m.size() && removed(j + 1)) ++j;
    // Example: in `{ a = 1, x = 2, b = 3 }` the cut is "x = 2, ", and in `{ a = 1, x = 2 }` it is
    // ", x = 2". When x is the only member, everything between the braces goes, leaving `{}`.
    if (j + 1 < m.size()) {
      ranges.push_back({m[i].begin, m[j + 1].begin});
    } else if (i > 0) {
      ranges.push_back({m[i - 1].end, m[j].end});
    } else {
      ranges.push_back({st->value_begin + 1, st->value_end - 1});
    }
    i = j + 1;
  }
  return cut(text, std::move(ranges));
}

// The same settings as `entry_sections` on one line, where `{{` and `}}` are fmt's escaped braces.
std::string entry_inline(const Launch& launch) {
  return fmt::format(
      "{} = {{ command = {}, args = {}, "
      "enabled_tools = [\"find_context\", \"get_context_pack\"], startup_timeout_sec = 10, "
      "tool_timeout_sec = 30, default_tools_approval_mode = \"writes\", "
      "tools = {{ get_context_pack = {{ output_token_limit = 40000 }} }} }}",
      kEntryName, basic_string(launch.command), args_array(launch.db));
}

Result<std::string> set_in_inline(std::string_view original, const Launch& launch) {
  auto text = remove_from_inline(original);
  if (!text) return text;
  // The text is scanned again, because the removal moved every offset after the old entry.
  auto st = servers_inline(*text);
  if (!st) return fail(st.error());
  std::string out = std::move(*text);
  if (st->members.empty()) {
    // Replaces everything between the braces, giving `{ x = {...} }` when the table had been
    // emptied.
    out.replace(st->value_begin + 1, st->value_end - 1 - (st->value_begin + 1),
                " " + entry_inline(launch) + " ");
  } else {
    // Appended right after the last member's value. Example: a trailing comma in `{ a = 1, }`
    // gives `{ a = 1, x = {...}, }`.
    out.insert(st->members.back().end, ", " + entry_inline(launch));
  }
  return out;
}

// Verification --------------------------------------------------------------

bool deep_equal(const toml::node& a, const toml::node& b);

bool tables_equal(const toml::table& a, const toml::table& b) {
  // Equal sizes plus every key of `a` being found in `b` makes the key sets equal, and key order
  // is ignored.
  if (a.size() != b.size()) return false;
  for (auto&& [k, v] : a) {
    const toml::node* other = b.get(k.str());
    if (!other || !deep_equal(v, *other)) return false;
  }
  return true;
}

// Types must match exactly, so integer 10 and float 10.0 differ. Inline and standard tables
// compare alike.
bool deep_equal(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: return tables_equal(*a.as_table(), *b.as_table());
    case toml::node_type::array: {
      const toml::array& x = *a.as_array();
      const toml::array& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!deep_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case toml::node_type::floating_point: {
      double x = a.as_floating_point()->get(), y = b.as_floating_point()->get();
      // NaN counts as equal to NaN, and `signbit` separates 0.0 from -0.0, which `==` alone would
      // treat as equal.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    case toml::node_type::none: return true;
  }
  return false;
}

// Verification compares the spliced entry to this table. `entry_sections` and `entry_inline` must
// write the same values, or every `set_entry` fails with kNotVerified.
toml::table expected_entry(const Launch& launch) {
  toml::array args{"--client", "codex"};
  if (launch.db) {
    args.push_back("--db");
    args.push_back(std::string(*launch.db));
  }
  return toml::table{
      {"command", std::string(launch.command)},
      {"args", std::move(args)},
      {"enabled_tools", toml::array{"find_context", "get_context_pack"}},
      {"startup_timeout_sec", 10},
      {"tool_timeout_sec", 30},
      {"default_tools_approval_mode", "writes"},
      {"tools", toml::table{{"get_context_pack", toml::table{{"output_token_limit", 40000}}}}},
  };
}

// The document without the entry; an `mcp_servers` left empty counts as
// absent (removing the last sub-table header removes its implicit parent).
toml::table without_entry(toml::table doc) {
  // Works on its own copy (taken by value), so the caller's parsed original is left unchanged.
  if (toml::table* servers = doc.get_as<toml::table>(kServersKey)) {
    servers->erase(kEntryName);
    if (servers->empty()) doc.erase(kServersKey);
  }
  return doc;
}

const toml::node* entry_of(const toml::table& doc) {
  const toml::table* servers = doc.get_as<toml::table>(kServersKey);
  return servers ? servers->get(kEntryName) : nullptr;
}

// Passes only when the result parses, holds the expected entry (or none when `launch` is empty),
// and equals the original everywhere else. A splice that altered any other key is therefore
// rejected.
bool verify(const toml::table& original, std::string_view result, const std::optional<Launch>& launch) {
  auto doc = parse(result);
  if (!doc) return false;
  const toml::node* entry = entry_of(*doc);
  if (launch) {
    if (!entry || !deep_equal(*entry, expected_entry(*launch))) return false;
  } else if (entry) {
    return false;
  }
  return tables_equal(without_entry(original), without_entry(std::move(*doc)));
}

}  // namespace

std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Writes the entry header with its pairs, a blank line, then the `tools.get_context_pack`
// sub-table. Every line ends with `nl`, so the block ends with a line ending.
std::string entry_sections(std::string_view command, std::optional<std::string_view> db, std::string_view nl) {
  std::string out;
  auto line = [&](std::string_view text) {
    out += text;
    out += nl;
  };
  line(fmt::format("[{}.{}]", kServersKey, kEntryName));
  line("command = " + basic_string(command));
  line("args = " + args_array(db));
  line("enabled_tools = [\"find_context\", \"get_context_pack\"]");
  line("startup_timeout_sec = 10");
  line("tool_timeout_sec = 30");
  line("default_tools_approval_mode = \"writes\"");
  line("");
  line(fmt::format("[{}.{}.tools.get_context_pack]", kServersKey, kEntryName));
  line("output_token_limit = 40000");
  return out;
}

// The original is parsed once and used both for `classify` and as the reference for `verify`.
// Splice failures, including kNotUnderstood, become io errors.
EditResult<std::string> set_entry(std::string_view text, std::string_view command,
                                  std::optional<std::string_view> db) {
  const Launch launch{command, db};
  auto doc = parse(text);
  if (!doc) return std::unexpected(invalid_toml());
  ServersKind kind = classify(*doc);
  if (kind == ServersKind::kOther) return std::unexpected(invalid_toml());
  auto out = kind == ServersKind::kInlineTable ? set_in_inline(text, launch) : set_in_table(text, launch);
  if (!out) return std::unexpected(EditError::io(out.error()));
  if (!verify(*doc, *out, launch)) return std::unexpected(io_error(kNotVerified));
  return std::move(*out);
}

EditResult<std::string> remove_entry(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(invalid_toml());
  // With no entry the text is returned byte for byte without scanning, so a layout the scanner
  // cannot read still succeeds.
  if (!entry_of(*doc)) return std::string(text);
  Result<std::string> out;
  if (classify(*doc) == ServersKind::kInlineTable) {
    out = remove_from_inline(text);
  } else if (auto removed = remove_sections(text)) {
    out = std::move(removed->text);
  } else {
    out = fail(removed.error());
  }
  if (!out) return std::unexpected(EditError::io(out.error()));
  if (!verify(*doc, *out, std::nullopt)) return std::unexpected(io_error(kNotVerified));
  return std::move(*out);
}

EditResult<bool> has_entry(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(invalid_toml(doc.error().message()));
  // True whenever the key exists, whatever type its value has.
  return entry_of(*doc) != nullptr;
}

// Returns the command followed by args. A missing `args` gives just the command. No entry table, a
// non-string command, a non-array `args`, or any non-string argument gives nullopt.
EditResult<std::optional<std::vector<std::string>>> entry_command_line(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(invalid_toml(doc.error().message()));
  const toml::node* node = entry_of(*doc);
  const toml::table* entry = node ? node->as_table() : nullptr;
  const auto* command = entry ? entry->get_as<std::string>("command") : nullptr;
  if (!command) return std::nullopt;
  std::vector<std::string> line{command->get()};
  if (const toml::node* args = entry->get("args")) {
    const toml::array* list = args->as_array();
    if (!list) return std::nullopt;
    for (const toml::node& arg : *list) {
      const auto* value = arg.as_string();
      if (!value) return std::nullopt;
      line.push_back(value->get());
    }
  }
  return line;
}

}  // namespace quorvel::clients::toml_splice
