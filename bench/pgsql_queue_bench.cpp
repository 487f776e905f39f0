// The PostgreSQL SMTP queue beside bare libpq loops doing the same SQL:
// - claims: 1, 4 and 8 claimer threads take 50,000 due items, 20 per claim, through
//   GetQueueItems, beside a bare loop per thread (begin; the same "select ... for update skip
//   locked limit 20"; "insert into in_progress ... on conflict do nothing returning"; commit), and
//   beside the same bare loop with "on conflict ... do update", which hands items out twice when
//   claims race; every row counts the items handed out more than once;
// - AddMessage of 10 KB and 1 MB messages beside a raw pair of inserts (binary bytea) in one
//   transaction.
// Run by hand against the test server (an optional argument sets the number of due items):
//   scripts/with-test-servers.sh build/bench/pgsql_queue_bench [50000]
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/message_id.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"
#include "internal/settings/settings.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/types/message.hpp"

namespace {

namespace pgdb = vesk::common::pgdb;
namespace pgtest = vesk::testsupport::pgtest;
namespace smtpqueue = vesk::plugins::smtpqueue;
using vesk::Context;
using Clock = std::chrono::steady_clock;

// Measures how fast claimers drain a planted queue and how fast messages are added, each time
// beside hand-written libpq code on the same tables. Plant resets the tables before each claim
// run, RunClaims starts the threads and counts what they receive, and IdIndex turns queue ids back
// into item numbers so that repeats can be counted in an array. kItems is set once in main, before
// the first Plant and before any thread starts, and is only read after that.
int kItems = 50000;  // the argument, when given
// The queue's MaxQueueItems takes this value, while BareClaim passes its limit as the text "20";
// the two have to be changed together to keep the claims comparable.
constexpr int kClaimSize = 20;

// Empty until main fills it, so Connect may be called only after that. Being a global, it is also
// destroyed when Die calls std::exit, which does not destroy the local objects of main.
std::optional<pgtest::TempDatabase> database;

// Since it never returns, callers go straight on to use the result they have just checked.
[[noreturn]] void Die(std::string_view what) {
  std::cerr << what << "\n";
  std::exit(1);
}

// The two arrays run in parallel and end at the null key. The last argument, 0, makes libpq take
// dbname as a plain name and not as a connection string. The caller owns the connection and ends
// it with PQfinish.
PGconn* Connect() {
  const auto& s = database->GetServer();
  const std::string port = std::to_string(s.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {s.host.c_str(), port.c_str(), s.user.c_str(), s.password.c_str(),
                          database->Name().c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) Die(PQerrorMessage(conn));
  return conn;
}

void Exec(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  // Accepts statements with and without rows, and drops the rows.
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    Die(PQresultErrorMessage(r));
  }
  PQclear(r);
}

// An empty queue with kItems due items, no claims.
void Plant(PGconn* admin) {
  Exec(admin, "truncate smtp_queue, message_payload, in_progress");
  // Item 7 gets the id md5('7') and the times 1000007. These lie in January 1970, so each item is
  // long past its retry delay and due at once, and recv_time minus 1000000 gives the item number
  // back.
  Exec(admin, fmt::format("insert into smtp_queue(id, message_id, helo, ip, tls, sender_email, "
                          "rcpt_email, recv_time, last_try_time) select md5(i::text), 'm' || i, "
                          "'h', '192.0.2.1', false, 's@example.org', 'r' || i || '@example.com', "
                          "1000000 + i, 1000000 + i from generate_series(1, {}) i",
                          kItems));
  // Refreshes the planner's statistics after the bulk change, so that each run starts from the
  // same state. VACUUM cannot run inside a transaction block, so these are separate calls.
  Exec(admin, "vacuum analyze smtp_queue");
  Exec(admin, "vacuum analyze in_progress");
}

// What a run of claimers handed out.
struct ClaimRun {
  // Wall time from before the first thread starts until the last one has been joined.
  double seconds = 0;
  int64_t claims = 0;  // claims that handed out at least one item
  int64_t items = 0;   // items handed out, duplicates included
  int64_t duplicates = 0;
};

// Runs `claimers` threads of `claim` (which returns the ids one claim handed out) until every
// item was handed out at least once.
template <typename MakeClaimer>
ClaimRun RunClaims(int claimers, MakeClaimer makeClaimer) {
  // Item numbers run from 1 to kItems, hence the extra element; element 0 stays unused. Atomics
  // cannot be moved, so the vector gets its full size here and is never resized.
  std::vector<std::atomic<int>> seen(kItems + 1);
  std::atomic<int> distinct{0};
  std::atomic<int64_t> claims{0}, items{0}, duplicates{0};
  const auto start = Clock::now();
  {
    // The jthreads join when this block ends, before the time is taken and before the counters
    // they hold by reference go away.
    std::vector<std::jthread> threads;
    for (int t = 0; t < claimers; ++t) {
      threads.emplace_back([&] {
        // Each thread makes its own claimer. This happens inside the timed span, so for the bare
        // loop the time to connect is included.
        auto claim = makeClaimer();
        // A claim already under way when the last item turns up is still finished and counted.
        while (distinct.load() < kItems) {
          const std::vector<int> got = claim();
          // Nothing to take just now, for instance because other threads hold the remaining rows;
          // the thread tries again at once, and the empty claim is not counted.
          if (got.empty()) continue;
          ++claims;
          items += static_cast<int64_t>(got.size());
          for (int n : got) {
            // The increment returns the old count, so exactly one thread sees 0 for an item even
            // when two receive it together. An item handed out three times adds 1 to distinct and
            // 2 to duplicates, which keeps items equal to their sum.
            if (seen[n]++ == 0) {
              ++distinct;
            } else {
              ++duplicates;
            }
          }
        }
      });
    }
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), claims, items, duplicates};
}

