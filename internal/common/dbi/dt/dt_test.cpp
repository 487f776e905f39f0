// The makers and descriptors in statements run against the test server, over tables shaped as the
// PostgreSQL user directory's users and emails. The server's unnest of a bound array is the
// oracle for what arrived.
#include "internal/common/dbi/dt/dt.hpp"

#include <gtest/gtest.h>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/dbi/types/types.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/types/directory.hpp"

namespace vesk::common::dbi::dt {
namespace {

using pgpool::Slice;
using pgpool::Struct;

// The alias shows where a descriptor is written as it is: the column renders as "u"."id", while
// ColName and DelCol leave the table out.
constexpr gq::Table Users{"users", "u"};
constexpr gq::Col UsersID = Users.Column("id");
constexpr gq::Col UsersPassword = Users.Column("password");
constexpr gq::Col UsersDisplayName = Users.Column("display_name");
constexpr gq::Col UsersUpdatedAt = Users.Column("updated_at");
constexpr gq::Table Emails{"emails", "e"};
constexpr gq::Col EmailsEmail = Emails.Column("email");
constexpr gq::Col EmailsMain = Emails.Column("main");
constexpr gq::Col EmailsUserID = Emails.Column("user_id");

// The CHECK on emails adds up three conditions as 0 or 1, so an address belongs to exactly one
// user, group or redirect. The rows inserted below set only user_id, which gives 1 + 0 + 0.
constexpr std::string_view kSchema = R"(
CREATE TABLE users (id uuid NOT NULL PRIMARY KEY DEFAULT gen_random_uuid(), password text NOT NULL,
  display_name text NOT NULL, quota bigint NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(), updated_at timestamptz NOT NULL DEFAULT now());
CREATE TABLE groups (id uuid NOT NULL PRIMARY KEY DEFAULT gen_random_uuid(), name text NOT NULL UNIQUE);
CREATE TABLE redirects (id uuid NOT NULL PRIMARY KEY DEFAULT gen_random_uuid(), name text NOT NULL,
  destinations text[] NOT NULL DEFAULT '{}');
CREATE TABLE emails (email text NOT NULL PRIMARY KEY, main bool NOT NULL DEFAULT false,
  user_id uuid REFERENCES users (id) ON DELETE CASCADE,
  group_id uuid REFERENCES groups (id) ON DELETE CASCADE,
  redirect_id uuid REFERENCES redirects (id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  CHECK ((user_id IS NOT NULL)::int + (group_id IS NOT NULL)::int + (redirect_id IS NOT NULL)::int = 1));
)";

// Texts that would change a statement if they were written into it.
const std::vector<std::string> kNasty = {"it's", "back\\slash", "$1",    "a,b",   "",
                                         "NULL", "{}",          "\"q\"", " pad ", "ünï"};

// Each test starts with the schema created through the pool that the base fixture provides, and
// uses the helpers below to look at a statement's text and at what the server received.
class DtTest : public testsupport::pgtest::PoolTest {
protected:
  void SetUp() override {
    PoolTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be checked here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto conn = pool->Acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE((*conn)->ExecScript(ctx, kSchema));
  }

  // No bound value appears in the statement's text.
  static void expectNoValueInText(const gq::Stmt& s) {
    for (const auto& p : s.Params()) {
      // Values of one or two characters are passed over, since they can occur in the text by
      // chance: a bound "2" is also part of the placeholder "$2".
      if (!p.IsNull() && p.Value().size() > 2) {
        EXPECT_EQ(s.Text().find(p.Value()), std::string::npos) << s.Text();
      }
    }
    for (const auto& v : kNasty) {
      // An empty string is found in any text, and "$1" is a genuine placeholder, so neither can be
      // searched for.
      if (v.size() > 1 && v != "$1") {
        EXPECT_EQ(s.Text().find(v), std::string::npos) << v << " in " << s.Text();
      }
    }
  }

