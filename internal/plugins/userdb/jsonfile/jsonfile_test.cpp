/*
 * Checks jsonUserDB's settings calls, lookups and domain rename against a test settings store and
 * source files in a temporary folder. The first fixture compares what settings calls leave in the
 * store, key by key, and tries the folder check. The second adds a filled source and compares
 * lookups with the records written there. Writes go through db and are inspected in the store, or
 * go straight to the file and are read through db, so matching mistakes in both directions cannot
 * cancel out.
 */
#include "internal/plugins/userdb/jsonfile/jsonfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/jsonfile/jerrors/jerrors.hpp"
#include "internal/plugins/userdb/jsonfile/udb/source_fixture_test.hpp"
#include "internal/plugins/userdb/records.hpp"

namespace vesk::plugins::userdb::jsonfile {
namespace {

namespace trace = common::trace;
using structs::JsonFileParams;
using ::testing::ElementsAre;
using testing::Gal;
using ::testing::IsEmpty;
using testing::MakeGroup;
using testing::MakeRedirect;
using testing::MakeUser;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testsupport::memsettings::Row;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

// Spelled out instead of built from sdbPluginRoot, so that a change of the stored key layout fails
// here.
const std::string kList = "plugins|1|jsonFileUserDB|SourceIDs";

std::string Key(std::string_view id, std::string_view field) {
  return fmt::format("plugins|1|jsonFileUserDB|{}|{}", id, field);
}

// Comparing a whole Row also expects its other fields to be at their defaults.
Row Strings(std::vector<std::string> values) {
  Row r;
  r.Strings = std::move(values);
  return r;
}

class JsonUserDBTest : public testing::SourceTest {
 protected:
  // A failed read is recorded and yields default params. The cast throws if the record has any
  // other type.
  JsonFileParams Settings(std::string_view id) {
    auto r = db.GetSettings(ctx, id);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    return std::any_cast<JsonFileParams>(*r);
  }

  jsonUserDB db;
};

TEST_F(JsonUserDBTest, IdentityAndDefaults) {
  EXPECT_EQ(*db.GetName(ctx), "jsonFileUserDB");
  EXPECT_EQ(*db.GetPType(ctx), 1);
  EXPECT_EQ(*db.GetDesc(ctx), "JSON File User DB");
  EXPECT_TRUE(db.Init(ctx));
  EXPECT_EQ(std::any_cast<JsonFileParams>(*db.GetEmptySettings(ctx)), JsonFileParams{});
  // Ties the hand-written root to the kind and name it repeats.
  EXPECT_EQ(sdbPluginRoot, fmt::format("plugins|{}|{}", PType, Name));
}

TEST_F(JsonUserDBTest, SettingsCopiedFromOneStoreToAnotherReadTheSame) {
  // Outer spaces are trimmed from both fields before they are stored.
  ASSERT_TRUE(db.SetSettings(ctx, "Main", JsonFileParams{"  /var/lib/dir ", " Admins "}));
  const JsonFileParams written = Settings("Main");
  EXPECT_EQ(written, (JsonFileParams{"/var/lib/dir", "Admins"}));

  auto target = std::make_shared<Store>();
  {
    // The same db object follows the switch because it looks up the active store on each call; the
    // earlier store returns at the closing brace.
    ScopedActive switched(target);
    ASSERT_TRUE(db.SetSettings(ctx, "Main", written));
    EXPECT_EQ(Settings("Main"), written);
    // The list holds the id in lower case, yet the source is still found as "Main".
    EXPECT_EQ(target->Stored(kList), Strings({"main"}));
    EXPECT_EQ(target->Stored(Key("Main", "Dir")), Strings({"/var/lib/dir"}));
    EXPECT_EQ(target->Stored(Key("Main", "MasterUsersGroup")), Strings({"Admins"}));
  }
}

TEST_F(JsonUserDBTest, SetSettingsListsASourceOnceAndOverwritesItsKeys) {
  ASSERT_TRUE(db.SetSettings(ctx, "s1", JsonFileParams{"/a", "g"}));
  // The second call must not list the id again, and its empty group must overwrite "g" instead of
  // being skipped as unset.
  ASSERT_TRUE(db.SetSettings(ctx, "s1", JsonFileParams{"/b", ""}));
  EXPECT_EQ(store->Stored(kList), Strings({"s1"}));
  EXPECT_EQ(Settings("s1"), (JsonFileParams{"/b", ""}));
}

TEST_F(JsonUserDBTest, SetSettingsRefusesAnotherRecordTypeAndWritesNothing) {
  // Drops the calls made during set-up, so the empty call list below shows that the type is
  // checked before the store is even read.
  store->ClearCalls();
  auto s = db.SetSettings(ctx, "s1", userdb::ConnParams{});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("wrong type \n\nTRACE:"));
  EXPECT_THAT(store->Calls(), IsEmpty());
}

TEST_F(JsonUserDBTest, AFailedWriteStopsAndIsReturnedTraced) {
  // Only the write of the group key fails; an empty Error lets other operations through.
  store->SetFault([](std::string_view op, std::string_view key) {
    return op == "SetString" && key.ends_with("|MasterUsersGroup") ? NewError("disk full")
                                                                   : Error();
  });
  auto s = db.SetSettings(ctx, "s1", JsonFileParams{"/a", "g"});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("disk full \n\nTRACE:"));
  // Dir is written before the failing key and stays, as nothing is rolled back.
  EXPECT_EQ(store->Stored(Key("s1", "Dir")), Strings({"/a"}));
}

