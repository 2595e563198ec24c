/*
 * Parses JSON strictly into order-preserving trees and builds the type, value, length and field
 * errors that decoders report. parse_strict first screens out a leading byte-order mark (when
 * asked) and any NUL bytes. It then drives the library's SAX parser with a TreeBuilder that
 * enforces a nesting limit and a duplicate-key policy. describe renders a value for those error
 * messages, and the as_* helpers either convert a value or fail with one of them.
 */
#include "base/json.h"

#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace quorvel::base::json {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

template <typename Json>
std::string dump_replacing(const Json& value) {
  // An indent of -1 writes everything on one line. Non-ASCII text stays as UTF-8, and invalid
  // UTF-8 in strings is replaced with U+FFFD instead of throwing.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

// The library's exception text without its "[json.exception...] " tag; its
// parse errors carry their line and column, others get the byte offset. The
// text quotes the input it stopped at, which may be invalid UTF-8.
std::string syntax_error_text(size_t position, const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (size_t tag_end = what.find("] "); tag_end != std::string_view::npos) {
    what.remove_prefix(tag_end + 2);
  }
  if (what.starts_with("parse error")) return utf8::repair(what);
  return utf8::repair(fmt::format("{} at byte {}", what, position));
}

// Builds the tree from the parser's events. Members go straight into the
// underlying vector of the ordered object, so that repeated keys can be kept
// and lookups stay linear in the size of the text.
class TreeBuilder {
 public:
  using Members = ordered_json::object_t::Container;

  // Only a reference to the options is kept, so the options must outlive the builder.
  explicit TreeBuilder(const StrictOptions& options) : options_(options) {}

  ordered_json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() { place(nullptr); return true; }
  bool boolean(bool b) { place(b); return true; }
  bool number_unsigned(uint64_t n) { place(n); return true; }
  bool number_integer(int64_t n) {
    // Non-negative literals arrive as unsigned; a signed zero was written "-0".
    if (n == 0) {
      // An integer has no negative zero, so the value becomes the double -0.0 to keep its sign.
      place(-0.0);
    } else {
      place(n);
    }
    return true;
  }
  bool number_float(double d, const std::string& /*literal*/) { place(d); return true; }
  bool string(std::string& s) { place(std::move(s)); return true; }
  bool binary(ordered_json::binary_t& b) { place(ordered_json::binary(std::move(b))); return true; }

  bool start_object(size_t /*size*/) { return open(ordered_json::object()); }
  bool start_array(size_t /*size*/) { return open(ordered_json::array()); }
  bool end_object() { stack_.pop_back(); return true; }
  bool end_array() { stack_.pop_back(); return true; }

  bool key(std::string& k) {
    Frame& frame = stack_.back();
    Members& members = frame.container->get_ref<ordered_json::object_t&>();
    if (options_.duplicates != DuplicateKeys::kKeepAll) {
      // The index maps each key to its position in members. A repeated key either fails (kRefuse)
      // or, under any other policy, reuses the first position: {"a":1,"b":2,"a":3} keeps the order
      // a, b with a set to 3.
      auto [it, inserted] = frame.key_index.try_emplace(k, members.size());
      if (!inserted) {
        if (options_.duplicates == DuplicateKeys::kRefuse) {
          error_ = duplicate_field(k).message();
          return false;
        }
        // The old value is reset to null so that the incoming value replaces it.
        member_slot_ = &members[it->second].second;
        *member_slot_ = nullptr;
        return true;
      }
    }
    members.emplace_back(std::move(k), nullptr);
    // The slot stays valid because this object gets no new member until its value has been placed.
    member_slot_ = &members.back().second;
    return true;
  }

  bool parse_error(size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error_ = syntax_error_text(position, ex);
    return false;
  }

 private:
  struct Frame {
    // Points into the parent's storage, which gains no element while this frame is open.
    ordered_json* container;
    std::unordered_map<std::string, size_t> key_index;  // unused for kKeepAll
  };

  // Stores `value` where the next value belongs; returns where it now lives.
  ordered_json* place(ordered_json value) {
    // With no container open, the value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    ordered_json& parent = *stack_.back().container;
    // Arrays append; inside an object, the value goes to the slot chosen by the preceding key.
    if (parent.is_array()) {
      auto& elements = parent.get_ref<ordered_json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_slot_ = std::move(value);
    return member_slot_;
  }

  bool open(ordered_json container) {
    // With max_depth 2, "[[1]]" parses, but the third "[" of "[[[1]]]" finds two frames open and
    // fails.
    if (stack_.size() + 1 > options_.max_depth) {
      error_ = fmt::format("nesting deeper than {} levels", options_.max_depth);
      return false;
    }
    // The container is placed in its parent first, so the frame can point at where it now lives.
    stack_.push_back(Frame{place(std::move(container)), {}});
    return true;
  }

  const StrictOptions& options_;
  ordered_json root_;
  std::vector<Frame> stack_;
  ordered_json* member_slot_ = nullptr;
  std::string error_;
};

}  // namespace

std::string dump_compact(const nlohmann::json& value) { return dump_replacing(value); }

std::string dump_ordered(const ordered_json& value) { return dump_replacing(value); }

Result<ordered_json> parse_strict(std::string_view text, const StrictOptions& options) {
  if (options.refuse_bom && text.starts_with(kByteOrderMark)) {
    return fail("byte-order mark before the JSON text");
  }
  // The library's reader takes a NUL byte for the end of the input.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("NUL byte in the JSON text at byte {}", nul));
  }
  TreeBuilder builder(options);
  // strict=true makes any text after the value an error, and comments are not accepted.
  bool ok = ordered_json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                    ordered_json::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
  // error() is set by every handler that returns false: syntax errors, refused duplicates and
  // excess depth.
  if (!ok) return fail(builder.error());
  return builder.take_root();
}

std::string describe(const ordered_json& value) {
  using Type = ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Type::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Type::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Type::number_float:
      // Floats are shown as their JSON serialisation.
      return fmt::format("floating point `{}`", dump_ordered(value));
    case Type::string:
      return "string " + dump_ordered(value);
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    // Discarded values fall out of the switch to the final return.
    case Type::discarded:
      break;
  }
  return "discarded value";
}

Error invalid_type(const ordered_json& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Error invalid_value(const ordered_json& found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

Error invalid_length(size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error duplicate_field(std::string_view key) {
  return Error(fmt::format("duplicate field `{}`", key));
}

Error missing_field(std::string_view key) {
  return Error(fmt::format("missing field `{}`", key));
}

Result<std::string> as_string(const ordered_json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> as_bool(const ordered_json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<uint64_t> as_u64(const ordered_json& value) {
  // Non-negative literals arrive as unsigned. A negative integer such as -5 is a wrong value
  // ("invalid value: integer `-5`, expected u64"), while a float or a string is a wrong type.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (!value.is_number_integer()) return fail(invalid_type(value, "u64"));
  int64_t n = value.get<int64_t>();
  if (n < 0) return fail(invalid_value(value, "u64"));
  return static_cast<uint64_t>(n);
}

Result<int64_t> as_i64(const ordered_json& value) {
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    // An unsigned value above the int64 maximum, such as 9223372036854775808, is refused as an
    // invalid value rather than wrapped.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(invalid_value(value, "i64"));
    }
    return static_cast<int64_t>(n);
  }
  if (!value.is_number_integer()) return fail(invalid_type(value, "i64"));
  return value.get<int64_t>();
}

}  // namespace quorvel::base::json
