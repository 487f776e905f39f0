/*
 * Exercises a source from its settings to its file and back, then the lookups on the loaded
 * directory. The load tests list a source in the in-memory settings, let LoadJsonDB or SaveDB work
 * in a scratch folder, and check bytes, modes, errors and concurrent access. The lookup tests
 * share one small directory whose groups nest in a cycle and whose users carry awkward addresses
 * and digests. Both groups of tests rest on the SourceTest fixture, whose SetUp must have run
 * before a source is added.
 */
#include "internal/plugins/userdb/jsonfile/udb/udb.hpp"

#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/jsonfile/jerrors/jerrors.hpp"
#include "internal/plugins/userdb/jsonfile/udb/source_fixture_test.hpp"

namespace vesk::plugins::userdb::jsonfile::udb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::IsEmpty;
using testing::kRoot;
using testing::MakeGroup;
using testing::MakeRedirect;
using testing::MakeUser;
using testing::ModeOf;
using testing::ReadFile;
using testing::Testdata;
using testing::Unloaded;
using types::GroupWithMembers;
using types::User;

// Fixed Uids, because the saved bytes are compared with a golden file.
const std::string kAnn = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string kBob = "ffeeddccbbaa99887766554433221100";

// The directory that testdata/populated.gob holds.
structs::JsonDB Populated() {
  // Must stay in step with the golden file: the names carry angle brackets, an ampersand, quotes
  // and a non-ASCII letter so that escaping is compared too.
  structs::JsonDB db;
  db.Users = {MakeUser(kAnn, "ann@example.com", PasswordDigest("secret"), "Ann <Admin> & Co",
                       std::vector<std::string>{"a@example.com"}, 1024),
              MakeUser(kBob, "bob@example.com", PasswordDigest("hunter2"), "Bob \"B\" Ünal")};
  auto staff = MakeGroup("11111111111111111111111111111111", "staff", "staff@example.com",
                         std::vector<std::string>{kAnn, kBob});
  // Sets a list that is present but empty, which is a different value from an absent one.
  staff.AlternateEmails = std::vector<std::string>{};
  db.Groups = {staff};
  db.Redirects = {MakeRedirect("22222222222222222222222222222222", "fw@example.com",
                               {"x@other.org"}, "Forward")};
  return db;
}

using LoadTest = testing::SourceTest;

TEST_F(LoadTest, FirstLoadOfAListedSourceCreatesTheEmptyFileInNewFolders) {
  // Neither "a" nor "b" exists yet, so the load has to create both levels; the mode of each is
  // checked below.
  const std::string dir = tmp + "/a/b";
  AddSource("main", dir);

  auto l = LoadJsonDB(ctx, kRoot, "main");
  // Stops the test on failure, since the lines after it dereference the result.
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Path, dir + "/jsonUserDB_main.gob");
  EXPECT_EQ(l->ID, "main");
  EXPECT_EQ(l->DB, structs::JsonDB{});
  EXPECT_EQ(ReadFile(l->Path), Testdata("new_source.gob"));
  EXPECT_EQ(ModeOf(l->Path), 0600u);
  EXPECT_EQ(ModeOf(tmp + "/a"), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  // Nothing but the file and its lock file is left in the folder: no temporary file.
  std::set<std::string> names;
  // Gathers every name in the folder, so the exact comparison also catches a file that should not
  // be there.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"jsonUserDB_main.gob", "jsonUserDB_main.gob.lock"}));
  EXPECT_EQ(ModeOf(l->Path + ".lock"), 0600u);
}

TEST_F(LoadTest, SavedDirectoryMatchesTheGoldenFileAndReadsBack) {
  // SourceWith has already saved the directory. The first check covers the bytes written, and the
  // load after it covers reading them back.
  const auto l = SourceWith("full", Populated());
  EXPECT_EQ(ReadFile(l.Path), Testdata("populated.gob"));
  auto back = LoadJsonDB(ctx, kRoot, "full");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->DB, Populated());
}

TEST_F(LoadTest, ParamsComeFromTheSettingsAndADirWithDotsIsCleaned) {
  AddSource("s1", tmp + "//x/../y/", "Admins");
  auto l = LoadJsonDB(ctx, kRoot, "s1");
  ASSERT_TRUE(l) << l.error().Message();
  // Params keep the folder exactly as set; only Path is cleaned, with "//x/../y/" becoming "/y/".
  EXPECT_EQ(l->Params, (structs::JsonFileParams{tmp + "//x/../y/", "Admins"}));
  EXPECT_EQ(l->Path, tmp + "/y/jsonUserDB_s1.gob");
}