  Result<std::vector<std::string>> unnest(pgdb::Param array) {
    // The array travels as one parameter and unnest turns it into one row per element, so the rows
    // can be compared with the list that was bound.
    gq::Stmt s("SELECT unnest(");
    s.Arg(std::move(array)) << ") AS v";
    return Slice<std::string>(*pool).Query(ctx, s.Text(), s.Params());
  }
};

TEST_F(DtTest, ArraysArriveVerbatim) {
  auto texts = unnest(types::Bind(types::TextArray{kNasty}));
  ASSERT_TRUE(texts) << texts.error().Message();
  EXPECT_EQ(*texts, kNasty);

  // Two spellings of a UUID, one in capitals and one without hyphens. Both come back in the
  // server's form, in lower case with hyphens.
  const std::vector<std::string> ids = {"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", "a0eebc999c0b4ef8bb6d6bb9bd380a12"};
  auto uuids = unnest(types::Bind(types::UUIDArray{ids}));
  ASSERT_TRUE(uuids) << uuids.error().Message();
  EXPECT_EQ(*uuids, (std::vector<std::string>{"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
                                              "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12"}));

  // Absent is NULL, empty is "{}".
  const struct {
    pgdb::Param param;
    const char* want;
  } forms[] = {
      {types::Bind(types::TextArray{}), "null"},
      {types::Bind(types::TextArray{std::vector<std::string>{}}), "{}"},
      {types::Bind(types::UUIDArray{}), "null"},
      {types::Bind(types::UUIDArray{std::vector<std::string>{}}), "{}"},
  };
  for (const auto& f : forms) {
    // The cast shows the array's text form, and coalesce turns NULL into a visible word, so an
    // absent list and an empty one give different results.
    auto got = Slice<std::string>(*pool).Query(ctx, "SELECT coalesce($1::text, 'null')", {f.param});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->at(0), f.want);
  }

