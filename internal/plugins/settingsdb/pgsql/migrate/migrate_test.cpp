// The settings store's schema against the test server: what the eleven migrations build, that a
// second run changes nothing, and the two ULID functions.
#include "internal/plugins/settingsdb/pgsql/migrate/migrate.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::plugins::settingsdb::pgsql::migrate {
namespace {

namespace pgdb = common::pgdb;

class MigrateTest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = pgdb::Pool::New(db->PoolConfig(2));
    ASSERT_TRUE(p) << p.error().Message();
    pool.emplace(std::move(*p));
  }

  void exec(const std::string& sql) {
    auto r = pool->Exec(ctx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql, const pgdb::Params& params = {}) {
    std::vector<std::string> out;
    auto rows = pool->Query(ctx, sql, params);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.At<std::optional<std::string>>(0).value().value_or("NULL"));
    return out;
  }

  Context ctx = Context::Background();
  std::optional<pgdb::Pool> pool;
};

TEST_F(MigrateTest, EmptyDatabaseGetsEveryTableAndIndex) {
  ASSERT_TRUE(Migrate(ctx, *pool));

  EXPECT_EQ(column("select version::text || '/' || dirty::text from schema_migrations"),
            std::vector<std::string>{"11/false"});
  EXPECT_EQ(column("select table_name from information_schema.tables "
                   "where table_schema = 'public' order by table_name"),
            (std::vector<std::string>{"auth_sessions", "banned", "cluster_status", "failed_auth",
                                      "schema_migrations", "settings", "states", "tasks"}));
  EXPECT_EQ(column("select indexname from pg_indexes where schemaname = 'public' "
                   "and indexname not like '%_pkey' and indexname not like '%_key' order by 1"),
            (std::vector<std::string>{"gin_settings__float_value", "gin_settings__int_value",
                                      "gin_settings__str_value", "idx_auth_sessions_email_fp",
                                      "idx_auth_sessions_refresh_token_fp", "idx_banned__banned_at",
                                      "idx_failed__last_attempt_at", "idx_states__ts",
                                      "idx_tasks__method__module_id"}));
  EXPECT_EQ(column("select table_name || '.' || column_name || ' ' || data_type || "
                   "case when is_nullable = 'NO' then ' not null' else '' end "
                   "from information_schema.columns where table_schema = 'public' "
                   "and table_name in ('settings', 'cluster_status', 'tasks') "
                   "order by table_name, ordinal_position"),
            (std::vector<std::string>{
                "cluster_status.data jsonb not null",
                "settings.name text not null",
                "settings.int_value ARRAY",
                "settings.float_value ARRAY",
                "settings.str_value ARRAY",
                "settings.bool_value boolean",
                "tasks.id uuid not null",
                "tasks.method text not null",
                "tasks.module_id text not null",
                "tasks.data bytea",
                "tasks.created_at timestamp with time zone not null",
                "tasks.last_error text not null",
                "tasks.updated_at timestamp with time zone",
            }));
  EXPECT_EQ(column("select data::text from cluster_status"), std::vector<std::string>{"{}"});
  // The ids of states and tasks come from generate_ulid.
  exec("insert into states(name) values ('a lock')");
  exec("insert into tasks(method, module_id) values ('m', 'mailstorage')");
  EXPECT_EQ(column("select (select count(*) from states where id is not null)::text || "
                   "(select count(*) from tasks where last_error = '' and updated_at is null)::text"),
            std::vector<std::string>{"11"});
}

TEST_F(MigrateTest, SecondRunChangesNothing) {
  ASSERT_TRUE(Migrate(ctx, *pool));
  // Migration 11 empties tasks; run again, it must not.
  exec("insert into tasks(method, module_id, data) values ('m', 'message_queue', 'x')");
  exec("update cluster_status set data = '{\"last_restart_ts\": \"2024-01-02T03:04:05Z\"}'");
  auto second = Migrate(ctx, *pool);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(column("select method from tasks"), std::vector<std::string>{"m"});
  EXPECT_EQ(column("select data->>'last_restart_ts' from cluster_status"),
            std::vector<std::string>{"2024-01-02T03:04:05Z"});
  EXPECT_EQ(column("select version::text from schema_migrations"), std::vector<std::string>{"11"});
}