TEST_F(LoadTest, EmptyDirPlacesTheFileInTheWorkingFolder) {
  AddSource("here", "");
  const auto before = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back before the first ASSERT can
  // leave the test; otherwise later tests would run in a folder that TearDown removes.
  std::filesystem::current_path(tmp);
  auto l = LoadJsonDB(ctx, kRoot, "here");
  std::filesystem::current_path(before);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Path, "jsonUserDB_here.gob");
  EXPECT_TRUE(std::filesystem::exists(tmp + "/jsonUserDB_here.gob"));
}

TEST_F(LoadTest, UnlistedSourceFailsUntracedAndCreatesNothing) {
  // Writes the folder setting but leaves the id off the SourceIDs list, so only the missing
  // listing can cause the failure.
  ASSERT_TRUE(store->SetString(ctx, std::string(kRoot) + "|ghost|Dir", tmp));
  auto l = LoadJsonDB(ctx, kRoot, "ghost");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), jerrors::ErrNoSuchID);
  EXPECT_EQ(l.error().Message(), "no db with this ID");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST_F(LoadTest, SourceIdsThatLeaveTheFolderAreRefused) {
  // The last id needs its explicit length of 3; without it the string would end at the NUL and be
  // just "a".
  for (const std::string& id :
       {std::string("../evil"), std::string("a/b"), std::string("x..y"), std::string("a\0b", 3)}) {
    AddSource(id, tmp + "/in");
    auto l = LoadJsonDB(ctx, kRoot, id);
    ASSERT_FALSE(l) << id;
    EXPECT_THAT(l.error().Message(), HasSubstr("invalid source id")) << id;
  }
  // The sources point at "in" below `tmp`; an empty `tmp` shows that the refusal comes before any
  // folder is made.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST_F(LoadTest, ReadsOnlyTheFirstValueWithKeysInAnyCase) {
  AddSource("s", tmp);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load. It mixes key spellings, an unknown key, a null list and trailing text.
  std::ofstream(tmp + "/jsonUserDB_s.gob")
      << R"({"users": [{"uid": "u1", "EMAIL": "x@y.z", "Unknown": 1}], "Redirects": null} trailing)";
  auto l = LoadJsonDB(ctx, kRoot, "s");
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE(l->DB.Users);
  // Fields missing from the JSON must equal the defaults that MakeUser leaves.
  EXPECT_EQ(*l->DB.Users, std::vector<User>{MakeUser("u1", "x@y.z")});
  // A key that is not in the file leaves its list absent.
  EXPECT_FALSE(l->DB.Groups);
}

TEST_F(LoadTest, UndecodableFilesFailTheLoad) {
  struct Case {
    std::string content, error;
  };
  const Case cases[] = {
      {"", "json: invalid JSON: unexpected end of input"},
      // A raw line break in a password: the error names the place, never the text.
      {"{\"Users\": [{\"Password\": \"s3cr-\nt-pw\"}]}", "jsonUserDB_s.gob: json: invalid JSON at line 1, column 31"},
      {R"({"Users": [{"Quota": "ten"}]})", "cannot unmarshal"},
      {R"({"Users": {}})", "cannot unmarshal"},
  };
  AddSource("s", tmp);
  for (const auto& c : cases) {
    // Truncation makes each case replace the previous content of the same source file.
    std::ofstream(tmp + "/jsonUserDB_s.gob", std::ios::trunc) << c.content;
    auto l = LoadJsonDB(ctx, kRoot, "s");
    ASSERT_FALSE(l) << c.content;
    EXPECT_THAT(l.error().Message(), HasSubstr(c.error)) << c.content;
    // Checked for every case, so no decode error may quote the password text from the file.
    EXPECT_THAT(l.error().Message(), Not(HasSubstr("s3cr"))) << c.content;
  }
  // A bare null is valid JSON and loads as the empty directory, unlike the empty file in the cases
  // above.
  std::ofstream(tmp + "/jsonUserDB_s.gob", std::ios::trunc) << "null";
  auto l = LoadJsonDB(ctx, kRoot, "s");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->DB, structs::JsonDB{});
}

TEST_F(LoadTest, AFolderInPlaceOfTheFileFailsLoadAndSave) {
  AddSource("d", tmp);
  // A folder under the source's own file name makes reading fail, and saving must refuse to
  // replace it.
  std::filesystem::create_directory(tmp + "/jsonUserDB_d.gob");
  auto l = LoadJsonDB(ctx, kRoot, "d");
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().Message(), HasSubstr("Is a directory"));

  // Built by hand because the load has just failed and gave no object to save.
  const LoadedJson saved = Unloaded(tmp + "/jsonUserDB_d.gob", "d");
  auto s = saved.SaveDB(ctx);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(),
              ::testing::StartsWith(tmp + "/jsonUserDB_d.gob is a directory \n\nTRACE:"));
}

