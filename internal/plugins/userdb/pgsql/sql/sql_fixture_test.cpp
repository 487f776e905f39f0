/*
 * Puts a source over the test database and gives the directory tests inserts and readers in plain
 * SQL. SetUp stores the connection settings, builds the registry over them and takes the source's
 * pool from it, so what a tested call writes through the registry can be read through the pool.
 * The helpers all work on that pool and need SetUp to have finished. The inserts write the owner's
 * row first and use its returned id for the address rows.
 */
#include "internal/plugins/userdb/pgsql/sql/sql_fixture_test.hpp"

#include <fmt/format.h>

#include "internal/plugins/userdb/pgsql/tools/tools.hpp"

namespace vesk::plugins::userdb::pgsql::sql {

namespace pgdb = common::pgdb;

void SqlTest::SetUp() {
  DatabaseTest::SetUp();
  // A skip or a fatal failure in the base only returns from the base's SetUp, so it has to be
  // checked here before db is used.
  if (IsSkipped() || HasFatalFailure()) return;
  active.emplace(store);
  const auto& s = db->GetServer();
  ASSERT_TRUE(tools::SetSettings(ctx, "plugins|1|pgsqlUserDB", kSource,
                                 ConnParams{s.host, s.port, db->Name(), s.user, s.password, 4, ""}));
  // The name must equal the one the settings were stored under above, or the source would not be
  // found.
  registry = std::make_unique<pool::Pool>("plugins|1|pgsqlUserDB");
  auto p = registry->Get(ctx, kSource);
  ASSERT_TRUE(p) << p.error().Message();
  pool = *p;
}

std::vector<std::string> SqlTest::Rows(const std::string& sql, const pgdb::Params& params) {
  return RowLines(ctx, *pool, sql, params);
}

std::string SqlTest::One(const std::string& sql, const pgdb::Params& params) {
  auto rows = Rows(sql, params);
  // A fatal assertion needs a void function, so a wrong row count is recorded and the test goes on
  // with the first row, or "" when there is none.
  EXPECT_EQ(rows.size(), 1u) << sql;
  return rows.empty() ? "" : rows[0];
}

void SqlTest::Exec(const std::string& sql, const pgdb::Params& params) {
  auto r = pool->Exec(ctx, sql, params);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

std::vector<std::string> SqlTest::Snapshot() { return DirectorySnapshot(ctx, *pool); }

namespace {

// One address row per text: the first main, the others alternates.
void addEmails(pgdb::Pool& pool, const Context& ctx, const char* owner, const std::string& id, const std::string& main,
               const std::vector<std::string>& alternates) {
  // A column name cannot be bound as a parameter, so the owner column is formatted into the text;
  // the callers pass only literals. A failed insert ends this function but not the caller, which
  // still returns the id.
  auto r = pool.Exec(ctx, fmt::format("insert into emails (email, main, {}) values ($1, true, $2)", owner), {main, id});
  ASSERT_TRUE(r) << r.error().Message();
  for (const auto& a : alternates) {
    r = pool.Exec(ctx, fmt::format("insert into emails (email, main, {}) values ($1, false, $2)", owner), {a, id});
    ASSERT_TRUE(r) << r.error().Message();
  }
}

}  // namespace

std::string SqlTest::AddUser(const std::string& email, const std::vector<std::string>& alternates,
                             const std::string& name) {
  // Password and quota are the same for every user added here: 'digest' and 10.
  const std::string id =
      One("insert into users (password, display_name, quota) values ('digest', $1, 10) returning id::text", {name});
  addEmails(*pool, ctx, "user_id", id, email, alternates);
  return id;
}

std::string SqlTest::AddGroup(const std::string& name, const std::string& email,
                              const std::vector<std::string>& alternates) {
  const std::string id = One("insert into groups (name) values ($1) returning id::text", {name});
  addEmails(*pool, ctx, "group_id", id, email, alternates);
  return id;
}

std::string SqlTest::AddRedirect(const std::string& name, const std::string& email,
                                 const std::vector<std::string>& destinations) {
  const std::string id = One("insert into redirects (name, destinations) values ($1, $2) returning id::text",
                             {name, pgdb::Param::TextArray(destinations)});
  addEmails(*pool, ctx, "redirect_id", id, email, {});
  return id;
}

}  // namespace vesk::plugins::userdb::pgsql::sql
