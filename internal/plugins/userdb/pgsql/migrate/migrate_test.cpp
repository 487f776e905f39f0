// The directory schema against the test server: the tables and indexes it builds, the one-owner
// rule of addresses, the cascades, and the ULID file shared with the settings store.
#include "internal/plugins/userdb/pgsql/migrate/migrate.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/plugins/settingsdb/pgsql/migrate/migrate.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::plugins::userdb::pgsql::migrate {
namespace {

namespace pgdb = common::pgdb;

// The ULID functions are one schema in two places: both files must stay byte for byte the same.
TEST(MigrationFilesTest, UlidFileIsTheSettingsStoresOwn) {
  const auto files = migrations();
  // Fatal, because the lines below index files[0] and files[1].
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "00000001_ulid.up.sql");
  EXPECT_EQ(files[1].name, "00000002_init.up.sql");
  std::optional<std::string_view> settingsUlid;
  // Searched by name, since the same content has number 5 in the settings store and number 1 here.
  // The optional stays empty if the file is renamed there, and the assertion below then fails
  // before anything is compared.
  for (const auto& f : settingsdb::pgsql::migrate::migrations()) {
    if (f.name == "00000005_ulid.up.sql") settingsUlid = f.content;
  }
  ASSERT_TRUE(settingsUlid);
  EXPECT_EQ(files[0].content, *settingsUlid);
}

// Each test starts on a database that Migrate has already brought up to date, so the tests only
// look at the schema or fill it.
class SchemaTest : public testsupport::pgtest::PoolTest {
protected:
  void SetUp() override {
    PoolTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // line Migrate would still run, on a pool that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Migrate(ctx, *pool));
  }

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql, const pgdb::Params& params = {}) {
    std::vector<std::string> out;
    auto rows = pool->Query(ctx, sql, params);
    // Not an ASSERT, which needs a function returning void. The failure is recorded and the caller
    // gets an empty list.
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    if (!rows) return out;
    // Values are read as text, which is why the statements cast counts, ids and booleans with
    // ::text.
    for (const auto& row : *rows) out.push_back(row.At<std::optional<std::string>>(0).value().value_or("NULL"));
    return out;
  }
  std::string one(const std::string& sql, const pgdb::Params& params = {}) {
    auto c = column(sql, params);
    // "" stands for no row as well as for a failed statement; column() has already reported the
    // latter.
    return c.empty() ? "" : c[0];
  }
};

TEST_F(SchemaTest, TablesIndexesAndVersion) {
  // Version 2 is the number of the last file, and dirty false says that its run was completed.
  EXPECT_EQ(column("select version::text || '/' || dirty::text from schema_migrations"),
            std::vector<std::string>{"2/false"});
  EXPECT_EQ(column("select table_name from information_schema.tables where table_schema = 'public' order by 1"),
            (std::vector<std::string>{"emails", "group_member_groups", "group_member_users", "groups", "redirects",
                                      "schema_migrations", "users"}));
  // PostgreSQL names the indexes behind primary keys and unique constraints with the endings _pkey
  // and _key by default. Leaving them out keeps only the indexes created by name.
  EXPECT_EQ(column("select indexname from pg_indexes where schemaname = 'public' "
                   "and indexname not like '%_pkey' and indexname not like '%_key' order by 1"),
            (std::vector<std::string>{"idx_group_member_groups__member_group_id",
                                      "idx_group_member_users__member_user_id"}));
  // Defaults: a ULID id, quota 0, an empty destination list, alternate addresses by default.
  const std::string uid = one("insert into users (password, display_name) values ('h', 'U') returning id::text");
  EXPECT_EQ(one("select quota::text from users"), "0");
  EXPECT_EQ(one("insert into redirects (name) values ('r') returning destinations::text"), "{}");
  // The column main is left out on purpose, so that the next line sees its default.
  ASSERT_TRUE(pool->Exec(ctx, "insert into emails (email, user_id) values ('a@x', $1)", {uid}));
  EXPECT_EQ(one("select main::text from emails"), "false");
  // A second run changes nothing.
  ASSERT_TRUE(Migrate(ctx, *pool));
  // The user inserted before the second run is still there, so the tables were not built anew.
  EXPECT_EQ(one("select count(*)::text from users"), "1");
}

TEST_F(SchemaTest, AnAddressHasExactlyOneOwnerAndDeletesCascade) {
  const std::string uid = one("insert into users (password, display_name) values ('h', 'U') returning id::text");
  const std::string gid = one("insert into groups (name) values ('G') returning id::text");
  const std::string rid = one("insert into redirects (name) values ('R') returning id::text");
  // Each row gives user, group and redirect id in the order of $1 to $3; nullptr is passed as SQL
  // NULL.
  const struct {
    const char* name;
    pgdb::Params params;
  } refused[] = {
      {"no owner", {nullptr, nullptr, nullptr}},
      {"user and group", {uid, gid, nullptr}},
      {"group and redirect", {nullptr, gid, rid}},
      {"all three", {uid, gid, rid}},
  };
  for (const auto& c : refused) {
    auto r = pool->Exec(ctx, "insert into emails (email, user_id, group_id, redirect_id) values ('x@x', $1, $2, $3)",
                        c.params);
    ASSERT_FALSE(r) << c.name;
    // 23514 is check_violation. The ids belong to existing rows, so the refusal comes from the
    // check on owners and not from a foreign key. Since no case stores its row, all can use the
    // same address.
    EXPECT_EQ(pgdb::SQLState(r.error()), "23514") << c.name << ": " << r.error().Message();
  }
  ASSERT_TRUE(pool->Exec(ctx,
                         "insert into emails (email, main, user_id, group_id, redirect_id) values "
                         "('u@x', true, $1, null, null), ('g@x', true, null, $2, null), ('r@x', true, null, null, $3)",
                         {uid, gid, rid}));
  const std::string inner = one("insert into groups (name) values ('inner') returning id::text");
  ASSERT_TRUE(pool->Exec(ctx, "insert into group_member_users (group_id, member_user_id) values ($1, $2)", {gid, uid}));
  // The two groups contain each other, so the schema accepts cycles. It also puts gid in both
  // columns, once as container and once as member.
  ASSERT_TRUE(
      pool->Exec(ctx, "insert into group_member_groups (group_id, member_group_id) values ($1, $2), ($2, $1)",
                 {gid, inner}));

  // The owners are deleted one at a time, so each check shows that only the rows of that owner
  // went and the others stayed.
  ASSERT_TRUE(pool->Exec(ctx, "delete from users where id = $1", {uid}));
  EXPECT_EQ(column("select email from emails order by 1"), (std::vector<std::string>{"g@x", "r@x"}));
  EXPECT_EQ(one("select count(*)::text from group_member_users"), "0");
  ASSERT_TRUE(pool->Exec(ctx, "delete from groups where id = $1", {gid}));
  EXPECT_EQ(column("select email from emails"), std::vector<std::string>{"r@x"});
  // Both rows of the cycle are gone, so the cascade works from either column. The group "inner"
  // itself remains, but it never had an address.
  EXPECT_EQ(one("select count(*)::text from group_member_groups"), "0");
  ASSERT_TRUE(pool->Exec(ctx, "delete from redirects where id = $1", {rid}));
  EXPECT_EQ(one("select count(*)::text from emails"), "0");
}

}  // namespace
}  // namespace vesk::plugins::userdb::pgsql::migrate
