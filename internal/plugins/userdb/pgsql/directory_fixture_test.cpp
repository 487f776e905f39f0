/*
 * Gives each test a migrated PostgreSQL database behind one source, reached both through the
 * plug-in and through plain SQL. SetUp must run its steps in order: the settings store becomes
 * active, the plug-in starts, the source's record is written, and only then does a lookup connect
 * the source. The helpers share the admin connection opened there, so they see what the plug-in
 * has committed and not its open transactions. LimitedRole records the roles it makes, and
 * TearDown drops them over that same connection.
 */
#include "internal/plugins/userdb/pgsql/directory_fixture_test.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "internal/plugins/userdb/pgsql/tools/tools.hpp"

namespace vesk::plugins::userdb::pgsql {

namespace pgdb = common::pgdb;

namespace {

// Doubles each embedded quote, as PostgreSQL expects inside a quoted identifier: a"b becomes
// "a""b".
std::string quotedIdent(std::string_view ident) {
  std::string out = "\"";
  for (char c : ident) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

void DirectoryTest::SetUp() {
  DatabaseTest::SetUp();
  // A fatal assertion or a skip ends only the function it stands in, so the base's outcome has to
  // be asked for before db is used.
  if (IsSkipped() || HasFatalFailure()) return;
  active.emplace(store);
  ASSERT_TRUE(udb.Init(ctx));
  SetParams(kSource, Params());
  auto a = pgdb::Conn::Connect(ctx, db->ConnConfig());
  ASSERT_TRUE(a) << a.error().Message();
  admin.emplace(std::move(*a));
  // The first lookup connects the source and migrates its database.
  auto none = udb.NormalEmail(ctx, kSource, "nobody@example.com");
  ASSERT_TRUE(none) << none.error().Message();
}

void DirectoryTest::TearDown() {
  // Without a connection SetUp stopped early, and no role can have been created.
  if (!admin) return;
  udb.Init(ctx);  // closes the sources' pools before their roles go
  // PostgreSQL refuses to drop a role that still holds privileges, so "drop owned" takes back the
  // grants first. Results are ignored so that one failure doesn't keep the remaining roles.
  for (const auto& role : roles) {
    (void)admin->ExecScript(ctx, fmt::format("drop owned by {0}; drop role if exists {0}", quotedIdent(role)));
  }
}

void DirectoryTest::LoadFixture() {
  // Without the variable the path is relative to the working directory.
  const char* root = std::getenv("VESK_SOURCE_DIR");
  const std::string path =
      fmt::format("{}/internal/plugins/userdb/pgsql/testdata/directory.sql", root ? root : ".");
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  auto st = admin->ExecScript(ctx, text.str());
  ASSERT_TRUE(st) << st.error().Message();
}

ConnParams DirectoryTest::Params() const {
  const auto& s = db->GetServer();
  return ConnParams{s.host, s.port, db->Name(), s.user, s.password, 4, "top"};
}

void DirectoryTest::SetParams(const std::string& sourceId, const ConnParams& p) {
  ASSERT_TRUE(tools::SetSettings(ctx, sdbPluginRoot, sourceId, p));
}

Strings DirectoryTest::Rows(const std::string& sql, const pgdb::Params& params) {
  return sql::RowLines(ctx, *admin, sql, params);
}

std::string DirectoryTest::One(const std::string& sql, const pgdb::Params& params) {
  auto rows = Rows(sql, params);
  // A non-void function can't use ASSERT, so a wrong count is recorded and the test goes on; the
  // next line keeps an empty result from being indexed.
  EXPECT_EQ(rows.size(), 1u) << sql;
  return rows.empty() ? "" : rows[0];
}

void DirectoryTest::Exec(const std::string& sql) {
  auto st = admin->ExecScript(ctx, sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().Message();
}

Strings DirectoryTest::Snapshot() { return sql::DirectorySnapshot(ctx, *admin); }

std::string DirectoryTest::LimitedRole(const std::string& password) {
  // Roles belong to the whole server, not to one database, so a random suffix keeps tests on the
  // same server apart.
  const std::string name = fmt::format("vesk_limited_{:08x}", std::random_device{}());
  // "create role" takes no bound parameters, so the server's format() does the quoting and returns
  // the finished statement.
  const std::string create =
      One("select format('create role %I login password %L', $1::text, $2::text)", {name, password});
  // Recorded before it is created, so TearDown covers a failure in any later step.
  roles.push_back(name);
  Exec(create);
  // Every role inherits what public may do, so the right to create has to be taken from public
  // itself. The grant on all tables reaches only tables that exist now, which is why the migration
  // must have run before.
  Exec(fmt::format("revoke create on schema public from public; grant usage on schema public to {0}; "
                   "grant select, insert, update, delete on all tables in schema public to {0}",
                   quotedIdent(name)));
  return name;
}

Strings DirectoryTest::Sessions(const std::string& role) {
  return Rows("select pid::text from pg_stat_activity where usename = $1 order by 1", {role});
}

}  // namespace vesk::plugins::userdb::pgsql