TEST_F(LoadTest, SaveFailuresAreReturned) {
  std::ofstream(tmp + "/file") << "x";
  // "file" is a regular file, so the folders that the save needs below it cannot be created.
  const LoadedJson l = Unloaded(tmp + "/file/sub/jsonUserDB_x.gob", "x");
  auto s = l.SaveDB(ctx);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("mkdir " + tmp + "/file: Not a directory"));
}

// Loads and saves of one source run side by side; no load and no reader of the bare file may
// ever see a file that a save has only partly written.
TEST_F(LoadTest, ConcurrentLoadsNeverSeeAPartlyWrittenFile) {
  // About 2000 extra users make the file large, which gives a partial write more time to be
  // noticed.
  structs::JsonDB big = Populated();
  for (int i = 0; i < 2000; i++) {
    big.Users->push_back(MakeUser(std::to_string(i), fmt::format("u{}@x.org", i)));
  }
  const auto l = SourceWith("busy", big);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; i++) {
      // Copying `l` keeps its path and id, so each round saves to the same file with only the
      // content changed.
      LoadedJson next = l;
      // Even rounds write 2 users and odd rounds 2002, so a mix of the two contents would equal
      // neither.
      next.DB = (i % 2 == 0) ? Populated() : big;
      EXPECT_TRUE(next.SaveDB(ctx));
    }
    done = true;
  });
  int loads = 0;
  while (!done) {
    auto got = LoadJsonDB(ctx, kRoot, "busy");
    ASSERT_TRUE(got) << got.error().Message();
    // Either content is correct, as the load may fall before or after any save; anything else is a
    // torn read.
    EXPECT_TRUE(got->DB == big || got->DB == Populated());
    // A reader that takes no lock sees a whole file too.
    structs::JsonDB raw;
    // Works without the lock because a save renames a finished file into place.
    EXPECT_TRUE(DecodeJsonDB(ReadFile(l.Path), raw));
    loads++;
  }
  // The writer uses `l`, `big` and the folder, so it must end before they go away.
  writer.join();
  // Guards against a run in which the writer finished before a single load was checked.
  EXPECT_GT(loads, 0);
}

class LookupTest : public testing::SourceTest {
 protected:
  void SetUp() override {
    // The base SetUp makes `tmp`, which SourceWith below writes into.
    testing::SourceTest::SetUp();
    structs::JsonDB db;
    // u2 has a leading blank in its address and the digest of an empty password, and u3 has its
    // digest in upper case; the tests below rely on these oddities.
    db.Users = {
        MakeUser("u1", "Ann@Example.com", PasswordDigest("secret"), "",
                 std::vector<std::string>{"alias@example.com", "ann2@example.com"}, 500),
        MakeUser("u2", " spaced@example.com", PasswordDigest("")),
        MakeUser("u3", "caps@example.com", ToUpper(PasswordDigest("secret"))),
        MakeUser("u4", "dora@example.com", PasswordDigest("pw")),
    };
    // u1 in A; A in B; B in C; C and D nest in each other; u4 in D.
    db.Groups = {
        MakeGroup("gA", "A", "a@example.com", std::vector<std::string>{"u1"}),
        MakeGroup("gB", "B", "b@example.com", std::nullopt, std::vector<std::string>{"gA", "nope"}),
        MakeGroup("gC", "Masters", "c@example.com", std::nullopt,
                  std::vector<std::string>{"gB", "gD"}),
        MakeGroup("gD", "D", "d@example.com", std::vector<std::string>{"u4", "ghost"},
                  std::vector<std::string>{"gC"}),
    };
    // The second destination is spelled with a capital B, so expanding it to group gB depends on
    // case folding.
    db.Redirects = {
        MakeRedirect("r1", "team@example.com", {"out@other.org", "B@example.com"}, "Team")};
    // The group is named "Masters" and the setting says "masters", so master checks also go
    // through the folded name lookup.
    l = SourceWith("s", db, "masters");
  }
  static std::string ToUpper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  LoadedJson l;
};

TEST_F(LookupTest, AddressesMatchTrimmedAndLowerCasedAgainstLowerCasedStoredText) {
  ASSERT_NE(l.UserByEmail("  ann@EXAMPLE.com "), nullptr);
  EXPECT_EQ(l.UserByEmail("  ann@EXAMPLE.com ")->Uid, "u1");
  // Both forms miss: the stored text keeps its leading blank, while the argument's blank is
  // trimmed away before comparing.
  EXPECT_EQ(l.UserByEmail("spaced@example.com"), nullptr);
  EXPECT_EQ(l.UserByEmail(" spaced@example.com"), nullptr);
  EXPECT_EQ(l.UserByAlternate("ANN2@example.com")->Uid, "u1");
  EXPECT_EQ(l.GroupByName("masters")->Gid, "gC");
  EXPECT_EQ(l.GroupByEmail("D@EXAMPLE.COM")->Gid, "gD");
  EXPECT_EQ(l.RedirectByEmail("team@example.com")->Rid, "r1");
  EXPECT_EQ(l.GroupByGid("gc"), nullptr);  // identifiers compare exactly
  // Positions count from 0 in file order: gA, gB, gC, gD.
  EXPECT_EQ(l.GroupIdxByGid("gD"), 3);
  EXPECT_EQ(l.UserIdxByUid("nobody"), -1);
  EXPECT_EQ(l.NormalizeEmail("ann@example.com"), "Ann@Example.com");
  // Alternate addresses are not normalised; only a main address is found.
  EXPECT_EQ(l.NormalizeEmail("alias@example.com"), "");
  EXPECT_EQ(l.UserQuotaMB("ann@example.com"), 500);
  EXPECT_EQ(l.UserQuotaMB("nobody@example.com"), -1);
}