TEST_F(JsonUserDBTest, GetSettingsOfAnUnlistedSourceFails) {
  auto r = db.GetSettings(ctx, "nope");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("no settings for this source id \n\nTRACE:"));
}

TEST_F(JsonUserDBTest, DelSettingsRemovesExactlyTheSourcesKeysAndKeepsItsFile) {
  AddSource("gone", tmp);
  ASSERT_TRUE(db.SetSettings(ctx, "kept", JsonFileParams{"/k", "m"}));
  // This key carries the same id outside the plug-in's root, so the deletion must not touch it.
  ASSERT_TRUE(store->SetString(ctx, "UserDBProviders|gone|Name", "Gone"));
  ASSERT_TRUE(db.NormalEmail(ctx, "gone", "x@y.z"));  // creates the file

  ASSERT_TRUE(db.DelSettings(ctx, "gone"));
  EXPECT_EQ(store->Stored(kList), Strings({"kept"}));
  EXPECT_EQ(store->Stored(Key("gone", "Dir")), std::nullopt);
  EXPECT_EQ(store->Stored(Key("gone", "MasterUsersGroup")), std::nullopt);
  EXPECT_EQ(store->Stored(Key("kept", "Dir")), Strings({"/k"}));
  EXPECT_EQ(store->Stored(Key("kept", "MasterUsersGroup")), Strings({"m"}));
  EXPECT_EQ(store->Stored("UserDBProviders|gone|Name"), Strings({"Gone"}));
  EXPECT_TRUE(std::filesystem::exists(tmp + "/jsonUserDB_gone.gob"));

  auto again = db.DelSettings(ctx, "gone");
  ASSERT_FALSE(again);
  // Compared in full, since this error is plain; the traced one below can only be matched by its
  // start.
  EXPECT_EQ(again.error().Message(), "no such sourceID");
  EXPECT_THAT(db.GetSettings(ctx, "gone").error().Message(),
              StartsWith("no settings for this source id"));
}

TEST_F(JsonUserDBTest, CheckCreatesAndRemovesATestFileInTheSourcesFolder) {
  // Two folder levels are missing: Check creates both, and leaves the folders but not its test
  // file.
  AddSource("ok", tmp + "/new/dir");
  ASSERT_TRUE(db.Check(ctx, "ok", "ignored@x.org"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp + "/new/dir"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp + "/new/dir"));

  // A regular file stands where a folder is needed, and the error names that part of the path, not
  // the last one.
  std::ofstream(tmp + "/plain") << "x";
  AddSource("blocked", tmp + "/plain/dir");
  auto s = db.Check(ctx, "blocked", "");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("mkdir " + tmp + "/plain: Not a directory"));

  AddSource("folder", tmp);
  // Check's test file is named after the source id, so a folder called folder.gob blocks it.
  std::filesystem::create_directory(tmp + "/folder.gob");
  s = db.Check(ctx, "folder", "");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith(tmp + "/folder.gob is a directory \n\nTRACE:"));

  s = db.Check(ctx, "unlisted", "");
  ASSERT_FALSE(s);
  // Direct equality holds because Check returns this error untraced; the reads below need
  // trace::Is.
  EXPECT_EQ(s.error(), jerrors::ErrNoSuchID);
}

