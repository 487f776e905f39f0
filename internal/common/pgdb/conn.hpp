// One PostgreSQL connection over libpq, made from keyword parameters so that no host, user,
// database name or password can change what is connected to. Every blocking call waits on the
// socket and on the context together: when the context ends, a running statement is cancelled.
// A connection belongs to one task at a time. Every connection speaks UTF8 and writes dates in
// ISO form (DateStyle ISO), so that rows read the same whatever the server's defaults are.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/querier.hpp"

struct pg_conn;

namespace vesk::common::pgdb {

// Where and as whom to connect. Each field reaches libpq as one keyword value, taken literally.
struct ConnConfig {
  std::string host;  // a name, an address or a socket directory; empty: libpq's default
  int port = 5432;
  std::string user;
  std::string password;
  std::string database;
  // disable, allow, prefer, require, verify-ca or verify-full; "allow" connects as "prefer",
  // which still works with servers without TLS but tries TLS first.
  std::string sslMode = "prefer";
  std::string applicationName;
  // How long connecting may take, also given to libpq as "connect_timeout", so that a server
  // that accepts the connection but never answers fails instead of hanging; 0: bounded by the
  // context only.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // TCP keepalives on the socket (libpq's "keepalives", "keepalives_idle", "keepalives_interval",
  // "keepalives_count" and "tcp_user_timeout"), so that a connection to a peer that vanished (a
  // host gone, a link cut) fails within about a minute even while it only waits, instead of
  // hanging for the system's two hours. keepalivesIdle 0: no keepalives. Unused on a local socket.
  std::chrono::seconds keepalivesIdle{30};
  std::chrono::seconds keepalivesInterval{10};
  int keepalivesCount = 3;
  std::chrono::milliseconds tcpUserTimeout{std::chrono::seconds(60)};
  // How long one round trip (a statement, a script, a pipeline, a ping) may wait for the server's
  // answer, from sending to the last result. Past it the connection is closed and the call fails
  // with "no answer from host=\"...\" port=... within ...s", wrapping ErrDeadlineExceeded. A peer
  // that still acknowledges but never answers (a stuck proxy) is caught only by this.
  // 0: bounded by the context only.
  std::chrono::milliseconds answerTimeout{0};

  // Rejects what libpq would read as something else: a NUL byte in any value, a host list
  // (a comma in the host), a port outside 1..65535, an unknown sslmode.
  Status Validate() const;
  // "host=... port=... user=... database=..." for messages; never the password.
  std::string Describe() const;
};

// One statement of a pipeline, with its parameters. A statement marked `prepared` is parsed and
// planned once per connection, as a named prepared statement, and only executed after that: for
// the few fixed statements a connection runs many times. Its text must not change meaning with
// the connection's state (no search_path tricks), as a cached plan outlives a pipeline.
struct Statement {
  std::string_view sql;
  Params params;
  bool prepared = false;
};

class Conn final : public Querier {
public:
  // Connects, waiting at most until the context ends (or connectTimeout passes).
  static Result<Conn> Connect(const Context& ctx, const ConnConfig& cfg);

  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  // Runs a script of statements separated by semicolons, without parameters, as the server's
  // simple protocol does: the first failing statement ends the script with its error; without
  // its own BEGIN and COMMIT the script is one implicit transaction. A script that fails inside
  // its own BEGIN leaves the transaction open and failed (InTransaction) for the caller to end.
  Status ExecScript(const Context& ctx, std::string_view sql);
  // One round trip to the server.
  Status Ping(const Context& ctx);
  // Sends every statement at once and then waits for all their results (libpq's pipeline mode):
  // one round trip. The server runs them in order; after a failing one it skips the rest, and
  // that first error is returned. Without a BEGIN of their own, the statements form one implicit
  // transaction that the failure rolls back; after a failure inside their own BEGIN the
  // transaction is left open and failed (InTransaction) for the caller to end. On success, each
  // statement's result in order.
  Result<std::vector<Rows>> Pipeline(const Context& ctx, std::span<const Statement> stmts);

  // Open, not broken, and outside any transaction: fit to be handed to another task.
  bool Reusable() const;
  // Whether a transaction is open (or failed and not yet rolled back) on this connection.
  bool InTransaction() const;
  // Looks, without a round trip, whether the server closed the connection (a terminated
  // backend); false when it did. Only for a connection that runs nothing.
  bool CheckIdle();
  // Closes the connection; later calls fail with ErrConnClosed.
  void Close();

  // The server's backend process id (0 when closed).
  int BackendPID() const;
  const ConnConfig& Config() const;
  pg_conn* Raw() const;

private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params) override;

  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::common::pgdb
