// The user's settings: rows of `settings`, one per key.
//
// Reads never fail on a stored value they cannot understand: it leaves the
// default in place. `default_max_chars` is always within 2048..32000.
#include <algorithm>
#include <array>
#include <utility>

#include "base/json.h"
#include "store/db.h"

namespace quorvel::store {
namespace {

// A stored count outside these bounds is pulled to the nearer one on both read and save, so 100
// reads as 2048 and 50000 as 32000.
constexpr uint64_t kMinMaxChars = 2048;
constexpr uint64_t kMaxMaxChars = 32000;

uint64_t clamp_max_chars(uint64_t v) { return std::clamp(v, kMinMaxChars, kMaxMaxChars); }

// The stored text as one JSON value, or nothing when it is malformed.
std::optional<nlohmann::ordered_json> parse_value(std::string_view text) {
  auto v = base::json::parse_strict(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Applies one stored row to `s`; rows it does not understand change nothing.
void apply_setting(DesktopSettings& s, std::string_view key, std::string_view value) {
  // This key's value is compared as raw text, not parsed as JSON: only "1" sets the flag, and any
  // other value, "true" included, reads as false.
  if (key == kFirstPreviewDoneKey) {
    s.first_local_to_cloud_preview_done = value == "1";
    return;
  }
  // Maps each of the three boolean keys to the field it fills; any other key gives null.
  bool* flag = key == "autostart"                    ? &s.autostart
               : key == "desensitize_default"        ? &s.desensitize_default
               : key == "always_preview_before_push" ? &s.always_preview_before_push
                                                     : nullptr;
  // Rows of keys this function does not handle return here, before their value is parsed, and
  // leave `s` unchanged.
  if (!flag && key != "locale" && key != "default_max_chars") return;
  auto v = parse_value(value);
  if (!v) return;
  if (flag) {
    // A value of the wrong JSON type keeps the default, just as a malformed one does.
    if (auto b = base::json::as_bool(*v)) *flag = *b;
  } else if (key == "locale") {
    if (auto text = base::json::as_string(*v)) s.locale = locale_from_lossy(*text);
  } else if (auto n = base::json::as_u64(*v)) {
    s.default_max_chars = clamp_max_chars(*n);
  }
}

}  // namespace

// An upsert that keeps one row per key. A later write replaces the value and the time. It opens no
// transaction of its own.
Status put_setting_in(base::sql::Connection& conn, std::string_view key,
                      std::string_view value_json, int64_t now_ms) {
  auto stmt = conn.cached(
      "INSERT INTO settings (key, value_json, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, "
      "updated_at = excluded.updated_at");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, key).bind(2, value_json).bind(3, now_ms);
  return stmt->run();
}

Result<DesktopSettings> QuorvelDb::get_settings() {
  auto stmt = conn_.prepare("SELECT key, value_json FROM settings");
  if (!stmt) return fail(stmt.error());
  DesktopSettings s;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto key = stmt->column_text(0);
    if (!key) return fail(key.error());
    auto value = stmt->column_text(1);
    if (!value) return fail(value.error());
    // Unlike a bad value, a column that cannot be read as text fails the whole read.
    apply_setting(s, *key, *value);
  }
  return s;
}

Status QuorvelDb::save_settings(const DesktopSettings& settings) {
  const int64_t now = clock_->now_ms();
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  // Flags are saved as the JSON literals true and false, and the locale as a JSON string, so
  // apply_setting reads them back. The first-preview key is not among these rows.
  const std::array<std::pair<const char*, std::string>, 5> rows = {{
      {"locale", base::json::dump_compact(std::string(as_str(settings.locale)))},
      {"autostart", flag(settings.autostart)},
      {"desensitize_default", flag(settings.desensitize_default)},
      {"always_preview_before_push", flag(settings.always_preview_before_push)},
      {"default_max_chars", std::to_string(clamp_max_chars(settings.default_max_chars))},
  }};
  // All five rows carry the same `now`. A failed write returns before the commit.
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  for (const auto& [key, value] : rows) {
    if (auto s = put_setting_in(conn_, key, value, now); !s) return s;
  }
  return tx->commit();
}

}  // namespace quorvel::store
