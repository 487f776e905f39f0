// Test support for code that needs a real PostgreSQL server: the server's address from the
// environment (VESK_TEST_PG_HOST, _PORT, _USER, _PASSWORD), the skip-or-fail rule when it is
// missing, and throwaway databases that are dropped when the test ends.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/common/errors/error.hpp"
#include "internal/common/context/context.hpp"
#include "internal/common/pgdb/config.hpp"
#include "internal/common/pgdb/pool.hpp"

namespace vesk::testsupport::pgtest {

// The test server and its superuser.
struct Server {
  std::string host;
  int port = 5432;
  std::string user;
  std::string password;
};

// The server from the environment; empty when a variable is missing or the port is no number.
std::optional<Server> ServerFromEnv();

// True when the server is configured. Otherwise the current test is skipped with a message, or,
// when CI=true, fails; call it from SetUp (the body is then not run) or as
// `if (!RequireServer()) return;` at the top of a test.
bool RequireServer();

// The superuser's connection to `database` on the server.
common::pgdb::ConnConfig AdminConfig(const Server& server, std::string database = "postgres");

// A database of its own for one test: created with a unique name that starts with `prefix`
// (any text: it is quoted), dropped, with its connections, when destroyed.
class TempDatabase {
public:
  static Result<TempDatabase> Create(std::string_view prefix = "vesk_test");

  TempDatabase(TempDatabase&& other) noexcept;
  TempDatabase& operator=(TempDatabase&&) = delete;
  ~TempDatabase();

  const std::string& Name() const { return name_; }
  const Server& GetServer() const { return server_; }
  // The superuser's connection to this database.
  common::pgdb::ConnConfig ConnConfig() const { return AdminConfig(server_, name_); }
  common::pgdb::PoolConfig PoolConfig(int maxConns = 4) const;
  // The parameters by which the PostgreSQL settings store opens this database as the superuser
  // (Host, Port, Db, User, Pass, MaxConn).
  std::map<std::string, std::string> StoreParams(int maxConns = 4) const;
  // A postgres:// URL of this database with user, password and name escaped, and `query`
  // (without "?") appended.
  std::string URL(std::string_view query = "") const;

private:
  TempDatabase(Server server, std::string name) : server_(std::move(server)), name_(std::move(name)) {}
  Server server_;
  std::string name_;
};

// For programs run by hand (benchmarks): a database of its own on the test server, or, after a
// message on standard error saying why (no server configured, creation failed), none.
std::optional<TempDatabase> ProgramDatabase(std::string_view prefix);

// A fixture whose tests each get a fresh database in `db` (skipped or failed as RequireServer
// says when there is no server).
class DatabaseTest : public ::testing::Test {
protected:
  void SetUp() override;
  std::optional<TempDatabase> db;
};

// A DatabaseTest with a pool of up to four connections to its database in `pool`; the pool opens
// no connection before it is first used.
class PoolTest : public DatabaseTest {
protected:
  void SetUp() override;
  Context ctx = Context::Background();
  std::optional<common::pgdb::Pool> pool;
};

// A loopback TCP port that takes connections (the kernel completes the handshake) and never
// answers: a server that hangs. Port() is 0 when the socket could not be made. Closed with the
// object.
class SilentListener {
public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vesk::testsupport::pgtest
