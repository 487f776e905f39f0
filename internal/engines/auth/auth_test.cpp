/*
 * Drives AuthHelper through the login fixture's callbacks and fake storage, and AuthFailed against
 * fake and real settings stores. One table covers the outcomes of a login; the tests after it look
 * at what a result alone does not show, such as which addresses had their password checked, which
 * storage calls were made and in what order, and what was logged. The ban cycle runs the same
 * steps on SQLite and PostgreSQL and reads the counter by SQL, past the store under test.
 */
#include "internal/engines/auth/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/engines/auth/login_fixture_test.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/storepair/settings_stores.hpp"

namespace vesk::engines::auth {
namespace {

namespace trace = common::trace;
using testsupport::fakeplugins::JournalCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Strings = std::vector<std::string>;

// The fixture supplies the context, the stores, the groups map, the list of checked addresses and
// the Check() and Find() callbacks used below.
class AuthHelperTest : public testing::LoginTest {};

// The message a failed AuthHelper gave: plain ones exactly, traced ones with their trace lines.
void ExpectError(const Error& err, std::string_view text, bool traced) {
  // A traced message goes on after the text, so its beginning is compared. A plain one is compared
  // whole, which also shows that no trace was added.
  if (traced) {
    EXPECT_THAT(err.Message(), StartsWith(std::string(text) + " \n\nTRACE:"));
  } else {
    EXPECT_EQ(err.Message(), text);
  }
}

TEST_F(AuthHelperTest, MasterAndOrdinaryLogins) {
  // One login with its settings and its expected outcome. The setters work on a temporary and
  // return a reference to it, so a row can be chained together inside the list below. The vector
  // copies it before the temporary ends; such a reference must not be kept longer.
  struct Row {
    Row(std::string n, std::string l, std::string p)
        : name(std::move(n)), login(std::move(l)), password(std::move(p)) {}
    Row&& Sep(std::string s) && { sep = std::move(s); return std::move(*this); }
    Row&& Cross() && { cross = true; return std::move(*this); }
    Row&& Archived() && { archived = true; return std::move(*this); }
    Row&& SharedFor(Strings names) && { sharedFor = std::move(names); return std::move(*this); }
    Row&& Opens(std::string box, std::string m = "") && {
      mailbox = std::move(box);
      master = std::move(m);
      return std::move(*this);
    }
    Row&& Fails(std::string e, bool t = false) && {
      error = std::move(e);
      traced = t;
      return std::move(*this);
    }

    std::string name, login, password;
    // The rows share this separator unless Sep() replaces it.
    std::string sep = "*";
    bool cross = false;
    bool archived = false;
    Strings sharedFor;
    std::string mailbox, master;  // expected when error is empty
    std::string error;
    bool traced = false;  // the error carries trace lines
  };
  const std::string ann = "ann@example.com", boss = "boss@example.com";
  // An accepted password is the name before the "@" with "pw" added. boss and far get in without a
  // grant, as directory masters, while pal depends on SharedFor. ghost passes the password check
  // but resolves to no mailbox, so that row reaches the lookup and fails there.
  const std::vector<Row> rows = {
      Row("ordinary", "Ann@Example.COM", "annpw").Opens(ann),
      Row("ordinary, wrong password", ann, "x").Fails("auth failed"),
      Row("directory master", "ann@example.com*boss@example.com", "bosspw").Opens(ann, boss),
      Row("master name as written, blanks trimmed", " ann@example.com * Boss@Example.com ", "bosspw")
          .Opens(ann, "Boss@Example.com"),
      Row("master with the mailbox's password", "ann@example.com*boss@example.com", "annpw")
          .Fails("auth failed"),
      Row("shared access by user", "ann@example.com*pal@example.com", "palpw")
          .SharedFor({"pal@example.com"})
          .Opens(ann, "pal@example.com"),
      Row("shared access by group", "ann@example.com*pal@example.com", "palpw")
          .SharedFor({"Helpers"})
          .Opens(ann, "pal@example.com"),
      Row("no shared access", "ann@example.com*pal@example.com", "palpw")
          .Fails("shared access for master-user not found", true),
      Row("cross-domain off", "ann@example.com*far@other.org", "farpw")
          .Fails("invalid master user domain"),
      Row("cross-domain on", "ann@example.com*far@other.org", "farpw").Cross().Opens(ann, "far@other.org"),
      Row("archived, own user", ann, "annpw").Archived().Fails("user is archived"),
      Row("archived, directory master", "ann@example.com*boss@example.com", "bosspw")
          .Archived()
          .Opens(ann, boss),
      Row("archived, shared access", "ann@example.com*pal@example.com", "palpw")
          .Archived()
          .SharedFor({"pal@example.com"})
          .Fails("user is archived"),
      Row("unresolved", "ghost@example.com", "ghostpw")
          .Fails("user mailbox for master-user not found", true),
      Row("unresolved mailbox of a master login", "nobody@example.com*boss@example.com", "bosspw")
          .Fails("user mailbox for master-user not found", true),
      Row("no @", "ann", "annpw").Fails("invalid email address: ann", true),
      Row("separator first", "*boss@example.com", "bosspw").Fails("invalid master user login format"),
      Row("separator last", "ann@example.com* ", "bosspw").Fails("invalid master user login format"),
      Row("a third part is ignored", "ann@example.com*boss@example.com*x", "bosspw").Opens(ann, boss),
      Row("empty separator: ordinary login", ann, "annpw").Sep("").Opens(ann),
      Row("two-character separator", "ann@example.com%%boss@example.com", "bosspw")
          .Sep("%%")
          .Opens(ann, boss),
  };
  // Set once for the whole table: pal is in Helpers in each row, so the difference between his
  // rows comes from the names granted access.
  groups["pal@example.com"] = {"Helpers"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Settings and storage answers are written anew for each row, defaults included, because the
    // rows share one store and one storage.
    ASSERT_TRUE(store->SetString(ctx, "MasterUserSep", row.sep));
    ASSERT_TRUE(store->SetBool(ctx, "AllowCrossDomainSharedAccess", row.cross));
    storage->SetAnswers(false, row.archived);
    storage->SetSharedAccessFor(row.sharedFor);
    auto got = AuthHelper(ctx, row.login, row.password, Check(), Find());
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, (Login{row.mailbox, row.master}));
    } else {
      ASSERT_FALSE(got);
      ExpectError(got.error(), row.error, row.traced);
    }
  }
}

