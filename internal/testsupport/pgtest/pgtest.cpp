/*
 * Finds the PostgreSQL test server through the environment and gives tests and hand-run programs
 * throwaway databases on it. Creating and dropping go through short administrative connections to
 * the "postgres" database, while a TempDatabase carries only the server's data and a name, and
 * that name decides whether its destructor drops anything. The fixtures build on this in order:
 * check the server, create the database, then open a pool on it. A separate listener plays a
 * server that accepts connections and stays silent.
 */
#include "internal/testsupport/pgtest/pgtest.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "internal/common/pgdb/conn.hpp"
#include "internal/common/pgdb/ident.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::testsupport::pgtest {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

namespace {

// One limit for connecting and running the statement together, so a hanging server cannot block a
// test run for good.
constexpr auto kAdminTimeout = std::chrono::seconds(60);

// Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Returns void because FAIL and GTEST_SKIP contain a return statement without a value;
// RequireServer turns the outcome into a bool.
void requireServer() {
  if (ServerFromEnv()) return;
  const char* message =
      "PostgreSQL test server not configured: VESK_TEST_PG_HOST, VESK_TEST_PG_PORT, "
      "VESK_TEST_PG_USER and VESK_TEST_PG_PASSWORD must be set (scripts/test.sh sets them)";
  // Under CI a missing server has to fail, since skipped tests would let the run pass without
  // having tested anything.
  if (env("CI").value_or("") == "true") FAIL() << message;
  GTEST_SKIP() << message;
}

// Runs one administrative statement in the server's "postgres" database.
Status admin(const Server& server, const std::string& sql) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kAdminTimeout);
  auto conn = pgdb::Conn::Connect(ctx, AdminConfig(server));
  Status st;
  if (!conn) st = Fail(trace::Trace(conn.error()));
  else if (auto r = conn->Exec(ctx, sql); !r) st = Fail(trace::Trace(r.error()));
  // Errors are collected in st instead of returned early, so the timeout is cancelled on each
  // path.
  cancel();
  return st;
}

// Joins prefix, process id, counter and a random salt, as in vesk_test_4242_0_1a2b3c4d. The
// counter separates databases within a process; the salt separates processes that share an id on
// different machines.
std::string uniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  static const uint32_t salt = std::random_device{}();
  std::string name = fmt::format("{}_{}_{}_{:08x}", prefix, getpid(), counter++, salt);
  // Cuts from the front, because the unique part is at the end. PostgreSQL itself would cut the
  // end and could make two names equal.
  if (name.size() > pgdb::kMaxIdentifierLength) name.erase(0, name.size() - pgdb::kMaxIdentifierLength);
  return name;
}

}  // namespace

