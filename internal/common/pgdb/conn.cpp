#include "internal/common/pgdb/conn.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "internal/common/format/format.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled statement may take to give its connection back before the connection
// is given up.
constexpr auto kCancelGrace = std::chrono::seconds(10);

// An eventfd that the context's end signals, so that one poll waits on the socket and the context.
// Shared with the context's callback, which may still run after the waiter has gone.
class Waker {
public:
  Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int Fd() const { return fd_; }
  void Signal() const {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t v = 0;
    [[maybe_unused]] auto n = read(fd_, &v, sizeof v);
  }

private:
  int fd_;
};

enum class Wait { Ready, ContextDone, TimedOut, Failed };

// Waits until `fd` is ready for `events`, the waker fires (when given) or `until` passes.
Wait waitSocket(int fd, short events, const Waker* waker, std::optional<Clock::time_point> until) {
  if (fd < 0) return Wait::Failed;
  for (;;) {
    std::array<pollfd, 2> fds{};
    fds[0] = {fd, events, 0};
    nfds_t n = 1;
    if (waker) {
      fds[1] = {waker->Fd(), POLLIN, 0};
      n = 2;
    }
    int timeout = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return Wait::TimedOut;
      timeout = static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    const int r = poll(fds.data(), n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (r == 0) continue;  // the loop head decides whether `until` has passed
    if (waker && (fds[1].revents & POLLIN)) return Wait::ContextDone;
    if (fds[0].revents) return Wait::Ready;
  }
}

std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

Error resultError(const PGresult* r) {
  const std::string state = field(r, PG_DIAG_SQLSTATE);
  if (state.empty()) return trace::Error(trimmed(PQresultErrorMessage(r)));
  ServerErrorInfo info{field(r, PG_DIAG_SEVERITY_NONLOCALIZED), state, field(r, PG_DIAG_MESSAGE_PRIMARY),
                       field(r, PG_DIAG_MESSAGE_DETAIL), field(r, PG_DIAG_MESSAGE_HINT)};
  if (info.severity.empty()) info.severity = field(r, PG_DIAG_SEVERITY);
  return trace::Trace(Error(std::make_shared<ServerError>(std::move(info))));
}

bool hasNul(std::string_view s) { return s.find('\0') != s.npos; }

}  // namespace

Status ConnConfig::Validate() const {
  for (const auto* v : {&host, &user, &password, &database, &sslMode, &applicationName}) {
    if (hasNul(*v)) return Fail(trace::Error("connection parameter holds a NUL byte"));
  }
  if (host.find(',') != std::string::npos) {
    return Fail(trace::Errorf("invalid host {}: a single host is expected", format::Quote(host)));
  }
  if (port < 1 || port > 65535) return Fail(trace::Errorf("invalid port {}", port));
  static constexpr std::array<std::string_view, 6> modes = {"disable", "allow", "prefer",
                                                             "require", "verify-ca", "verify-full"};
  if (std::find(modes.begin(), modes.end(), sslMode) == modes.end()) {
    return Fail(trace::Errorf("invalid sslmode {}", format::Quote(sslMode)));
  }
  return {};
}

std::string ConnConfig::Describe() const {
  return fmt::format("host={} port={} user={} database={}", format::Quote(host), port,
                     format::Quote(user), format::Quote(database));
}

struct Conn::Impl {
  ConnConfig cfg;
  PGconn* conn = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  // The server announced that it is closing the connection (a FATAL message while idle, which
  // libpq passes on as a notice), possibly before the socket's end has arrived.
  bool doomed = false;
  // The statements prepared on this connection: their text and the name they were given. A
  // prepare in a pipeline that failed is not recorded (it may or may not exist on the server),
  // so each prepare takes a name never used before on the connection.
  std::unordered_map<std::string, std::string> prepared;
  uint64_t preparedCount = 0;

