// For the PostgreSQL storage benchmarks: one mail domain whose main storage is a fresh database
// of the test server (VESK_TEST_PG_*), its settings in an in-memory store, its pools opened (which
// applies the schema) and the database filled by a script. Any failure ends the program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/pgdb/conn.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::bench {

inline void must(const Status& st, std::string_view what) {
  if (!st) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), st.error().Message().c_str());
    std::exit(1);
  }
}

inline void exec(const Context& ctx, common::pgdb::Pool& pool, const std::string& sql) {
  auto r = pool.Exec(ctx, sql);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().Message().c_str());
    std::exit(1);
  }
}

// The storage settings of a domain whose main storage is `db`'s database, with the access key
// "KeyA" and at most `maxConn` connections.
inline plugins::mailstorage::StorageParams MainStorageParams(const testsupport::pgtest::TempDatabase& db,
                                                             int maxConn) {
  const auto& srv = db.GetServer();
  plugins::mailstorage::StorageParams p;
  p.AccessKey = "KeyA";
  p.Host = srv.host;
  p.Port = srv.port;
  p.MboxesDb = db.Name();
  p.User = srv.user;
  p.Pass = srv.password;
  p.MaxConn = maxConn;
  return p;
}

struct StorageBenchEnv {
  StorageBenchEnv(const Context& ctx, std::string_view dbPrefix, const std::string& root, std::string_view domain,
                  std::string_view fill)
      : db(testsupport::pgtest::ProgramDatabase(dbPrefix)) {
    if (!db) die("no database");
    active.emplace(store);
    const auto p = MainStorageParams(*db, 10);
    if (auto st = plugins::mailstorage::pgsql2::settings::Set(ctx, root, domain, p); !st) die(st.error().Message());
    pools.emplace(root);
    if (auto main = pools->Get(ctx, domain, ""); !main) die(main.error().Message());
    auto conn = common::pgdb::Conn::Connect(ctx, db->ConnConfig());
    if (!conn) die(conn.error().Message());
    admin.emplace(std::move(*conn));
    if (auto st = admin->ExecScript(ctx, fill); !st) die(st.error().Message());
  }

  [[noreturn]] static void die(std::string_view what) {
    std::cerr << what << "\n";
    std::exit(1);
  }

  std::optional<testsupport::pgtest::TempDatabase> db;
  std::shared_ptr<testsupport::memsettings::Store> store = std::make_shared<testsupport::memsettings::Store>();
  std::optional<testsupport::memsettings::ScopedActive> active;
  std::optional<plugins::mailstorage::pgsql2::pool::Pool> pools;  // the domain's pools
  std::optional<common::pgdb::Conn> admin;                         // a connection of its own
};

}  // namespace vesk::bench