TEST_F(MigrateTest, ExistingSettingsTableKeepsItsRowsButLosesTheOldSecurityLists) {
  exec("create table settings (name text primary key, int_value bigint[], float_value float8[], "
       "str_value text[], bool_value boolean)");
  exec("insert into settings(name, str_value) values ('security|banned', '{a}'), "
       "('security|bannedIPs', '{b}'), ('security|failedAuth', '{c}'), "
       "('security|failedAuth|1.2.3.4', '{d}'), ('security|other', '{e}'), ('Hostname', '{mx}')");
  ASSERT_TRUE(Migrate(ctx, *pool));
  EXPECT_EQ(column("select name || '=' || array_to_string(str_value, ',') from settings order by name"),
            (std::vector<std::string>{"Hostname=mx", "security|other=e"}));
}

TEST_F(MigrateTest, ExistingUlidFunctionFailsMigrationFive) {
  for (const char* existing : {"create function parse_ulid(t text) returns bytea as 'select null::bytea' "
                               "language sql",
                               "create function generate_ulid() returns uuid as 'select null::uuid' "
                               "language sql"}) {
    SCOPED_TRACE(existing);
    auto fresh = testsupport::pgtest::TempDatabase::Create();
    ASSERT_TRUE(fresh) << fresh.error().Message();
    auto p = pgdb::Pool::New(fresh->PoolConfig(1));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Exec(ctx, existing));
    auto st = Migrate(ctx, *p);
    ASSERT_FALSE(st);
    EXPECT_EQ(pgdb::SQLState(st.error()), "42723") << st.error().Message();  // duplicate_function
  }
}

TEST_F(MigrateTest, ParseUlidDecodesCrockfordBase32AndRejectsOtherText) {
  ASSERT_TRUE(Migrate(ctx, *pool));
  struct Case {
    std::string ulid;
    std::string hex;  // empty: rejected
  };
  const Case cases[] = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", "01563e3ab5d3d6764c61efb99302bd5b"},
      {"01arz3ndektsv4rrffq69g5fav", "01563e3ab5d3d6764c61efb99302bd5b"},
      {"00000000000000000000000000", "00000000000000000000000000000000"},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", "ffffffffffffffffffffffffffffffff"},
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", ""},  // more than 128 bits
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", ""},   // 25 characters
      {"01ARZ3NDEKTSV4RRFFQ69G5FAVX", ""},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", ""},  // U is no Base32 digit
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", ""},
      {"not a ulid", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ulid);
    auto rows = pool->Query(ctx, "select encode(parse_ulid($1), 'hex') as h", {c.ulid});
    if (c.hex.empty()) {
      ASSERT_FALSE(rows);
      auto info = pgdb::AsServerError(rows.error());
      ASSERT_TRUE(info) << rows.error().Message();
      EXPECT_EQ(info->message, "Invalid ULID: " + c.ulid);
    } else {
      ASSERT_TRUE(rows) << rows.error().Message();
      EXPECT_EQ(rows->One()->Get<std::string>("h").value(), c.hex);
    }
  }
}

TEST_F(MigrateTest, GeneratedUlidsCarryTheTimeAndOrderByIt) {
  ASSERT_TRUE(Migrate(ctx, *pool));
  // Each id is made in a later millisecond than the one before.
  auto rows = pool->Query(ctx,
                          "select id::text, (('x' || substr(replace(id::text, '-', ''), 1, 12))::bit(48)::bigint "
                          "- (extract(epoch from clock_timestamp()) * 1000)::bigint) as skew_ms "
                          "from (select generate_ulid() as id, pg_sleep(0.002) "
                          "from generate_series(1, 20)) g");
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    ids.push_back(row.Get<std::string>("id").value());
    const int64_t skew = row.Get<int64_t>("skew_ms").value();
    EXPECT_LE(skew, 0);
    EXPECT_GT(skew, -1000);
  }
  ASSERT_EQ(ids.size(), 20u);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
  // Ten random bytes: twenty ids share no tail.
  std::set<std::string> tails;
  for (const auto& id : ids) tails.insert(id.substr(14));
  EXPECT_EQ(tails.size(), ids.size());
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::pgsql::migrate
