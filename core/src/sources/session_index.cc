/*
 * Helpers over the agents' session indexes. They serialize Metadata as an ordered JSON object,
 * hash a WorkBuddy session map into an identity string, check an id before it is used as a single
 * path component, and take a project label from the last meaningful component of a path.
 */
#include "sources/session_index.h"

#include "base/hash.h"
#include "base/json.h"
#include "base/utf8.h"

namespace quorvel::sources {

using nlohmann::ordered_json;

ordered_json metadata_json(const store::Metadata& m) {
  // ordered_json keeps insertion order, so the members are always dumped in this order, with a
  // missing project as null.
  ordered_json j = ordered_json::object();
  j["title"] = m.title;
  j["project"] = m.project ? ordered_json(*m.project) : ordered_json(nullptr);
  j["preview"] = m.preview;
  j["modified"] = m.modified;
  j["deleted"] = m.deleted;
  j["subagent"] = m.subagent;
  return j;
}

std::string source_identity(store::SourceId source, const store::SessionMap& sessions) {
  // Only WorkBuddy has an identity; every other source gets an empty string.
  if (source != store::SourceId::kWorkbuddy) return {};
  // The map is ordered by id bytes, so the object's text is written member
  // by member in that order, straight into the hash.
  base::Blake3 hasher;
  // '{' precedes the first member and ',' each later one, so ids a and b hash as
  // {"a":{...},"b":{...}}.
  char separator = '{';
  for (const auto& [id, session] : sessions) {
    hasher.update(&separator, 1);
    hasher.update(base::json::dump_ordered(ordered_json(id)));
    hasher.update(":", 1);
    hasher.update(base::json::dump_ordered(metadata_json(session.metadata)));
    separator = ',';
  }
  // An empty map hashes as "{}".
  hasher.update(sessions.empty() ? "{}" : "}");
  return hasher.hex();
}

bool valid_cid(std::string_view text) {
  if (!base::utf8::is_valid(text) || base::utf8::trim(text).empty()) return false;
  if (text == "." || text == "..") return false;
  // Rejects NUL, slash and backslash anywhere in the id.
  return text.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

std::optional<std::string> basename_label(std::string_view text) {
  if (!base::utf8::is_valid(text)) return std::nullopt;
  // Backslashes are only stripped at the end; components are split on '/' alone.
  std::string_view rest = base::utf8::trim(text);
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  // The last component that names something; "." components name nothing.
  while (!rest.empty()) {
    size_t slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (!last.empty() && last != ".") {
      // "/home/u/proj/./" gives "proj", but a path ending in ".." gives none instead of naming its
      // parent.
      if (last == "..") return std::nullopt;
      return std::string(last);
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
  }
  return std::nullopt;
}

}  // namespace quorvel::sources