class JsonReadTest : public JsonUserDBTest {
 protected:
  // Addresses mix upper and lower case, and some belong to other.org, so lookups must ignore case
  // and a rename must tell the domains apart.
  void SetUp() override {
    JsonUserDBTest::SetUp();
    structs::JsonDB d;
    d.Users = {
        MakeUser("u1", "Ann@Example.com", "", "Ann", std::vector<std::string>{"alias@example.com"},
                 100),
        MakeUser("u2", "bob@example.com", "", "Bob"),
        MakeUser("u3", "cy@other.org", "", "Cy"),
    };
    // Bob is only in Ops and Ops is inside Staff, which makes him a Staff member through nesting
    // alone.
    auto staff = MakeGroup("g1", "Staff", "staff@example.com", std::vector<std::string>{"u1"},
                           std::vector<std::string>{"g2"});
    staff.AlternateEmails = std::vector<std::string>{"all@EXAMPLE.com"};
    d.Groups = {staff, MakeGroup("g2", "Ops", "ops@example.com", std::vector<std::string>{"u2"})};
    d.Redirects = {MakeRedirect("r1", "fw@example.com", {"Ext@Example.COM", "x@other.org"}, "Fw")};
    source = SourceWith("src", d);
  }
  udb::LoadedJson source;
};

TEST_F(JsonReadTest, LookupsAnswerFromTheFile) {
  // The search ignores the space and the case, and the answer keeps the stored spelling.
  EXPECT_EQ(*db.UserByEmail(ctx, "src", " ANN@example.com"), "Ann@Example.com");
  // An alternate address does not count as a user's own here; ExpandAlias is the call that
  // resolves it.
  auto alt = db.UserByEmail(ctx, "src", "alias@example.com");
  ASSERT_FALSE(alt);
  EXPECT_TRUE(trace::IsTracedError(alt.error()));
  EXPECT_TRUE(trace::Is(alt.error(), jerrors::ErrNoSuchUserEmail));
  EXPECT_THAT(*db.ExpandAlias(ctx, "src", "alias@example.com"), ElementsAre("Ann@Example.com"));
  // An unknown address is an empty answer here and a quota of -1 below, not an error.
  EXPECT_EQ(*db.NormalEmail(ctx, "src", "nobody@example.com"), "");
  EXPECT_EQ(*db.UserQuotaMB(ctx, "src", "ann@example.com"), 100);
  EXPECT_EQ(*db.UserQuotaMB(ctx, "src", "nobody@example.com"), -1);
  // The direct group comes first, then the one reached through nesting.
  EXPECT_THAT(*db.GetUserGroups(ctx, "src", "bob@example.com"), ElementsAre("Ops", "Staff"));
  EXPECT_THAT(*db.GetUserGroups(ctx, "src", "nobody@example.com"), IsEmpty());
  EXPECT_TRUE(*db.UserIsMemberOfGroup(ctx, "src", "bob@example.com", "staff"));
  // Nesting works one way: Ann is in Staff, which contains Ops, but that does not put her in Ops.
  EXPECT_FALSE(*db.UserIsMemberOfGroup(ctx, "src", "ann@example.com", "Ops"));
  auto unknown = db.UserIsMemberOfGroup(ctx, "src", "nobody@example.com", "Ops");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), jerrors::ErrNoSuchUserEmail);
  EXPECT_THAT(*db.GetGroupNameList(ctx, "src"), ElementsAre("Staff", "Ops"));
  EXPECT_THAT(*db.GetGroupEmailList(ctx, "src"),
              ElementsAre("staff@example.com", "ops@example.com"));
  // Members of nested groups are included, so Staff gives Ann directly and Bob through Ops.
  EXPECT_THAT(*db.GetGroupMembers(ctx, "src", "STAFF"),
              ElementsAre("Ann@Example.com", "bob@example.com"));
  EXPECT_THAT(*db.GetGroupMembers(ctx, "src", "none"), IsEmpty());
  EXPECT_THAT(*db.GetLdapConnectionUris(ctx, "unlisted"), IsEmpty());
  // A refused login is a successful call with a default AuthResult.
  EXPECT_EQ(*db.Auth(ctx, "src", "ann@example.com", "", false), AuthResult{});
}