// The same login would open the mailbox with "*" as separator. Here the whole text is treated as
// one address, so boss's password is not asked about and the storage is not called. The test
// leaves open at which step the login fails.
TEST_F(AuthHelperTest, AnEmptySeparatorTurnsMasterLoginsOff) {
  ASSERT_TRUE(store->SetString(ctx, "MasterUserSep", ""));
  EXPECT_FALSE(AuthHelper(ctx, "ann@example.com*boss@example.com", "bosspw", Check(), Find()));
  EXPECT_THAT(checked, Not(Contains("boss@example.com")));
  EXPECT_THAT(storage->MailboxCalls(), IsEmpty());
}

TEST_F(AuthHelperTest, SharedAccessIsAskedWithTheUsersGroupsAndHimself) {
  ASSERT_TRUE(store->SetString(ctx, "MasterUserSep", "*"));
  groups["pal@example.com"] = {"Helpers", "Staff"};
  // The grant goes to the second of the two groups, so the login succeeds just when the full list
  // is handed over and not merely its first name.
  storage->SetSharedAccessFor({"Staff"});
  ASSERT_TRUE(AuthHelper(ctx, "ann@example.com*pal@example.com", "palpw", Check(), Find()));
  const auto calls = storage->MailboxCalls();
  // PrepareInbox comes before both questions. The archive question is among the calls because pal
  // is no directory master; for one, AuthHelper would skip it and the sharing question.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Op, "PrepareInbox");
  EXPECT_EQ(calls[1].Op, "IsMailboxArchived");
  // Compared whole: the operation, the domain, the mailbox and the names asked about. The groups
  // come first and the user's own address last, in the order AuthHelper builds the list.
  EXPECT_EQ(calls[2], (testsupport::fakeplugins::MailboxCall{
                          "CheckMailboxSharedAccess", "example.com", "ann@example.com",
                          {"Helpers", "Staff", "pal@example.com"}}));
}

