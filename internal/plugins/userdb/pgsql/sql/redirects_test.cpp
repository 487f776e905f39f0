// The SQL of redirects and the row readers against a migrated test database.
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/sql/readers.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql_fixture_test.hpp"

namespace vesk::plugins::userdb::pgsql::sql {
namespace {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

class RedirectsTest : public SqlTest {
protected:
  // name|destinations|updated_at still kPast|main address
  std::string redirectRow(const std::string& id) {
    // The timestamp comparison is joined in as text, so an edit of the address alone reads
    // "R|{a@y,b@y}|true|s@x|true". Since One expects exactly one row, a second address row for the
    // redirect would fail the test as well.
    return One("select r.name || '|' || r.destinations::text || '|' || (r.updated_at = $2::timestamptz) || '|' || "
               "e.email || '|' || e.main from redirects r join emails e on e.redirect_id = r.id where r.id = $1",
               {id, kPast});
  }
};

// Covers creation and the lookup by address together: what is written by one is read back by the
// other, then taken addresses are tried.
TEST_F(RedirectsTest, CreateAndDestinationsByAddress) {
  // Destinations that mean something inside an array literal round-trip.
  const Strings odd = {"a,b@y", "c}d@y", "q\"e@y", "NULL", "s\\t@y"};
  // "ignored" stands in the Rid field and must have no effect, because the id comes from the
  // database.
  ASSERT_TRUE(CreateRedirect(ctx, *registry, kSource, redirect("Fwd", "f@x", odd, "ignored")));
  ASSERT_TRUE(CreateRedirect(ctx, *registry, kSource, redirect("Empty", "e@x", std::nullopt)));
  EXPECT_EQ(GetRedirectDestinationsByEmail(ctx, *pool, "f@x").value(), odd);
  // An SQL NULL inside the array would not match the comparison, so a count of 1 shows that the
  // element was stored as the text "NULL".
  EXPECT_EQ(One("select count(*) from redirects where $1 = any(destinations)", {"NULL"}), "1");
  EXPECT_EQ(One("select destinations::text from redirects where name = 'Empty'"), "{}");
  EXPECT_EQ(GetRedirectDestinationsByEmail(ctx, *pool, "e@x").value(), Strings{});
  AddUser("u@x");
  AddGroup("G", "g@x");
  // A user's address, a group's address and an unknown one must all give an empty list and no
  // error.
  for (const char* none : {"u@x", "g@x", "nobody@x"}) {
    EXPECT_EQ(GetRedirectDestinationsByEmail(ctx, *pool, none).value(), Strings{}) << none;
  }

  const auto before = Snapshot();
  // Addresses are unique across owners of every kind, so the address of a redirect, a user or a
  // group blocks a new redirect alike. The redirects row is inserted before the address fails, and
  // the equal snapshot shows that it was rolled back.
  for (const char* taken : {"f@x", "u@x", "g@x"}) {
    const Status st = CreateRedirect(ctx, *registry, kSource, redirect("Again", taken, Strings{"d@y"}));
    ASSERT_FALSE(st) << taken;
    // 23505 is PostgreSQL's unique_violation; the code must still be readable from the traced
    // error.
    EXPECT_EQ(pgdb::SQLState(st.error()), "23505") << st.error().Message();
    EXPECT_EQ(Snapshot(), before) << taken;
  }
}

TEST_F(RedirectsTest, EditComparesDestinationsAsSets) {
  struct Case {
    const char* name;
    types::Redirect edit;
    std::string want;
  };
  // Each case starts from R, r@x, {a@y,b@y}. The third field of the wanted text is true when
  // updated_at was left alone, which is expected for reordered destinations and for a changed
  // address.
  const Case cases[] = {
      {"fewer destinations", redirect("R", "r@x", Strings{"a@y"}), "R|{a@y}|false|r@x|true"},
      {"more destinations", redirect("R", "r@x", Strings{"a@y", "b@y", "c@y"}), "R|{a@y,b@y,c@y}|false|r@x|true"},
      {"same set in another order", redirect("R", "r@x", Strings{"b@y", "a@y"}), "R|{a@y,b@y}|true|r@x|true"},
      {"name only", redirect("S", "r@x", Strings{"a@y", "b@y"}), "S|{a@y,b@y}|false|r@x|true"},
      {"address only", redirect("R", "s@x", Strings{"a@y", "b@y"}), "R|{a@y,b@y}|true|s@x|true"},
  };
  for (const auto& c : cases) {
    // CASCADE also empties the tables that refer to redirects, so r@x is free again for the next
    // case.
    Exec("truncate redirects cascade");
    const std::string id = AddRedirect("R", "r@x", {"a@y", "b@y"});
    // The insert gives the row a time of its own; setting a known one makes an untouched
    // updated_at recognisable.
    Exec("update redirects set updated_at = $1", {kPast});
    types::Redirect edit = c.edit;
    edit.Rid = id;
    const Status st = EditRedirect(ctx, *registry, kSource, edit);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    EXPECT_EQ(redirectRow(id), c.want) << c.name;
  }

  AddUser("u@x");
  // The redirect of the last case is still there and is the only one, so One can fetch its id.
  const std::string id = One("select id::text from redirects");
  const auto before = Snapshot();
  // The new name and destinations are written before the address collides with the user's, so this
  // edit would leave a half-changed redirect without the rollback.
  const Status taken = EditRedirect(ctx, *registry, kSource, redirect("New", "u@x", Strings{"z@y"}, id));
  ASSERT_FALSE(taken);
  EXPECT_EQ(pgdb::SQLState(taken.error()), "23505");
  // The id is a well-formed UUID that no redirect has, so the failure is the missing row and not a
  // malformed id.
  const Status none =
      EditRedirect(ctx, *registry, kSource, redirect("X", "x@x", std::nullopt, "00000000-0000-0000-0000-000000000001"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), pgdb::ErrNoRows));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(RedirectsTest, ListingDeleteAndRowReaders) {
  EXPECT_EQ(GetRedirects(ctx, *registry, kSource).value(), std::vector<types::Redirect>{});
  // Z is inserted before A, so the expected order can only come from sorting by address.
  const std::string z = AddRedirect("Z", "z@x", {"d@y"});
  const std::string a = AddRedirect("A", "a@x", {});
  EXPECT_EQ(GetRedirects(ctx, *registry, kSource).value(),
            (std::vector<types::Redirect>{redirect("A", "a@x", Strings{}, a), redirect("Z", "z@x", Strings{"d@y"}, z)}));

  ASSERT_TRUE(DeleteRedirect(ctx, *registry, kSource, z));
  // The second delete finds no row and must still succeed.
  ASSERT_TRUE(DeleteRedirect(ctx, *registry, kSource, z));
  // Only a@x is left, so the address of the deleted redirect went with it.
  EXPECT_EQ(Rows("select email from emails"), Strings{"a@x"});

  // The readers: no row is ErrNoRows as it is for getOneStruct, and an empty list for the others.
  const std::string sql = "select name, email from redirects r join emails e on e.redirect_id = r.id where name = $1";
  EXPECT_EQ(getOneStruct<structs::Redirect>(ctx, *registry, kSource, sql, {"A"}).value(),
            (structs::Redirect{"A", "a@x"}));
  auto none = getOneStruct<structs::Redirect>(ctx, *registry, kSource, sql, {"Q"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), pgdb::ErrNoRows);
  EXPECT_EQ(getStructs<structs::Redirect>(ctx, *registry, kSource, sql, {"Q"}).value(),
            std::vector<structs::Redirect>{});
  EXPECT_EQ(getSlice<std::string>(ctx, *registry, kSource, "select name from redirects where name = $1", {"Q"}).value(),
            Strings{});
  // The source has no settings, so the call fails before the statement matters. UnTrace strips the
  // added trace so that the bare message can be compared.
  auto unknown = getStructs<structs::Redirect>(ctx, *registry, "nowhere", sql, {"A"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(trace::UnTrace(unknown.error()).Message(), "no settings for this source id");
}

}  // namespace
}  // namespace vesk::plugins::userdb::pgsql::sql