TEST_F(JsonReadTest, ListsAreTheStoredRecords) {
  // The casts fix the exact vector types that callers must ask for.
  EXPECT_EQ(std::any_cast<std::vector<types::User>>(*db.GetUsersList(ctx, "src")),
            *source.DB.Users);
  EXPECT_EQ(std::any_cast<std::vector<types::GroupWithMembers>>(*db.GetGroupsList(ctx, "src")),
            *source.DB.Groups);
  EXPECT_EQ(std::any_cast<std::vector<types::Redirect>>(*db.GetRedirectsList(ctx, "src")),
            *source.DB.Redirects);
}

TEST_F(JsonReadTest, GlobalAddressList) {
  // The order is part of the check: groups, then users, then redirects, each as stored.
  EXPECT_THAT(*db.GetGALAllObjectsInfos(ctx, "src"),
              ElementsAre(Gal("Staff", "staff@example.com"), Gal("Ops", "ops@example.com"),
                          Gal("Ann", "Ann@Example.com"), Gal("Bob", "bob@example.com"),
                          Gal("Cy", "cy@other.org"), Gal("Fw", "fw@example.com")));
  // The first star opens the Result and the second the optional. Ann's alternate address appears
  // here but not in her list entry above.
  EXPECT_EQ(**db.GetGALObjectInfo(ctx, "src", "ann@example.com"),
            Gal("Ann", "Ann@Example.com", {"alias@example.com"}));
  EXPECT_EQ(**db.GetGALObjectInfo(ctx, "src", "ops@example.com"), Gal("Ops", "ops@example.com"));
  EXPECT_EQ(**db.GetGALObjectInfo(ctx, "src", "fw@example.com"), Gal("Fw", "fw@example.com"));
  auto none = db.GetGALObjectInfo(ctx, "src", "alias@example.com");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), StartsWith("no user with this email \n\nTRACE:"));
}

TEST_F(JsonReadTest, UnlistedSourceFailsEveryReadTraced) {
  auto r = db.GetGroupNameList(ctx, "other");
  ASSERT_FALSE(r);
  EXPECT_TRUE(trace::Is(r.error(), jerrors::ErrNoSuchID));
  EXPECT_THAT(r.error().Message(), StartsWith("no db with this ID \n\nTRACE:"));
  // An unlisted source makes Auth fail as a call, unlike a wrong password.
  EXPECT_FALSE(db.Auth(ctx, "other", "ann@example.com", "pw", false));
}

TEST_F(JsonReadTest, RenameDomainMovesEveryAddressOfTheOldDomain) {
  ASSERT_TRUE(db.RenameDomain(ctx, "src", "EXAMPLE.com", "New.org"));
  // Loads the file again to show that the rename was saved.
  auto l = udb::LoadJsonDB(ctx, sdbPluginRoot, "src");
  ASSERT_TRUE(l) << l.error().Message();
  const auto& users = *l->DB.Users;
  EXPECT_EQ(users[0].Email, "ann@New.org");
  EXPECT_EQ(*users[0].AlternateEmails, std::vector<std::string>{"alias@New.org"});
  EXPECT_EQ(users[2].Email, "cy@other.org");
  EXPECT_EQ((*l->DB.Groups)[0].Email, "staff@New.org");
  EXPECT_EQ(*(*l->DB.Groups)[0].AlternateEmails, std::vector<std::string>{"all@New.org"});
  EXPECT_EQ((*l->DB.Groups)[0].Name, "Staff");
  EXPECT_EQ((*l->DB.Redirects)[0].Email, "fw@New.org");
  EXPECT_EQ(*(*l->DB.Redirects)[0].Destinations,
            (std::vector<std::string>{"ext@New.org", "x@other.org"}));
}

}  // namespace
}  // namespace vesk::plugins::userdb::jsonfile