  // One bad element is enough to fail the whole list, even next to a valid one.
  auto bad = unnest(types::Bind(types::UUIDArray{std::vector<std::string>{ids[0], "not-a-uuid"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(trace::UnTrace(bad.error()).Message(), "invalid UUID \"not-a-uuid\"");
}

TEST_F(DtTest, DirectoryStatements) {
  // A multi-row insert returning the new ids.
  gq::Stmt insertUsers("INSERT INTO ");
  insertUsers << TabName(Users) << " (" << ColName(UsersPassword) << ", " << ColName(UsersDisplayName)
              << ") VALUES ";
  // Passwords take the list in reverse, so row 0 has "ünï" as its password and "it's" as its
  // display name. With ten entries no row gets the same text twice, and swapped columns would
  // show. Two values for each of ten rows make 20 parameters, hence the "$19, $20" at the end.
  for (size_t i = 0; i < kNasty.size(); ++i) {
    if (i > 0) insertUsers << ", ";
    insertUsers << "(";
    insertUsers.Arg(kNasty[kNasty.size() - 1 - i]) << ", ";
    insertUsers.Arg(kNasty[i]) << ")";
  }
  insertUsers << " RETURNING " << ColName(UsersID);
  EXPECT_TRUE(insertUsers.Text().starts_with(
      R"(INSERT INTO "users" ("password", "display_name") VALUES ($1, $2), ($3, $4),)"))
      << insertUsers.Text();
  EXPECT_TRUE(insertUsers.Text().ends_with(R"(($19, $20) RETURNING "id")")) << insertUsers.Text();
  expectNoValueInText(insertUsers);
  auto ids = Slice<std::string>(*pool).Query(ctx, insertUsers.Text(), insertUsers.Params());
  ASSERT_TRUE(ids) << ids.error().Message();
  // The code below takes the ids in the order of the inserted rows, so that id i belongs to the
  // user whose display name is entry i.
  ASSERT_EQ(ids->size(), kNasty.size());

  // Each user's main address "user<i>@d<i%3>.example" and one alternate "<nasty>@alt.example".
  gq::Stmt insertEmails("INSERT INTO ");
  insertEmails << TabName(Emails) << " (" << ColName(EmailsEmail) << ", " << ColName(EmailsMain) << ", "
               << ColName(EmailsUserID) << ") VALUES ";
  // Each pass adds two rows and six parameters, 60 in all for the ten users. The remainder by 3
  // spreads the main addresses over three domains: users 0, 3, 6 and 9 fall in d0.
  for (size_t i = 0; i < ids->size(); ++i) {
    if (i > 0) insertEmails << ", ";
    insertEmails << "(";
    insertEmails.Arg(fmt::format("user{}@d{}.example", i, i % 3)) << ", ";
    insertEmails.Arg(true) << ", ";
    insertEmails.Arg((*ids)[i]) << "), (";
    insertEmails.Arg(kNasty[i] + "@alt.example") << ", ";
    insertEmails.Arg(false) << ", ";
    insertEmails.Arg((*ids)[i]) << ")";
  }
  ASSERT_TRUE(pool->Exec(ctx, insertEmails.Text(), insertEmails.Params())) << insertEmails.Text();

  // = any over texts: the users of the alternate addresses, the values read back verbatim.
  std::vector<std::string> alternates;
  // The suffix makes even the empty entry a usable address, and keeps these addresses apart from
  // the main ones.
  for (const auto& v : kNasty) alternates.push_back(v + "@alt.example");
  gq::Stmt byEmail("SELECT ");
  // The password and display name can be selected without being grouped because the grouping
  // column is the table's primary key. The WHERE clause lets only alternate addresses through, so
  // each aggregated array holds one element and the main address stays out.
  byEmail << UsersID << ", " << UsersPassword << ", " << UsersDisplayName << ", "
          << ArrayAgg(EmailsEmail) << " AS alternate_emails FROM " << Users << " JOIN " << Emails << " ON "
          << EmailsUserID << " = " << UsersID << " WHERE " << EmailsEmail << " = " << AnyText(alternates)
          << " GROUP BY " << UsersID << " ORDER BY min(" << EmailsEmail << ")";
  expectNoValueInText(byEmail);
  auto users = Struct<vesk::types::User>(*pool).Query(ctx, byEmail.Text(), byEmail.Params());
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), kNasty.size());
  std::vector<std::string> displayNames;
  for (const auto& u : *users) {
    ASSERT_TRUE(u.AlternateEmails);
    ASSERT_EQ(u.AlternateEmails->size(), 1u);
    // The order of the rows depends on how the server sorts text, so each user is matched to its
    // entry by the address and not by its position in the result.
    const size_t i = static_cast<size_t>(std::find(alternates.begin(), alternates.end(), u.AlternateEmails->at(0)) -
                                         alternates.begin());
    ASSERT_LT(i, kNasty.size()) << u.AlternateEmails->at(0);
    EXPECT_EQ(u.DisplayName, kNasty[i]);
    EXPECT_EQ(u.Password, kNasty[kNasty.size() - 1 - i]);
    // Together the three checks show that password, display name and id still belong to the same
    // inserted row.
    EXPECT_EQ(u.Uid, (*ids)[i]);
  }

  // = any over uuids, with now() and a count.
  const std::vector<std::string> some = {(*ids)[0], (*ids)[4]};
  gq::Stmt touch("UPDATE ");
  // The two chosen users get a time one day ahead. The other eight keep the time of their insert,
  // which is already past when the next query compares with now(), so that query counts 2.
  touch << Users << " SET " << ColName(UsersUpdatedAt) << " = " << Now() << " + interval '1 day' WHERE "
        << UsersID << " = " << AnyUUID(some);
  auto touched = pool->Exec(ctx, touch.Text(), touch.Params());
  ASSERT_TRUE(touched) << touch.Text() << ": " << touched.error().Message();
  // Exec reports the number of rows changed, one for each id in the list.
  EXPECT_EQ(*touched, 2);
  gq::Stmt later("SELECT ");
  later << Count1() << " FROM " << Users << " WHERE " << UsersUpdatedAt << " > " << Now();
  auto laterCount = Slice<int64_t>(*pool).Query(ctx, later.Text(), later.Params());
  ASSERT_TRUE(laterCount) << laterCount.error().Message();
  EXPECT_EQ(*laterCount, std::vector<int64_t>{2});

  // split_part: main addresses per domain.
  gq::Stmt perDomain("SELECT d || ':' || n FROM (SELECT ");
  perDomain << SplitPart(EmailsEmail, "@", 2) << " AS d, " << Count1() << " AS n FROM " << Emails << " WHERE "
            << EmailsMain << " GROUP BY 1) c ORDER BY 1";
  EXPECT_EQ(perDomain.Text(),
            R"(SELECT d || ':' || n FROM (SELECT split_part("e"."email", $1, $2) AS d, count(1) AS n )"
            R"(FROM "emails" AS "e" WHERE "e"."main" GROUP BY 1) c ORDER BY 1)");
  auto domains = Slice<std::string>(*pool).Query(ctx, perDomain.Text(), perDomain.Params());
  ASSERT_TRUE(domains) << domains.error().Message();
  // Ten users spread by the remainder of 3 give 4, 3 and 3.
  EXPECT_EQ(*domains, (std::vector<std::string>{"d0.example:4", "d1.example:3", "d2.example:3"}));

  // A delete on the bare table names the bare column.
  gq::Stmt del("DELETE FROM ");
  const std::vector<std::string> gone = {alternates[2], alternates[5]};
  // The statement names the table without its alias, so a column written as "e"."email" would
  // refer to a table that the statement does not have.
  del << TabName(Emails) << " WHERE " << DC(EmailsEmail) << " = " << AnyText(gone) << " RETURNING "
      << DC(EmailsEmail);
  EXPECT_EQ(del.Text(), R"(DELETE FROM "emails" WHERE "email" = any($1) RETURNING "email")");
  auto deleted = Slice<std::string>(*pool).Query(ctx, del.Text(), del.Params());
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->size(), 2u);
  auto left = Slice<int64_t>(*pool).Query(ctx, "SELECT count(1) FROM emails WHERE NOT main");
  ASSERT_TRUE(left) << left.error().Message();
  // Ten alternate addresses less the two deleted leave eight, which shows that no other row was
  // removed.
  EXPECT_EQ(*left, std::vector<int64_t>{static_cast<int64_t>(kNasty.size()) - 2});
}

}  // namespace
}  // namespace vesk::common::dbi::dt
