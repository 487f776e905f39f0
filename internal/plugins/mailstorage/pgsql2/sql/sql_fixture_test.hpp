// The fixture of this package's tests: the domains "example.org" and "example.net" whose main
// storage is one database of their own on the test server, reached through the storage's pool
// registry over an in-memory settings store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

inline constexpr std::string_view kRoot = "plugins|2|pgStorage";
inline constexpr std::string_view kDomain = "example.org";
inline constexpr std::string_view kOtherDomain = "example.net";
// Configured in the settings, but its database does not exist.
inline constexpr std::string_view kBrokenDomain = "broken.example";

// A page of everything matching `search`.
inline types::Pagination searchFor(std::string search) {
  types::Pagination p;
  p.Search = std::move(search);
  return p;
}
// Page `num` (from 1) of `size` rows.
inline types::Pagination pageOf(int64_t num, int64_t size) {
  types::Pagination p;
  p.PageNum = num;
  p.PageSize = size;
  return p;
}

// The settings of a domain whose main storage (key "KeyA") is the database `mainDb` and whose
// extra storage (key "KeyB", chosen for nobody by its pattern) is `extraDb`, reached at
// `extraHost`:`extraPort` (the server's own address when empty and 0), both as the server's user.
inline StorageParams twoStorages(const testsupport::pgtest::Server& s, std::string mainDb, std::string extraDb,
                                 std::string extraHost = "", int extraPort = 0) {
  StorageParams p;
  p.AccessKey = "KeyA";
  p.Host = s.host;
  p.Port = s.port;
  p.MboxesDb = std::move(mainDb);
  p.User = s.user;
  p.Pass = s.password;
  p.MaxConn = 4;
  p.MultiStorageConnects = std::vector<MultiStorageParams>{{.AccessKey = "KeyB",
                                                            .Host = extraHost.empty() ? s.host : extraHost,
                                                            .Port = extraPort == 0 ? s.port : extraPort,
                                                            .MboxesDb = std::move(extraDb),
                                                            .User = s.user,
                                                            .Pass = s.password,
                                                            .MaxConn = 4,
                                                            .MailboxDistributionPattern = "nobody"}};
  return p;
}

class StorageSQLTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::pgtest::RequireServer()) return;
    auto made = testsupport::pgtest::TempDatabase::Create("vesk_storage_sql");
    ASSERT_TRUE(made) << made.error().Message();
    db.emplace(std::move(*made));
    ctx = WithValue(Context::Background(), common::helpers::kIsRootContextKey, true);
    for (auto [domain, database] : {std::pair{kDomain, db->Name()}, std::pair{kOtherDomain, db->Name()},
                                    std::pair{kBrokenDomain, db->Name() + "_missing"}}) {
      const auto& s = db->GetServer();
      StorageParams p;
      p.AccessKey = "KeyA";
      p.Host = s.host;
      p.Port = s.port;
      p.MboxesDb = database;
      p.User = s.user;
      p.Pass = s.password;
      p.MaxConn = 4;
      auto st = settings::Set(ctx, kRoot, domain, p);
      ASSERT_TRUE(st) << st.error().Message();
    }
    pools.emplace(std::string(kRoot));
    // Connecting applies the storage's general schema.
    auto main = pools->Get(ctx, kDomain, "");
    ASSERT_TRUE(main) << main.error().Message();
    mainPool = *main;
  }

  void exec(const std::string& sql) {
    auto r = mainPool->Exec(ctx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // The first column of the first row, "NULL" for NULL, "none" without a row.
  std::string one(const std::string& sql) {
    auto rows = mainPool->Query(ctx, sql);
    if (!rows) return "error: " + rows.error().Message();
    if (rows->Empty()) return "none";
    auto v = (*rows)[0].At<std::optional<std::string>>(0);
    if (!v) return "error: " + v.error().Message();
    return v->value_or("NULL");
  }

  // The first column of every row as text, in row order.
  std::vector<std::string> column(const std::string& sql, const common::pgdb::Params& args = {}) {
    auto rows = mainPool->Query(ctx, sql, args);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto row : *rows) out.push_back(row.At<std::string>(0).value());
    }
    return out;
  }

  std::shared_ptr<testsupport::memsettings::Store> store = std::make_shared<testsupport::memsettings::Store>();
  testsupport::memsettings::ScopedActive active{store};
  std::optional<testsupport::pgtest::TempDatabase> db;
  Context ctx = Context::Background();
  std::optional<pool::Pool> pools;  // after db: closed before the database is dropped
  std::shared_ptr<common::pgdb::Pool> mainPool;
};

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