TEST_F(LookupTest, CheckAuth) {
  struct Case {
    std::string user, password;
    bool checkMaster;
    AuthResult want;
  };
  const Case cases[] = {
      {"ann@example.com", "secret", false, {.Ok = true}},
      {"ann@example.com", "secret", true, {.Ok = true, .IsMaster = true}},  // A in B in C
      {"dora@example.com", "pw", true, {.Ok = true, .IsMaster = true}},     // D in C in D
      {"ann@example.com", "Secret", false, {}},
      {"alias@example.com", "secret", false, {}},  // alternate addresses do not log in
      {"caps@example.com", "secret", false, {}},   // upper-case digest never matches
      {"spaced@example.com", "", false, {}},
      {"ann@example.com", "", false, {}},
      {"nobody@example.com", "secret", false, {}},
  };
  // The whole AuthResult is compared, so a refused login must also leave IsMaster false.
  for (const auto& c : cases) {
    EXPECT_EQ(l.CheckAuth(c.user, c.password, c.checkMaster), c.want)
        << c.user << " / " << c.password;
  }
}

TEST_F(LookupTest, EmptyPasswordNeverAuthenticatesEvenAgainstItsOwnDigest) {
  // u2 cannot be found under its stored address with the leading blank. Giving a copy a clean one
  // makes the empty password the only reason left for refusal.
  LoadedJson open = l;
  (*open.DB.Users)[1].Email = "empty@example.com";
  EXPECT_EQ(open.CheckAuth("empty@example.com", "", false), AuthResult{});
}

TEST_F(LookupTest, MembershipWalksNestedGroupsOnce) {
  EXPECT_TRUE(l.IsMemberOfGroup("u1", "B"));
  EXPECT_TRUE(l.IsMemberOfGroup("u1", "D"));  // D holds C, which holds B, which holds A
  // Membership passes from inner groups to outer ones only: u4 is in D, and A holds no groups.
  EXPECT_FALSE(l.IsMemberOfGroup("u4", "A"));
  // No group lists u9, so the walk covers the whole cycle of Masters and D and still has to end.
  EXPECT_FALSE(l.IsMemberOfGroup("u9", "Masters"));
  EXPECT_FALSE(l.IsMemberOfGroup("u1", "none"));
}

TEST_F(LookupTest, UserGroupsAreDirectGroupsThenTheirContainersDepthFirst) {
  // u1 is directly in A. B holds A, Masters holds B and D holds Masters; Masters also holds D, but
  // it is already taken, so the climb stops.
  EXPECT_THAT(l.UserGroups("ann@example.com"), ElementsAre("A", "B", "Masters", "D"));
  // Starts at D and climbs to Masters, whose only container is D again.
  EXPECT_THAT(l.UserGroups("dora@example.com"), ElementsAre("D", "Masters"));
  EXPECT_THAT(l.UserGroups("caps@example.com"), IsEmpty());
  EXPECT_THAT(l.UserGroups("nobody@example.com"), IsEmpty());
}

// For the team address, the B destination leads through gB and gA to u1, while the outside address
// matches no group and stays as written. The capital "A" sorts before the "o".
TEST_F(LookupTest, ExpandAlias) {
  // The redirect's outside address, and B's members through A.
  EXPECT_THAT(l.ExpandAlias("team@example.com"), ElementsAre("Ann@Example.com", "out@other.org"));
  // C and D hold each other: each is expanded once; the member without a user adds nothing.
  EXPECT_THAT(l.ExpandAlias("c@example.com"), ElementsAre("Ann@Example.com", "dora@example.com"));
  EXPECT_THAT(l.ExpandAlias("alias@example.com"), ElementsAre("Ann@Example.com"));
  // A main address is no redirect, group or alternate address here, so none of the three sources
  // adds anything.
  EXPECT_THAT(l.ExpandAlias("ann@example.com"), IsEmpty());
}

}  // namespace
}  // namespace vesk::plugins::userdb::jsonfile::udb