std::optional<Server> ServerFromEnv() {
  auto host = env("VESK_TEST_PG_HOST");
  auto port = env("VESK_TEST_PG_PORT");
  auto user = env("VESK_TEST_PG_USER");
  auto password = env("VESK_TEST_PG_PASSWORD");
  // An empty host counts as missing, while an empty password is accepted.
  if (!host || !port || !user || !password || host->empty()) return std::nullopt;
  Server s{*host, 0, *user, *password};
  try {
    // stoi throws both for text that is no number and for a value out of int's range.
    s.port = std::stoi(*port);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return s;
}

bool RequireServer() {
  requireServer();
  return !::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure();
}

pgdb::ConnConfig AdminConfig(const Server& server, std::string database) {
  pgdb::ConnConfig cfg;
  cfg.host = server.host;
  cfg.port = server.port;
  cfg.user = server.user;
  cfg.password = server.password;
  cfg.database = std::move(database);
  cfg.sslMode = "disable";
  return cfg;
}

Result<TempDatabase> TempDatabase::Create(std::string_view prefix) {
  auto server = ServerFromEnv();
  if (!server) return Fail(trace::Error("PostgreSQL test server not configured"));
  std::string name = uniqueName(prefix);
  // CREATE DATABASE takes no bound parameters, so the name must be quoted into the statement.
  auto quoted = pgdb::QuoteIdentifier(name);
  if (!quoted) return Fail(trace::Trace(quoted.error()));
  if (auto st = admin(*server, "CREATE DATABASE " + *quoted); !st) return Fail(trace::Trace(st.error()));
  // The object is built only after the database exists, so a failed creation leaves nothing to
  // drop.
  return TempDatabase(std::move(*server), std::move(name));
}

// An empty name marks an object that owns no database. A plain move does not promise an empty
// string, hence the exchange.
TempDatabase::TempDatabase(TempDatabase&& other) noexcept
    : server_(std::move(other.server_)), name_(std::exchange(other.name_, std::string())) {}

TempDatabase::~TempDatabase() {
  if (name_.empty()) return;
  auto quoted = pgdb::QuoteIdentifier(name_);
  if (!quoted) return;
  // Runs from the "postgres" database, as a session cannot drop the one it is connected to. FORCE
  // ends connections a test left open, and a failure is only printed because a destructor has no
  // result.
  if (auto st = admin(server_, "DROP DATABASE IF EXISTS " + *quoted + " WITH (FORCE)"); !st) {
    std::cerr << "dropping test database " << name_ << ": " << st.error().Message() << "\n";
  }
}

pgdb::PoolConfig TempDatabase::PoolConfig(int maxConns) const {
  pgdb::PoolConfig cfg;
  // Inside this class ConnConfig names the member function, so this is the connection to the
  // temporary database.
  cfg.conn = ConnConfig();
  cfg.maxConns = maxConns;
  return cfg;
}

std::map<std::string, std::string> TempDatabase::StoreParams(int maxConns) const {
  return {{"Host", server_.host},          {"Port", std::to_string(server_.port)}, {"Db", name_},
          {"User", server_.user},          {"Pass", server_.password},
          {"MaxConn", std::to_string(maxConns)}};
}

std::string TempDatabase::URL(std::string_view query) const {
  // Unescaped, a "@" or "/" in the password would be read as the end of the user part or of the
  // host.
  std::string url = fmt::format("postgres://{}:{}@{}:{}/{}", pgdb::EscapeURLComponent(server_.user),
                                pgdb::EscapeURLComponent(server_.password), server_.host, server_.port,
                                pgdb::EscapeURLComponent(name_));
  if (!query.empty()) url += fmt::format("?{}", query);
  return url;
}

std::optional<TempDatabase> ProgramDatabase(std::string_view prefix) {
  if (!ServerFromEnv()) {
    std::cerr << "no PostgreSQL server: set VESK_TEST_PG_HOST, _PORT, _USER and _PASSWORD "
                 "(scripts/with-test-servers.sh does)\n";
    return std::nullopt;
  }
  auto created = TempDatabase::Create(prefix);
  if (!created) {
    std::cerr << created.error().Message() << "\n";
    return std::nullopt;
  }
  return std::move(*created);
}

void DatabaseTest::SetUp() {
  if (!RequireServer()) return;
  auto created = TempDatabase::Create();
  ASSERT_TRUE(created) << created.error().Message();
  // The moved-from object is left without a name, so its destructor drops nothing.
  db.emplace(std::move(*created));
}

void PoolTest::SetUp() {
  DatabaseTest::SetUp();
  // The base SetUp returns normally after a skip or failure, and db is then empty and must not be
  // used. The pool belongs to the derived class, so it is destroyed before the database is
  // dropped.
  if (IsSkipped() || HasFatalFailure()) return;
  auto p = common::pgdb::Pool::New(db->PoolConfig(4));
  ASSERT_TRUE(p) << p.error().Message();
  pool.emplace(std::move(*p));
}

SilentListener::SilentListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // The zeroed address asks for port 0, so the kernel picks a free port, which getsockname then
  // reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace vesk::testsupport::pgtest