// The failure is reported twice: the caller gets the storage's error with a trace, and the journal
// gets a line naming the mailbox and the user. groupsCount is 1 because the user's own address is
// not counted.
TEST_F(AuthHelperTest, AFailedSharedAccessQuestionIsADebugLineAndTheError) {
  JournalCapture journal;
  ASSERT_TRUE(store->SetString(ctx, "MasterUserSep", "*"));
  groups["pal@example.com"] = {"Helpers"};
  storage->SetSharedAccessError(NewError("storage down"));
  auto got = AuthHelper(ctx, "ann@example.com*pal@example.com", "palpw", Check(), Find());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("storage down \n\nTRACE:"));
  EXPECT_THAT(journal.Lines(),
              Contains("[DEBUG] CheckMailboxSharedAccess failed. returnUser: 'ann@example.com', "
                       "user: 'pal@example.com', groupsCount: 1"));
}

TEST_F(AuthHelperTest, AnAddressWithoutAtFailsBeforeThePasswordCheck) {
  EXPECT_FALSE(AuthHelper(ctx, "ann", "annpw", Check(), Find()));
  // The password callback records each address it is asked about, so an empty list means that it
  // was not called.
  EXPECT_THAT(checked, IsEmpty());
}

// Failed-login counting against a real store of each kind.
class AuthFailedStoresTest : public testsupport::storepair::SettingsStoresTest {
 protected:
  // The failed_auth counter of the address in the active store's database; -1 without a row.
  int64_t Counter(bool sqlite, const std::string& ip) {
    // SQLite is read from its file and PostgreSQL through the admin connection. A missing row
    // gives -1, which no counter can have, so a removed counter is told apart from one that stands
    // at 0.
    if (sqlite) {
      const auto rows = testsupport::storepair::QueryRows(
          ctx, (dir / "settingsdb.sqlite3").string(),
          fmt::format("select attempts from failed_auth where ip = '{}'", ip));
      return rows.empty() ? -1 : std::stoll(rows[0]);
    }
    // Cast to text so that the value is parsed from a string, as in the SQLite branch.
    auto rows = admin->Query(ctx, "select attempts::text from failed_auth where ip = $1", {ip});
    // A failed EXPECT does not leave the function, so the next line tests rows again before it is
    // used.
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows || rows->Empty()) return -1;
    return std::stoll((*rows)[0].At<std::string>(0).value());
  }

  // Takes one address to its ban with a maximum of 3. The first two failures are counted, the
  // third bans the address and removes its counter, and a fourth starts again at 1.
  void RunBanCycle(const std::shared_ptr<plugins::settingsdb::Plugin>& store, bool sqlite) {
    // AuthFailed finds its store through this handle, so the store under test has to be installed
    // before the first call.
    plugins::settingsdb::Settings.Set(store);
    settings::Init();
    ASSERT_TRUE(store->SetBool(ctx, "AuthSecurity", true));
    ASSERT_TRUE(store->SetInt(ctx, "MaxFailedAuthAttempts", 3));
    ASSERT_TRUE(store->SetInt(ctx, "FailedAuthLookupMinutes", 10));
    const std::string ip = "203.0.113.7";
    JournalCapture journal;
    EXPECT_EQ(AuthFailed(ctx, ip), false);
    EXPECT_EQ(Counter(sqlite, ip), 1);
    EXPECT_EQ(AuthFailed(ctx, ip), false);
    // Placed between the second and third failure on purpose: if addresses shared a counter, this
    // call would be the third and would ban.
    EXPECT_EQ(AuthFailed(ctx, "198.51.100.1"), false);  // another address counts apart
    EXPECT_EQ(AuthFailed(ctx, ip), true);
    // The row is gone, not set back to 0.
    EXPECT_EQ(Counter(sqlite, ip), -1);
    EXPECT_EQ(Counter(sqlite, "198.51.100.1"), 1);
    EXPECT_EQ(store->GetBanList(ctx)->IsBanned(ctx, ip), true);
    EXPECT_EQ(store->GetBanList(ctx)->IsBanned(ctx, "198.51.100.1"), false);
    // AuthFailed does not ask whether an address is already banned. This is a first failure again,
    // so the answer is false although the ban list still holds the address.
    EXPECT_EQ(AuthFailed(ctx, ip), false);
    EXPECT_EQ(Counter(sqlite, ip), 1);
    Strings banned;
    for (const auto& line : journal.Lines()) {
      if (line.find("banned") != std::string::npos) banned.push_back(line);
    }
    // Exactly one line for five calls, so the failures before and after the ban write none.
    EXPECT_THAT(banned, ElementsAre("[Security] Client IP 203.0.113.7 banned."));
  }
};