  static void onNotice(void* arg, const PGresult* r) {
    const std::string severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity == "FATAL" || severity == "PANIC") static_cast<Impl*>(arg)->doomed = true;
  }

  ~Impl() { Close(); }

  void Close() {
    if (conn) PQfinish(conn);
    conn = nullptr;
  }

  bool Open() const { return conn && !doomed && PQstatus(conn) == CONNECTION_OK; }

  Error connError(std::string_view what) const {
    return trace::Trace(WrapError(
        fmt::format("{}: {}", what, trimmed(conn ? PQerrorMessage(conn) : "no connection")), ErrConnLost));
  }

  void sendCancel() const {
    if (PGcancel* c = PQgetCancel(conn)) {
      std::array<char, 256> buf{};
      PQcancel(c, buf.data(), static_cast<int>(buf.size()));
      PQfreeCancel(c);
    }
  }

  // Sends with `send`, then reads every result. The last successful result is returned, or the
  // first error. When the context ends first, the statement is cancelled and its results
  // drained, so the connection stays usable; past the grace period it is closed.
  // With `pipelined`, `send` has queued that many statements and a sync in pipeline mode: each
  // statement's last result goes to its place there, and reading ends at the sync.
  template <typename Send>
  Result<Rows> run(const Context& ctx, Send&& send, std::vector<Rows>* pipelined = nullptr) {
    if (!Open()) return Fail(trace::Trace(ErrConnClosed));
    if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
    waker->Drain();
    auto registration = ctx.OnDone([w = waker] { w->Signal(); });
    if (!send()) {
      Error err = connError("sending the statement");
      if (PQstatus(conn) != CONNECTION_OK) Close();
      return Fail(err);
    }

    bool cancelled = false;
    std::optional<Clock::time_point> graceEnd;
    std::optional<Clock::time_point> answerEnd;
    if (cfg.answerTimeout.count() > 0) answerEnd = Clock::now() + cfg.answerTimeout;
    bool late = false;  // the answer did not come within answerTimeout
    // Waits for the socket; false when the connection had to be given up.
    auto await = [&](short events) -> bool {
      for (;;) {
        std::optional<Clock::time_point> until = graceEnd;
        if (answerEnd && (!until || *answerEnd < *until)) until = answerEnd;
        const Wait w = waitSocket(PQsocket(conn), events, cancelled ? nullptr : waker.get(), until);
        if (w == Wait::Ready) return true;
        if (w == Wait::TimedOut && !cancelled && answerEnd && Clock::now() >= *answerEnd) late = true;
        if (w == Wait::ContextDone) {
          // A signal left by an earlier context whose callback ran late is no reason to cancel.
          if (!ctx.Done()) {
            waker->Drain();
            continue;
          }
          cancelled = true;
          graceEnd = Clock::now() + kCancelGrace;
          sendCancel();
          continue;
        }
        return false;
      }
    };
    auto giveUp = [&](Error err) -> Result<Rows> {
      Close();
      if (cancelled) return Fail(trace::Trace(ctx.Err()));
      // No cancel request is sent: it would go the same way and could wait just as long. The
      // server ends the statement when it finds the connection closed.
      if (late) {
        return Fail(trace::Trace(WrapError(fmt::format("no answer from host={} port={} within {}s",
                                                       format::Quote(cfg.host), cfg.port,
                                                       std::chrono::duration<double>(cfg.answerTimeout).count()),
                                           ErrDeadlineExceeded)));
      }
      return Fail(std::move(err));
    };

    for (;;) {
      const int f = PQflush(conn);
      if (f == 0) break;
      if (f < 0 || !await(POLLIN | POLLOUT)) return giveUp(connError("sending the statement"));
      if (PQconsumeInput(conn) == 0) return giveUp(connError("reading the result"));
    }

    Rows last;
    Error firstErr;
    size_t index = 0;  // pipelined: the statement whose results come now
    for (;;) {
      while (PQisBusy(conn)) {
        if (!await(POLLIN) || PQconsumeInput(conn) == 0) return giveUp(connError("reading the result"));
      }
      PGresult* r = PQgetResult(conn);
      if (!r) {
        if (!pipelined) break;
        ++index;  // the end of one statement's results
        continue;
      }
      switch (PQresultStatus(r)) {
        case PGRES_PIPELINE_SYNC:
          PQclear(r);
          if (PQexitPipelineMode(conn) != 1) return giveUp(connError("leaving pipeline mode"));
          if (firstErr) return Fail(cancelled ? trace::Trace(ctx.Err()) : firstErr);
          return last;
        case PGRES_PIPELINE_ABORTED:  // skipped by the server after an earlier failure
          PQclear(r);
          break;
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
          if (firstErr) PQclear(r);
          else if (pipelined && index < pipelined->size()) (*pipelined)[index] = Rows(r);
          else last = Rows(r);
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          PQclear(r);
          return giveUp(trace::Error("COPY is not supported"));
        default:
          if (!firstErr) firstErr = resultError(r);
          PQclear(r);
          break;
      }
    }
    if (PQstatus(conn) != CONNECTION_OK) Close();
    if (firstErr) return Fail(cancelled ? trace::Trace(ctx.Err()) : firstErr);
    return last;
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<Conn> Conn::Connect(const Context& parent, const ConnConfig& cfg) {
  if (auto st = cfg.Validate(); !st) return Fail(st.error());
  Context ctx = parent;
  CancelFunc cancelTimeout;
  if (cfg.connectTimeout.count() > 0) std::tie(ctx, cancelTimeout) = WithTimeout(parent, cfg.connectTimeout);
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancelOnExit{cancelTimeout};

  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  impl->cfg.sslMode = cfg.sslMode == "allow" ? "prefer" : cfg.sslMode;
  const std::string port = std::to_string(cfg.port);
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto add = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    keys.push_back(k);
    values.push_back(v.c_str());
  };
  add("host", impl->cfg.host);
  add("port", port);
  add("user", impl->cfg.user);
  add("password", impl->cfg.password);
  add("dbname", impl->cfg.database);
  add("sslmode", impl->cfg.sslMode);
  add("application_name", impl->cfg.applicationName);
  const std::string encoding = "UTF8";
  add("client_encoding", encoding);
  // libpq counts whole seconds and leaves the waiting of a non-blocking connect to its caller;
  // the context below enforces the same bound.
  const std::string timeoutSeconds =
      cfg.connectTimeout.count() > 0
          ? std::to_string(std::chrono::ceil<std::chrono::seconds>(cfg.connectTimeout).count())
          : std::string();
  add("connect_timeout", timeoutSeconds);
  const bool keepalives = cfg.keepalivesIdle.count() > 0;
  const std::string keepalivesOn = keepalives ? "1" : "0";
  const std::string idle = keepalives ? std::to_string(cfg.keepalivesIdle.count()) : std::string();
  const std::string interval = keepalives ? std::to_string(cfg.keepalivesInterval.count()) : std::string();
  const std::string count = keepalives ? std::to_string(cfg.keepalivesCount) : std::string();
  const std::string userTimeout = cfg.tcpUserTimeout.count() > 0 ? std::to_string(cfg.tcpUserTimeout.count()) : std::string();
  add("keepalives", keepalivesOn);
  add("keepalives_idle", idle);
  add("keepalives_interval", interval);
  add("keepalives_count", count);
  add("tcp_user_timeout", userTimeout);
  // Timestamps are read in ISO form (rows.hpp), whatever DateStyle the server or database has
  // as its default; the time zone stays the server's.
  const std::string options = "-c DateStyle=ISO";
  add("options", options);
  keys.push_back(nullptr);
  values.push_back(nullptr);

  const std::string where = fmt::format("failed to connect to {}", cfg.Describe());
  if (ctx.Done()) return Fail(trace::Trace(WrapError(where, ctx.Err())));
  // expand_dbname = 0: the database name is a name, never a connection string.
  impl->conn = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!impl->conn) return Fail(trace::Errorf("{}: out of memory", where));
  if (PQstatus(impl->conn) == CONNECTION_BAD) return Fail(impl->connError(where));

  auto registration = ctx.OnDone([w = impl->waker] { w->Signal(); });
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) return Fail(impl->connError(where));
    const Wait w = waitSocket(PQsocket(impl->conn), poll == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                              impl->waker.get(), std::nullopt);
    if (w == Wait::ContextDone && !ctx.Done()) {
      impl->waker->Drain();
      continue;
    }
    if (w == Wait::ContextDone) {
      const Error why = parent.Done() ? parent.Err() : ctx.Err();
      if (!parent.Done() && Is(why, ErrDeadlineExceeded)) {
        return Fail(trace::Trace(WrapError(
            fmt::format("{}: no answer within {}s", where,
                        std::chrono::duration<double>(cfg.connectTimeout).count()), why)));
      }
      return Fail(trace::Trace(WrapError(fmt::format("{}: {}", where, why.Message()), why)));
    }
    if (w == Wait::Failed) return Fail(trace::Errorf("{}: poll failed", where));
    poll = PQconnectPoll(impl->conn);
  }
  PQsetNoticeReceiver(impl->conn, &Impl::onNotice, impl.get());
  if (PQsetnonblocking(impl->conn, 1) != 0) return Fail(impl->connError(where));
  return Conn(std::move(impl));
}