// Item numbers from the planted ids (md5 of the number): looked up once.
class IdIndex {
public:
  explicit IdIndex(PGconn* admin) {
    // Reads the planted rows, so Plant must have run before. Later calls of Plant create the same
    // ids for the same numbers, and one index serves all runs.
    PGresult* r = PQexec(admin, "select id, recv_time - 1000000 from smtp_queue");
    for (int i = 0; i < PQntuples(r); ++i) {
      index_.emplace(PQgetvalue(r, i, 0), std::atoi(PQgetvalue(r, i, 1)));
    }
    PQclear(r);
  }
  // Only reads the map, so the claimer threads can share it without a lock. An id that was not
  // planted makes at() throw.
  int operator()(const std::string& id) const { return index_.at(id); }

private:
  std::unordered_map<std::string, int> index_;
};

// The bare claim loop on one connection; `doUpdate` uses the racy insert.
std::vector<int> BareClaim(PGconn* conn, const IdIndex& index, bool doUpdate) {
  // The row locks taken by the select last until the commit, so selecting and recording the claim
  // form one step for other claimers.
  Exec(conn, "begin");
  // PostgreSQL arrays count from 1, so retry_count 0 picks the first delay, 0 seconds: for item 7
  // the test is 1000007 + 0 <= now. The 60 and 300 match the retry strategy set in main. "skip
  // locked" passes over rows held by another claimer instead of waiting for them.
  const char* params[] = {"{0,60,300}", "20"};
  PGresult* rows = PQexecParams(
      conn,
      "select id,retry_count,last_try_time,message_id,helo,ip,tls,recv_time,sender_email,"
      "rcpt_email,meta from smtp_queue where not claimed and "
      "(last_try_time + ($1::integer[])[retry_count + 1]) <= extract(epoch from now())::integer "
      "order by recv_time limit $2 for update skip locked",
      2, nullptr, params, nullptr, nullptr, 0);
  if (PQresultStatus(rows) != PGRES_TUPLES_OK) Die(PQresultErrorMessage(rows));
  std::vector<int> out;
  // Without rows the values list would be empty, which is not valid SQL, so the insert is skipped
  // and the transaction just ends.
  if (PQntuples(rows) > 0) {
    std::string sql = "insert into in_progress(message_id) values ";
    std::vector<const char*> ids;
    for (int i = 0; i < PQntuples(rows); ++i) {
      // Three rows give "($1),($2),($3)", one placeholder for each id.
      sql += fmt::format("{}(${})", i ? "," : "", i + 1);
      // The pointer leads into the result itself, so rows may be cleared only after the insert has
      // been sent.
      ids.push_back(PQgetvalue(rows, i, 0));
    }
    // With "do nothing", returning lists just the rows this insert added, so an item already in
    // in_progress drops out. With "do update" the conflicting row is returned as well, and the
    // item is handed out again.
    sql += doUpdate ? " on conflict (message_id) do update set created_at = "
                      "extract(epoch from now())::integer returning message_id"
                    : " on conflict (message_id) do nothing returning message_id";
    PGresult* claimed = PQexecParams(conn, sql.c_str(), static_cast<int>(ids.size()), nullptr,
                                     ids.data(), nullptr, nullptr, 0);
    if (PQresultStatus(claimed) != PGRES_TUPLES_OK) Die(PQresultErrorMessage(claimed));
    // Taken from what the insert returned and not from the select, since the select may list items
    // that another claimer has recorded.
    for (int i = 0; i < PQntuples(claimed); ++i) out.push_back(index(PQgetvalue(claimed, i, 0)));
    PQclear(claimed);
  }
  PQclear(rows);
  Exec(conn, "commit");
  return out;
}

