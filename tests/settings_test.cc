/*
 * Exercises the settings table behind DesktopSettings. store() upserts raw value_json text for one
 * key, and read() loads the settings through get_settings, falling back to defaults after
 * recording a failure. The cases check the defaults of an empty table and how each stored value is
 * parsed, clamped or ignored. They also check that save_settings writes its keys with one shared
 * timestamp and clamped values, and that a save blocked by another writer leaves no row and no
 * open transaction.
 */
#include "store_test_util.h"

namespace quorvel::store {
namespace {

using testing::StoreTest;

class SettingsTest : public StoreTest {
 protected:
  void store(const std::string& key, const std::string& value) {
    // The conflict branch replaces only value_json, so a key already present keeps its earlier
    // updated_at.
    auto stmt = conn().prepare(
        "INSERT INTO settings (key, value_json, updated_at) VALUES (?1, ?2, 0) "
        "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json");
    ASSERT_TRUE(stmt.has_value());
    stmt->bind(1, key).bind(2, value);
    ASSERT_TRUE(stmt->run().has_value());
  }
  DesktopSettings read() {
    auto s = db().get_settings();
    EXPECT_TRUE(s.has_value()) << s.error().full();
    // value_or lets the test go on comparing against defaults after the EXPECT above has failed.
    return s.value_or(DesktopSettings{});
  }
};

TEST_F(SettingsTest, AFreshStoreReadsTheDefaults) {
  DesktopSettings s = read();
  EXPECT_EQ(s.locale, ReleaseLocale::kZhCn);
  EXPECT_FALSE(s.autostart);
  EXPECT_TRUE(s.desensitize_default);
  EXPECT_FALSE(s.first_local_to_cloud_preview_done);
  EXPECT_FALSE(s.always_preview_before_push);
  EXPECT_EQ(s.default_max_chars, 12000u);
}

TEST_F(SettingsTest, StoredValuesAreClampedOrIgnoredWhenUnreadable) {
  struct Case {
    const char* key;
    std::string value;
    DesktopSettings want;  // only the field of `key` differs from the defaults
  };
  // Locale must be a JSON string: "zh-hk" reads as kZhTw and "en-US" as kEn, while bare en or a
  // number is ignored. Booleans must be the JSON literals true or false, with surrounding
  // whitespace allowed; quoted text, 1 or trailing characters leave the default.
  auto with = [](auto edit) {
    DesktopSettings s;
    edit(s);
    return s;
  };
  const DesktopSettings defaults;
  // default_max_chars must be one plain non-negative JSON integer, and whitespace around it is
  // allowed. Values clamp into 2048..32000, so 100 gives 2048 and even the largest uint64 gives
  // 32000. One past that maximum, a sign, a fraction, an exponent, quotes or a second number leave
  // the default. The preview-done flag is read only from the _v2 key and only from the exact text
  // 1.
  const Case cases[] = {
      {"default_max_chars", "100", with([](auto& s) { s.default_max_chars = 2048; })},
      {"default_max_chars", "40000", with([](auto& s) { s.default_max_chars = 32000; })},
      {"default_max_chars", " 4096 ", with([](auto& s) { s.default_max_chars = 4096; })},
      {"default_max_chars", "18446744073709551615", with([](auto& s) { s.default_max_chars = 32000; })},
      {"default_max_chars", "-5", defaults},
      {"default_max_chars", "12000.5", defaults},
      {"default_max_chars", "1e4", defaults},
      {"default_max_chars", "\"5000\"", defaults},
      {"default_max_chars", "18446744073709551616", defaults},
      {"default_max_chars", "5000 5000", defaults},
      {"locale", "\"zh-hk\"", with([](auto& s) { s.locale = ReleaseLocale::kZhTw; })},
      {"locale", "\"en-US\"", with([](auto& s) { s.locale = ReleaseLocale::kEn; })},
      {"locale", "en", defaults},
      {"locale", "7", defaults},
      {"autostart", "true", with([](auto& s) { s.autostart = true; })},
      {"autostart", "\ttrue\n", with([](auto& s) { s.autostart = true; })},
      {"autostart", "\"true\"", defaults},
      {"autostart", "1", defaults},
      {"desensitize_default", "false", with([](auto& s) { s.desensitize_default = false; })},
      {"desensitize_default", "false]", defaults},
      {"always_preview_before_push", "true", with([](auto& s) { s.always_preview_before_push = true; })},
      {"first_local_to_cloud_preview_done_v2", "1",
       with([](auto& s) { s.first_local_to_cloud_preview_done = true; })},
      {"first_local_to_cloud_preview_done_v2", "true", defaults},
      {"first_local_to_cloud_preview_done_v2", " 1", defaults},
      {"first_local_to_cloud_preview_done", "true", defaults},
      // A NUL byte makes the stored JSON text unreadable.
      {"default_max_chars", std::string("4096") + '\0', defaults},
      {"autostart", std::string("true") + '\0' + "garbage", defaults},
      {"locale", std::string("\"zh-hk\"") + '\0', defaults},
  };
  // Clearing the table first means each read sees exactly one stored key.
  for (const auto& c : cases) {
    exec("DELETE FROM settings");
    store(c.key, c.value);
    EXPECT_EQ(read(), c.want) << c.key << " = " << c.value;
  }
}

TEST_F(SettingsTest, AValueNotStoredAsTextIsAStoreError) {
  // The value is a blob literal rather than text, and get_settings reports an error instead of
  // falling back to defaults as it does for unreadable text.
  exec("INSERT INTO settings VALUES ('autostart', x'74727565', 0)");
  EXPECT_FALSE(db().get_settings().has_value());
}

TEST_F(SettingsTest, SaveWritesFiveKeysWithOneTimeAndClamps) {
  DesktopSettings s;
  s.locale = ReleaseLocale::kKo;
  s.autostart = true;
  s.desensitize_default = false;
  s.first_local_to_cloud_preview_done = true;  // not this call's to write
  s.always_preview_before_push = true;
  // Below the lower bound, so it is written as 2048.
  s.default_max_chars = 1;
  clock_.set_ms(42);
  ASSERT_TRUE(db().save_settings(s).has_value());
  // Filtering on updated_at = 42 shows that all five keys carry the clock value of this single
  // save.
  EXPECT_EQ(dump("SELECT key, value_json, updated_at FROM settings WHERE updated_at = 42 ORDER BY key"),
            "always_preview_before_push|true|42\n"
            "autostart|true|42\n"
            "default_max_chars|2048|42\n"
            "desensitize_default|false|42\n"
            "locale|\"ko\"|42\n");
  // The _v2 row holds 0 despite the true passed in and is not among the rows stamped 42, so
  // save_settings leaves this key untouched.
  EXPECT_EQ(dump("SELECT value_json FROM settings WHERE key = 'first_local_to_cloud_preview_done_v2'"),
            "0\n");

  s.first_local_to_cloud_preview_done = false;
  s.locale = ReleaseLocale::kZhTw;
  // Clamped on save, so the read-back value is 32000 while every other field round-trips.
  s.default_max_chars = 99999;
  ASSERT_TRUE(db().save_settings(s).has_value());
  s.default_max_chars = 32000;
  EXPECT_EQ(read(), s);
  // kZhTw is stored as the tag "zh-TW".
  EXPECT_EQ(dump("SELECT value_json FROM settings WHERE key = 'locale'"), "\"zh-TW\"\n");
}

TEST_F(SettingsTest, ASaveThatCannotTakeTheWriteLockChangesNothing) {
  // A second connection on the same file takes the write lock first with BEGIN IMMEDIATE.
  auto other =
      base::sql::Connection::open((dir_.path() / "quorvel.db").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());
  // The short busy timeout makes the save give up after about 50 ms instead of waiting on the
  // other writer.
  sqlite3_busy_timeout(conn().raw(), 50);
  DesktopSettings s;
  s.autostart = true;
  EXPECT_FALSE(db().save_settings(s).has_value());
  ASSERT_TRUE(other->exec("ROLLBACK").has_value());
  // After the other writer rolls back, no autostart row exists and this connection is outside any
  // transaction, so the failed save left no partial writes or open transaction behind.
  EXPECT_EQ(dump("SELECT count(*) FROM settings WHERE key = 'autostart'"), "0\n");
  EXPECT_FALSE(conn().in_transaction());
}

}  // namespace
}  // namespace quorvel::store