Result<Rows> Conn::query(const Context& ctx, std::string_view sql, const Params& params) {
  for (const Param& p : params) {
    if (p.Err()) return Fail(trace::Trace(p.Err()));
  }
  if (hasNul(sql)) return Fail(trace::Error("statement holds a NUL byte"));
  const std::string text(sql);
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const Param& p : params) {
    types.push_back(p.Type());
    values.push_back(p.IsNull() ? nullptr : p.Value().c_str());
    lengths.push_back(static_cast<int>(p.Value().size()));
    formats.push_back(p.Binary() ? 1 : 0);
  }
  auto rows = impl_->run(ctx, [&] {
    return PQsendQueryParams(impl_->conn, text.c_str(), static_cast<int>(params.size()), types.data(),
                             values.data(), lengths.data(), formats.data(), 0) == 1;
  });
  if (!rows) return Fail(trace::Trace(rows.error()));
  return rows;
}

Result<std::vector<Rows>> Conn::Pipeline(const Context& ctx, std::span<const Statement> stmts) {
  for (const Statement& stmt : stmts) {
    if (hasNul(stmt.sql)) return Fail(trace::Error("statement holds a NUL byte"));
    for (const Param& p : stmt.params) {
      if (p.Err()) return Fail(trace::Trace(p.Err()));
    }
  }
  std::vector<Rows> results(stmts.size());
  if (stmts.empty()) return results;
  // The statements to prepare first (text and new name) and, for each statement, the name it
  // runs under (empty: unnamed). A prepare's own result takes a place in the pipeline too, so
  // `slotOf` names the place of each statement's result.
  std::vector<std::pair<std::string, std::string>> toPrepare;
  std::vector<std::string> names(stmts.size());
  for (size_t i = 0; i < stmts.size(); ++i) {
    if (!stmts[i].prepared) continue;
    const std::string sql(stmts[i].sql);
    if (const auto it = impl_->prepared.find(sql); it != impl_->prepared.end()) {
      names[i] = it->second;
      continue;
    }
    const auto pending = std::find_if(toPrepare.begin(), toPrepare.end(), [&](const auto& p) { return p.first == sql; });
    if (pending != toPrepare.end()) {
      names[i] = pending->second;
      continue;
    }
    names[i] = fmt::format("vesk_stmt_{}", ++impl_->preparedCount);
    toPrepare.emplace_back(sql, names[i]);
  }
  std::vector<Rows> placed(toPrepare.size() + stmts.size());
  std::vector<size_t> slotOf(stmts.size());
  auto rows = impl_->run(
      ctx,
      [&] {
        PGconn* c = impl_->conn;
        if (PQenterPipelineMode(c) != 1) return false;
        std::vector<Oid> types;
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        // A prepare goes right before the statement that first uses it, with that statement's
        // parameter types.
        size_t prepareIndex = 0;
        size_t slot = 0;
        for (size_t i = 0; i < stmts.size(); ++i) {
          const Statement& stmt = stmts[i];
          types.clear();
          values.clear();
          lengths.clear();
          formats.clear();
          for (const Param& p : stmt.params) {
            types.push_back(p.Type());
            values.push_back(p.IsNull() ? nullptr : p.Value().c_str());
            lengths.push_back(static_cast<int>(p.Value().size()));
            formats.push_back(p.Binary() ? 1 : 0);
          }
          const int n = static_cast<int>(stmt.params.size());
          if (names[i].empty()) {
            slotOf[i] = slot++;
            const std::string text(stmt.sql);
            if (PQsendQueryParams(c, text.c_str(), n, types.data(), values.data(), lengths.data(), formats.data(), 0) !=
                1) {
              return false;
            }
            continue;
          }
          if (prepareIndex < toPrepare.size() && toPrepare[prepareIndex].second == names[i]) {
            const auto& [sql, name] = toPrepare[prepareIndex++];
            if (PQsendPrepare(c, name.c_str(), sql.c_str(), n, types.data()) != 1) return false;
            ++slot;
          }
          slotOf[i] = slot++;
          if (PQsendQueryPrepared(c, names[i].c_str(), n, values.data(), lengths.data(), formats.data(), 0) != 1) {
            return false;
          }
        }
        return PQpipelineSync(c) == 1;
      },
      &placed);
  if (!rows) {
    // A pipeline that could not be sent whole leaves the connection in no state to reuse.
    if (impl_->conn && PQpipelineStatus(impl_->conn) != PQ_PIPELINE_OFF) impl_->Close();
    return Fail(trace::Trace(rows.error()));
  }
  for (auto& [sql, name] : toPrepare) impl_->prepared.emplace(std::move(sql), std::move(name));
  // Each statement's result, leaving out those of the prepares.
  for (size_t i = 0; i < stmts.size(); ++i) results[i] = std::move(placed[slotOf[i]]);
  return results;
}