// The item rate includes duplicates, so a run with many of them looks faster than its useful work.
// Flushing shows each row as soon as its run is over.
void PrintClaims(std::string_view subject, int claimers, const ClaimRun& r) {
  std::cout << fmt::format("{:<28} {:>2} claimers  {:>8.0f} claims/s  {:>9.0f} items/s  {:>6} duplicates\n",
                           subject, claimers, r.claims / r.seconds, r.items / r.seconds,
                           r.duplicates)
            << std::flush;
}

// AddMessage beside the raw insert pair, `n` messages of `size` bytes each.
void BenchAdd(smtpqueue::pgsql::pgsqlQ& q, PGconn* conn, PGconn* admin, size_t size, int n) {
  const Context ctx = Context::Background();
  // Lines of 78 bytes follow 41 bytes of headers until size is reached. For 10240 bytes that takes
  // 131 lines and gives 10259, slightly more than asked for.
  std::string text = "Subject: bench\r\nFrom: <s@example.org>\r\n\r\n";
  while (text.size() < size) text += std::string(76, 'x') + "\r\n";
  vesk::types::QueueMessage m;
  // One payload is filled before the clock starts and used for all n calls.
  m.Payload = std::make_shared<vesk::types::Payload>();
  if (auto st = m.Payload->WriteAll(text); !st) Die(st.error().Message());
  m.IP = "192.0.2.1";
  m.Helo = "h";
  m.SenderEmail = "s@example.org";
  m.ID = "bench@example.org";

  Exec(admin, "truncate smtp_queue, message_payload, in_progress");
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (auto st = q.AddMessage(ctx, "r@example.com", "", m); !st) Die(st.error().Message());
  }
  const double queue = std::chrono::duration<double>(Clock::now() - start).count();

  // Empties the tables again, so that the raw inserts do not work on top of the rows the queue has
  // just added.
  Exec(admin, "truncate smtp_queue, message_payload, in_progress");
  start = Clock::now();
  for (int i = 0; i < n; ++i) {
    Exec(conn, "begin");
    // A new id for each message, which also links its payload row to its queue row.
    const std::string id = vesk::common::helpers::NewUUIDHex();
    // The last entry is the four-letter text null; an SQL null would need a null pointer here.
    const char* row[] = {id.c_str(), "bench@example.org", "h", "192.0.2.1", "false",
                         "s@example.org", "r@example.com", "null"};
    PGresult* r = PQexecParams(conn,
                               "insert into smtp_queue(id, message_id, helo, ip, tls, sender_email, "
                               "rcpt_email, meta) values($1, $2, $3, $4, $5, $6, $7, $8) returning id",
                               8, nullptr, row, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQresultErrorMessage(r));
    PQclear(r);
    // Type 0 lets the server work out the type of the id, and 17 is bytea. Format 1 sends the
    // payload as raw bytes without escaping, so its length must be given; libpq ignores the length
    // of the text parameter.
    const Oid types[] = {0, 17};
    const char* payload[] = {id.c_str(), text.data()};
    const int lengths[] = {0, static_cast<int>(text.size())};
    const int formats[] = {0, 1};
    r = PQexecParams(conn, "insert into message_payload(smtp_queue_id, data) values($1, $2)", 2,
                     types, payload, lengths, formats, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(PQresultErrorMessage(r));
    PQclear(r);
    Exec(conn, "commit");
  }
  const double raw = std::chrono::duration<double>(Clock::now() - start).count();
  // The ratio divides the times, raw by queue, which equals the queue's rate over the raw rate.
  // With 2 s raw and 4 s through the queue it is 0.50, half the raw speed.
  std::cout << fmt::format("AddMessage {:>5} KB: {:>7.0f} msgs/s   raw insert pair: {:>7.0f} msgs/s   ratio {:.2f}\n",
                           size / 1024, n / queue, n / raw, raw / queue)
            << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kItems = std::atoi(argv[1]);
  // atoi gives 0 for text that is not a number, so such an argument also ends here.
  if (kItems < 1) Die("the number of items must be a positive number");
  if (!pgtest::ServerFromEnv()) Die("no test server (VESK_TEST_PG_*)");
  auto created = pgtest::ProgramDatabase("vesk_bench");
  if (!created) return 1;
  database.emplace(std::move(*created));
  const Context ctx = Context::Background();

  vesk::settings::Init();
  auto store = std::make_shared<vesk::testsupport::memsettings::Store>();
  vesk::testsupport::memsettings::ScopedActive active(store);
  const auto& s = database->GetServer();
  smtpqueue::pgsql::pgsqlQ q;
  q.Init(ctx);
  // Ten connections are enough for each of the eight claimers in the largest run to have its own.
  if (auto st = q.SetSettings(ctx, "", smtpqueue::ConnParams{.Host = s.host,
                                                             .Port = s.port,
                                                             .Db = database->Name(),
                                                             .User = s.user,
                                                             .Pass = s.password,
                                                             .MaxConn = 10,
                                                             .MaxQueueItems = kClaimSize});
      !st) {
    Die(st.error().Message());
  }
  // The bare loop spells out the same delays with a leading 0 for the first try.
  if (auto st = store->SetIntList(ctx, "SMTPRetryStrategy", std::vector<int64_t>{60, 300}); !st) {
    Die(st.error().Message());
  }
  if (auto st = q.Open(ctx); !st) Die(st.error().Message());

  // Plant truncates the queue's tables, which fails if they do not exist, so it comes after the
  // queue has been opened.
  PGconn* admin = Connect();
  Plant(admin);
  const IdIndex index(admin);
  for (int claimers : {1, 4, 8}) {
    // The run before has left its claims in in_progress, so each one needs a fresh queue.
    Plant(admin);
    // All claimer threads call the same queue object, whereas each bare claimer has its own
    // connection.
    PrintClaims("GetQueueItems", claimers, RunClaims(claimers, [&] {
                  return [&] {
                    auto got = q.GetQueueItems(ctx);
                    if (!got) Die(got.error().Message());
                    std::vector<int> out;
                    for (const auto& item : *got) out.push_back(index(item.QId));
                    return out;
                  };
                }));
    for (const bool doUpdate : {false, true}) {
      Plant(admin);
      std::mutex mu;
      // Holds a second reference to each connection, so PQfinish runs after the results are
      // printed and not when a thread ends inside the timed span. The claimers are made on their
      // own threads, so adding to the vector needs the lock.
      std::vector<std::shared_ptr<PGconn>> conns;
      PrintClaims(doUpdate ? "bare libpq, do update" : "bare libpq, do nothing", claimers,
                  RunClaims(claimers, [&] {
                    std::shared_ptr<PGconn> conn(Connect(), PQfinish);
                    {
                      std::lock_guard lock(mu);
                      conns.push_back(conn);
                    }
                    return [conn, &index, doUpdate] { return BareClaim(conn.get(), index, doUpdate); };
                  }));
    }
  }

  PGconn* raw = Connect();
  BenchAdd(q, raw, admin, 10 * 1024, 2000);
  BenchAdd(q, raw, admin, 1024 * 1024, 100);
  PQfinish(raw);
  PQfinish(admin);
  (void)q.Close(ctx);
  // Released last, after the queue and the libpq connections are closed, because PostgreSQL by
  // default refuses to drop a database that still has sessions.
  database.reset();
  return 0;
}
