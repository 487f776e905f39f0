// Test fixture of the JSON-file directory: an in-memory settings store made active, a scratch
// folder, and sources listed with their settings.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/userdb/jsonfile/structs/structs.hpp"
#include "internal/plugins/userdb/jsonfile/udb/udb.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::userdb::jsonfile::testing {

// Prefix of the plugin's settings keys; further parts are appended with "|".
inline constexpr std::string_view kRoot = "plugins|1|jsonFileUserDB";

inline std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes unchanged for golden comparisons. A file that cannot be opened
  // reads as "".
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string Testdata(const std::string& name) {
  // Without the variable the path is relative to the working folder, so the tests must then run
  // from the source root.
  const char* root = std::getenv("VESK_SOURCE_DIR");
  const std::string path =
      std::string(root ? root : ".") + "/internal/plugins/userdb/jsonfile/udb/testdata/" + name;
  // A missing file is reported here with its path, and the caller carries on with empty text.
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  return ReadFile(path);
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // 0 stands for a failed stat, so a missing file fails any comparison with a real mode.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits: 0100600 for a regular file becomes 0600.
  return st.st_mode & 07777;
}

// Records built field by field (designated initialisers must name every field).
inline types::User MakeUser(std::string uid, std::string email, std::string password = "",
                            std::string displayName = "",
                            types::NullableList<std::string> alternates = std::nullopt,
                            int64_t quota = 0) {
  types::User u;
  u.Uid = std::move(uid);
  u.Email = std::move(email);
  u.Password = std::move(password);
  u.DisplayName = std::move(displayName);
  u.AlternateEmails = std::move(alternates);
  u.Quota = quota;
  return u;
}

inline types::GroupWithMembers MakeGroup(std::string gid, std::string name, std::string email,
                                         types::NullableList<std::string> users,
                                         types::NullableList<std::string> groups = std::nullopt) {
  // AlternateEmails is not among the arguments; a test that needs it sets it on the result.
  types::GroupWithMembers g;
  g.Gid = std::move(gid);
  g.Name = std::move(name);
  g.Email = std::move(email);
  g.MemberUsers = std::move(users);
  g.MemberGroups = std::move(groups);
  return g;
}

inline types::Redirect MakeRedirect(std::string rid, std::string email,
                                    std::vector<std::string> destinations, std::string name) {
  types::Redirect r;
  r.Rid = std::move(rid);
  r.Email = std::move(email);
  // Built from a plain vector, so the list is present even when it has no elements.
  r.Destinations = std::move(destinations);
  r.Name = std::move(name);
  return r;
}

inline types::GALObjectInfo Gal(std::string displayName, std::string email,
                                std::vector<std::string> alternates = {}) {
  types::GALObjectInfo g;
  g.DisplayName = std::move(displayName);
  g.Email = std::move(email);
  g.AltEmails = std::move(alternates);
  return g;
}

// A source of `db` whose file is `path`, never loaded.
inline udb::LoadedJson Unloaded(std::string path, std::string id, structs::JsonDB db = {},
                                structs::JsonFileParams params = {}) {
  // Fills the fields by hand, without settings or disk, so a test can save to a path that a load
  // would reject.
  udb::LoadedJson l;
  l.DB = std::move(db);
  l.Params = std::move(params);
  l.Path = std::move(path);
  l.ID = std::move(id);
  return l;
}

// GoogleTest builds a new fixture object for each test, so the store, the folder and the sources
// in them are not shared between tests.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, which is why it gets the string's writable buffer and
    // `tmp` is set only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "jsonudb.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(tmp); }

  // Lists the source and writes its two settings.
  void AddSource(std::string_view id, const std::string& dir, std::string_view masters = "") {
    // A load accepts only ids on this list; the two settings alone do not make a source. For id
    // "main" the folder goes under "plugins|1|jsonFileUserDB|main|Dir".
    ASSERT_TRUE(store->StrListAppend(ctx, std::string(kRoot) + "|SourceIDs", id));
    ASSERT_TRUE(store->SetString(ctx, fmt::format("{}|{}|Dir", kRoot, id), dir));
    ASSERT_TRUE(store->SetString(ctx, fmt::format("{}|{}|MasterUsersGroup", kRoot, id), masters));
  }

  // Writes `db` as the file of a new source `id` in `tmp`, and loads it.
  udb::LoadedJson SourceWith(std::string_view id, structs::JsonDB db,
                             std::string_view masters = "") {
    AddSource(id, tmp, masters);
    // The path must equal the one LoadJsonDB derives from Dir and the id, or a later load would
    // miss this file.
    const udb::LoadedJson l = Unloaded(tmp + "/jsonUserDB_" + std::string(id) + ".gob",
                                       std::string(id), std::move(db), {tmp, std::string(masters)});
    // EXPECT rather than ASSERT, because ASSERT needs a void function. What is returned is the
    // object built in memory; the file is not read back.
    EXPECT_TRUE(l.SaveDB(ctx));
    return l;
  }

  const Context ctx = Context::Background();
  std::shared_ptr<testsupport::memsettings::Store> store =
      std::make_shared<testsupport::memsettings::Store>();
  // Must stay below `store`: members are initialised in order of declaration, and this one is
  // built from it.
  testsupport::memsettings::ScopedActive active{store};
  std::string tmp;
};

}  // namespace vesk::plugins::userdb::jsonfile::testing