TEST_F(AuthFailedStoresTest, TheThirdFailureInTheWindowBansOnSQLite) {
  // Stops before the store is touched when the test was skipped or has already failed fatally.
  if (IsSkipped() || HasFatalFailure()) return;
  RunBanCycle(source, true);
}

TEST_F(AuthFailedStoresTest, TheThirdFailureInTheWindowBansOnPostgreSQL) {
  if (IsSkipped() || HasFatalFailure()) return;
  RunBanCycle(target, false);
}

class AuthFailedTest : public testing::LoginTest {};

// AuthSecurity is left unset, which counts as off. With a maximum of 1 a counted failure would ban
// at once, so the answer false shows that nothing was counted.
TEST_F(AuthFailedTest, CountingOffCountsNothingButAFailingWhitelistReadFails) {
  ASSERT_TRUE(store->SetInt(ctx, "MaxFailedAuthAttempts", 1));
  store->ClearCalls();
  EXPECT_EQ(AuthFailed(ctx, "203.0.113.7"), false);
  for (const auto& call : store->Calls()) EXPECT_NE(call.Op, "GetFailedAuthList");

  // Makes the read of this one list fail; for other operations and keys the empty Error means no
  // fault.
  store->SetFault([](std::string_view op, std::string_view key) {
    return op == "GetStringList" && key == "FailedAuthWhitelist" ? NewError("list unreadable")
                                                                 : Error();
  });
  // Counting is still off, yet the call fails, because the whitelist is read before the switch is
  // applied.
  auto r = AuthFailed(ctx, "203.0.113.7");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("list unreadable \n\nTRACE:"));
}

// The maximum is not set here and reads as a number no greater than 1, so a count of 1 is not
// below it and the first failure bans.
TEST_F(AuthFailedTest, UnsetMaximumBansAtTheFirstFailureAndWhitelistedAddressesNever) {
  ASSERT_TRUE(store->SetBool(ctx, "AuthSecurity", true));
  ASSERT_TRUE(store->SetStringList(ctx, "FailedAuthWhitelist", Strings{"192.0.2.0/24"}));
  EXPECT_EQ(AuthFailed(ctx, "192.0.2.5"), false);
  EXPECT_EQ(store->GetBanList(ctx)->IsBanned(ctx, "192.0.2.5"), false);
  EXPECT_EQ(AuthFailed(ctx, "203.0.113.7"), true);
  EXPECT_EQ(store->GetBanList(ctx)->IsBanned(ctx, "203.0.113.7"), true);
}

TEST_F(AuthFailedTest, IPinCIDRlistSkipsBadEntriesAndKeepsFamiliesApart) {
  JournalCapture journal;
  ASSERT_TRUE(store->SetStringList(ctx, "list",
                                   Strings{"not-an-ip", "10.0.0.0/8", "2001:db8::/32", "192.0.2.1"}));
  struct Row {
    std::string ip;
    bool in;
  };
  for (const auto& [ip, in] : std::vector<Row>{{"10.1.2.3", true},
                                               {"192.0.2.1", true},
                                               {"192.0.2.2", false},
                                               {"2001:db8::1", true},
                                               {"::ffff:10.1.2.3", false},
                                               {"11.0.0.1", false},
                                               {"garbage", false}}) {
    auto r = IPinCIDRlist(ctx, "list", ip);
    // Tests that the list could be read; the answer itself is compared on the next line.
    ASSERT_TRUE(r) << ip;
    EXPECT_EQ(*r, in) << ip;
  }
  EXPECT_THAT(journal.Lines(), Contains(HasSubstr("not-an-ip")));
  // A readable entry is not named in the journal, even for the client address that does not parse:
  // that line carries the list's key and the parse error.
  EXPECT_THAT(journal.Lines(), Not(Contains(HasSubstr("10.0.0.0/8"))));
  // A list that was not set is read as empty, so it matches nothing and is no error.
  EXPECT_EQ(IPinCIDRlist(ctx, "unset", "10.1.2.3"), false);
}

}  // namespace
}  // namespace vesk::engines::auth
