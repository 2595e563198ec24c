// The tools the context server advertises.
#include "server.h"

namespace quorvel::mcp {

// Builds the list anew on each call, with find_context first.
Json tools_schema() {
  const std::string usage = std::string(kUsageText) + " " + kSafetyText;
  // Both tools share these hints: they read only, change nothing, give the same result for the
  // same input and reach nothing outside the store.
  const Json annotations{{"readOnlyHint", true},
                         {"destructiveHint", false},
                         {"idempotentHint", true},
                         {"openWorldHint", false}};
  // The source enum lists every value of SourceId::all, by its string form.
  Json sources = Json::array();
  for (store::SourceId s : store::SourceId::all()) sources.push_back(s.as_str());

  // The limit bounds and default advertised here match the checks in handle_find_context, which
  // counts topic length in characters.
  Json find_context{
      {"name", "find_context"},
      {"description", usage},
      {"inputSchema",
       {{"type", "object"},
        {"additionalProperties", false},
        {"required", {"topic"}},
        {"properties",
         {{"source", {{"type", "string"}, {"enum", sources}}},
          {"topic", {{"type", "string"}, {"minLength", 1}, {"maxLength", 256}}},
          {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 10}, {"default", 4}}}}}}},
      {"annotations", annotations},
  };
  // The schema advertises max_chars from 2048 to 32000, while the handler accepts any integer and
  // leaves the final bound to clamp_budget.
  Json get_context_pack{
      {"name", "get_context_pack"},
      {"description",
       "Retrieve a budget-bounded, redacted Context Pack for a persistent Quorvel conversation ID "
       "(conv_...). " + usage},
      {"inputSchema",
       {{"type", "object"},
        {"additionalProperties", false},
        {"required", {"ids"}},
        {"properties",
         {{"ids",
           {{"type", "array"},
            {"items", {{"type", "string"}, {"minLength", 1}, {"maxLength", 96}}},
            {"minItems", 1},
            {"maxItems", 1},
            {"uniqueItems", true}}},
          {"max_chars", {{"type", "integer"}, {"minimum", 2048}, {"maximum", 32000}}},
          {"handoff_id", {{"type", "string"}, {"minLength", 1}, {"maxLength", 64}}}}}}},
      {"annotations", annotations},
  };
  return Json::array({std::move(find_context), std::move(get_context_pack)});
}

}  // namespace quorvel::mcp
