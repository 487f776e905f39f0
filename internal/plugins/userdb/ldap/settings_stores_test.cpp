// An LDAP source's settings carried from the SQLite settings store to the PostgreSQL one, as the
// settings-migration command does, and removed there, checked with plain SQL.
#include <gmock/gmock.h>

#include "internal/testsupport/storepair/query_rows.hpp"
#include "internal/testsupport/storepair/settings_stores.hpp"
#include "internal/plugins/userdb/ldap/full_record_test.hpp"
#include "internal/plugins/userdb/ldap/ldap.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::userdb::ldap {
namespace {

using structs::LdapConnectionParams;
using testing::Full;
using testsupport::memsettings::ScopedActive;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LdapSettingsStoresTest : public testsupport::storepair::SettingsStoresTest {
protected:
  // Each key of the source in the SQLite store with its number of values, "key/count".
  std::vector<std::string> sourceKeys(std::string_view id) {
    // The left join keeps a name that has no values, and count(p.id) skips NULLs, so such a key
    // appears as "key/0" instead of vanishing from the list.
    return testsupport::storepair::QueryRows(
        ctx, (dir / "settingsdb.sqlite3").string(),
        fmt::format("select n.name, count(p.id) from names n left join param_values p "
                    "on p.name_id = n.id where n.name like 'plugins|1|ldapUserDB|{}|%' "
                    "group by n.name order by n.name",
                    id));
  }
  // The target's rows of the source as "key/int/float/str/bool", NULL as "NULL".
  std::vector<std::string> targetKeys(std::string_view id) {
    std::vector<std::string> out;
    // The prefix ends in "|", so "corp" does not match a source whose id merely begins with it.
    // Collation "C" sorts by bytes whatever the database's locale, which the checks on rows[0] and
    // rows[1] rely on.
    auto rows = admin->Query(ctx,
                             "select name, int_value::text, float_value::text, str_value::text, "
                             "bool_value::text from settings where starts_with(name, $1) "
                             "order by name collate \"C\"",
                             {fmt::format("plugins|1|ldapUserDB|{}|", id)});
    EXPECT_TRUE(rows) << rows.error().Message();
    // EXPECT_TRUE records the failure but goes on, so the failed result must not be dereferenced
    // below.
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string line;
      for (int c = 0; c < 5; ++c) {
        line += (c ? "/" : "") + row.At<std::optional<std::string>>(c).value().value_or("NULL");
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(LdapSettingsStoresTest, LdapSettingsReadTheSameInBothStores) {
  ldapUserDB db;
  base::SettingsRecord read;
  {
    // The block ends this store's activation before the target is activated; read is declared
    // outside it to carry the record across.
    ScopedActive active(source);
    ASSERT_TRUE(db.SetSettings(ctx, "corp", Full()));
    const auto keys = sourceKeys("corp");
    // One name for each field of the record; the SourceIDs list lies outside the source's prefix
    // and is not counted.
    EXPECT_EQ(keys.size(), 42u);
    EXPECT_THAT(std::vector<std::string>(keys.begin(), keys.begin() + 3),
                ElementsAre("plugins|1|ldapUserDB|corp|AliasMailAttr/1",
                            "plugins|1|ldapUserDB|corp|AliasObjectclass/1",
                            "plugins|1|ldapUserDB|corp|AliasRedirectAttr/1"));
    read = *db.GetSettings(ctx, "corp");
  }
  // Checked before the second store is touched, so a loss in the first one is not blamed on the
  // transfer.
  EXPECT_EQ(std::any_cast<LdapConnectionParams>(read), Full());

  ScopedActive active(target);
  ASSERT_TRUE(db.SetSettings(ctx, "corp", read));
  // A second source with the same record gives the deletion below a neighbour that must survive.
  ASSERT_TRUE(db.SetSettings(ctx, "branch", read));
  EXPECT_EQ(std::any_cast<LdapConnectionParams>(*db.GetSettings(ctx, "corp")), Full());
  const auto rows = targetKeys("corp");
  ASSERT_EQ(rows.size(), 42u);
  EXPECT_EQ(rows[0], "plugins|1|ldapUserDB|corp|AliasMailAttr/NULL/NULL/{mail}/NULL");
  EXPECT_EQ(rows[1], "plugins|1|ldapUserDB|corp|AliasObjectclass/NULL/NULL/{mailAlias}/NULL");
  // Returns what follows the key. The "/" closing the key matters: without it "MasterUserGroup"
  // would also match "MasterUserGroupNameAttr". A field without a row gives "missing", so the
  // comparison fails with a readable value.
  const auto row = [&](std::string_view field) {
    const std::string key = fmt::format("plugins|1|ldapUserDB|corp|{}/", field);
    for (const auto& r : rows) {
      if (r.starts_with(key)) return r.substr(key.size());
    }
    return std::string("missing");
  };
  EXPECT_EQ(row("CacheTTL"), "{30}/NULL/NULL/NULL");
  EXPECT_EQ(row("GALCacheTTL"), "{60}/NULL/NULL/NULL");
  // Both URLs sit in one array in the string column, in their given order.
  EXPECT_EQ(row("ConnectURIs"),
            "NULL/NULL/{ldap://ldap1.example.com:389,ldaps://ldap2.example.com}/NULL");
  // A boolean is stored as a plain value, without the array braces that integers and strings have.
  EXPECT_EQ(row("EmailGroups"), "NULL/NULL/NULL/true");
  // PostgreSQL quotes an array element that contains a space, hence the inner quotes.
  EXPECT_EQ(row("ConnectPassword"), "NULL/NULL/{\"Pa$$ word\"}/NULL");

  ASSERT_TRUE(db.DelSettings(ctx, "corp"));
  EXPECT_THAT(targetKeys("corp"), IsEmpty());
  EXPECT_EQ(targetKeys("branch").size(), 42u);
  // Deleting the source also took its id out of the list, leaving just the neighbour.
  EXPECT_THAT(targetRows("plugins|1|ldapUserDB|SourceIDs"),
              ElementsAre("plugins|1|ldapUserDB|SourceIDs/NULL/{branch}"));
}

}  // namespace
}  // namespace vesk::plugins::userdb::ldap