Status Conn::ExecScript(const Context& ctx, std::string_view sql) {
  if (hasNul(sql)) return Fail(trace::Error("script holds a NUL byte"));
  const std::string text(sql);
  auto rows = impl_->run(ctx, [&] { return PQsendQuery(impl_->conn, text.c_str()) == 1; });
  if (!rows) return Fail(trace::Trace(rows.error()));
  return {};
}

Status Conn::Ping(const Context& ctx) {
  auto rows = impl_->run(ctx, [&] { return PQsendQuery(impl_->conn, "") == 1; });
  if (!rows) return Fail(trace::Trace(rows.error()));
  return {};
}

bool Conn::Reusable() const {
  return impl_ && impl_->Open() && PQtransactionStatus(impl_->conn) == PQTRANS_IDLE;
}

bool Conn::InTransaction() const {
  if (!impl_ || !impl_->Open()) return false;
  const auto st = PQtransactionStatus(impl_->conn);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
}

bool Conn::CheckIdle() {
  if (!impl_ || !impl_->Open()) return false;
  // Idle, the server sends nothing unprompted but notices, parameter changes and, before it
  // closes, its last words; libpq takes the last words for a notice, so read until nothing is
  // left and see whether the end of the stream came with them.
  for (int round = 0; round < 8; ++round) {
    pollfd p{PQsocket(impl_->conn), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    const bool read = PQconsumeInput(impl_->conn) == 1;
    // Parsing what was read hands a FATAL message to the notice receiver.
    if (read) PQisBusy(impl_->conn);
    if (!read || !impl_->Open()) {
      impl_->Close();
      return false;
    }
  }
  return true;
}

void Conn::Close() {
  if (impl_) impl_->Close();
}

int Conn::BackendPID() const { return impl_ && impl_->conn ? PQbackendPID(impl_->conn) : 0; }

const ConnConfig& Conn::Config() const { return impl_->cfg; }

pg_conn* Conn::Raw() const { return impl_ ? impl_->conn : nullptr; }

}  // namespace vesk::common::pgdb
