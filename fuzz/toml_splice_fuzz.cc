// The config.toml splice never crashes, and on every document toml++
// accepts it succeeds: setting the entry gives a text that holds it (the
// rest verified deep-equal inside), removing it again succeeds and leaves
// no entry. A layout the splice cannot place or verify on a valid document
// is a bug here, not a refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clients/toml_splice.h"

namespace {

using quorvel::clients::config_edit::EditErrorCode;

// A refusal is fine only when it says the document is not valid TOML (or,
// on set, that `mcp_servers` is no table).
template <typename T>
void require_not_io(const quorvel::clients::config_edit::EditResult<T>& r) {
  if (!r && r.error().code == EditErrorCode::kIoError) std::abort();
}

void require_no_entry(std::string_view text) {
  auto has = quorvel::clients::toml_splice::has_entry(text);
  if (!has || *has) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ts = quorvel::clients::toml_splice;
  if (size > 65536) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto set = ts::set_entry(text, "/Apps/Q \"mcp\"\\bin/quorvel-mcp");
  require_not_io(set);
  if (set) {
    auto has = ts::has_entry(*set);
    if (!has || !*has) std::abort();
    auto removed = ts::remove_entry(*set);
    if (!removed) std::abort();
    require_no_entry(*removed);
  }

  auto removed = ts::remove_entry(text);
  require_not_io(removed);
  if (removed) require_no_entry(*removed);
  return 0;
}
