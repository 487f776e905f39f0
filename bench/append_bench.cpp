// APPEND on the PostgreSQL storage, run by hand:
//   scripts/with-test-servers.sh build/bench/append_bench [N]
// N mixed messages (of every 20: 14 of 2 KB, 5 multipart ones of 50 KB, one of 1 MB; N defaults to
// 2000) appended through boxes::Folder::AddMsg (the message read and its items computed per
// message), through sql::AddMsg of items computed beforehand and through the same statements sent
// one by one, one client: msgs/s, MB/s and the round trips per append. Beside them the floor, the same bytes inserted as one bytea row per
// transaction (one round trip each), and pgbench inserting 2 KB rows made on the server. Round
// trips are counted in this program: libpq's send calls outside pipeline mode and its pipeline
// syncs, each one wait for the server.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/pgdb/param.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/recalculate_mbox.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/text_cut.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "bench_messages.hpp"
#include "pgbench_peer.hpp"
#include "pgstorage_bench_env.hpp"

// --- Round-trip counting: this program's definitions of libpq's send calls come first ---------

namespace {
// Shared by the send functions below and measure(). It is never reset, since measure() takes the
// difference of two readings. Relaxed order is enough for a tally that guards no other data.
std::atomic<int64_t> roundTrips{0};

// RTLD_NEXT finds the definition that comes after this program's own in the search order, which is
// libpq's; calling the function by its plain name would recurse. libpq has to be linked as a
// shared library for a next one to exist, and F must match its signature exactly, because the cast
// checks nothing.
template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
// Inside a pipeline a send only queues its statement, and the wait is counted at the sync. Ten
// statements sent one by one add 10; the same ten in a pipeline add nothing here and 1 in
// PQpipelineSync.
void countUnlessPipelined(PGconn* conn) {
  if (PQpipelineStatus(conn) == PQ_PIPELINE_OFF) roundTrips.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
// The C name and signature must equal libpq's, so that the dynamic linker binds callers to this
// definition first. The static pointer is looked up once, on the first call, and later calls go
// straight through.
int PQsendQuery(PGconn* conn, const char* query) {
  static const auto f = real<int (*)(PGconn*, const char*)>("PQsendQuery");
  countUnlessPipelined(conn);
  return f(conn, query);
}
int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                      const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                      int resultFormat) {
  static const auto f = real<int (*)(PGconn*, const char*, int, const Oid*, const char* const*, const int*,
                                     const int*, int)>("PQsendQueryParams");
  countUnlessPipelined(conn);
  return f(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat);
}
// Preparing is a trip of its own outside a pipeline, so a statement prepared and then run for the
// first time costs two, and later runs cost one.
int PQsendPrepare(PGconn* conn, const char* stmtName, const char* query, int nParams, const Oid* paramTypes) {
  static const auto f = real<int (*)(PGconn*, const char*, const char*, int, const Oid*)>("PQsendPrepare");
  countUnlessPipelined(conn);
  return f(conn, stmtName, query, nParams, paramTypes);
}
int PQsendQueryPrepared(PGconn* conn, const char* stmtName, int nParams, const char* const* paramValues,
                        const int* paramLengths, const int* paramFormats, int resultFormat) {
  static const auto f = real<int (*)(PGconn*, const char*, int, const char* const*, const int*, const int*, int)>(
      "PQsendQueryPrepared");
  countUnlessPipelined(conn);
  return f(conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat);
}
// Counted whatever the pipeline status, because the sync is where the client waits for all the
// statements queued before it.
int PQpipelineSync(PGconn* conn) {
  static const auto f = real<int (*)(PGconn*)>("PQpipelineSync");
  roundTrips.fetch_add(1, std::memory_order_relaxed);
  return f(conn);
}
}

namespace {

namespace pg2 = vesk::plugins::mailstorage::pgsql2;
using vesk::bench::StorageBenchEnv;

constexpr std::string_view kRoot = "plugins|2|pgStorage";
constexpr std::string_view kDomain = "bench.example";
// The part after the @ has to stay equal to kDomain, since the mailbox is registered and its pools
// are looked up with both.
const std::string kEmail = "bench@bench.example";

// Unwraps a result or ends the run, so that no figure is printed for work that failed. It relies
// on die not returning: the value is read right after it.
template <typename T>
T must(vesk::Result<T> r, std::string_view what) {
  if (!r) StorageBenchEnv::die(fmt::format("{}: {}", what, r.error().Message()));
  return std::move(*r);
}
void must(const vesk::Status& st, std::string_view what) {
  if (!st) StorageBenchEnv::die(fmt::format("{}: {}", what, st.error().Message()));
}

using vesk::bench::Lines;

// The size is the least length of the body, and the header comes on top. Lines adds whole 57-byte
// lines until it is reached, so 2048 gives 36 lines, or 2052 bytes. The index goes into Subject
// and Message-ID, which keeps the messages distinct.
std::string plain(size_t size, int i) {
  return fmt::format(
             "From: Ann <ann@bench.example>\r\nTo: bench@bench.example\r\nSubject: bench message {0}\r\n"
             "Message-ID: <{0}@bench.example>\r\nDate: Mon, 7 Feb 1994 21:52:25 -0800\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\n",
             i) +
         Lines(size, "The quick brown fox jumps over the lazy dog. 0123456789\r\n");
}

// Text, HTML and a Base64 attachment: five body items.
std::string multipart(size_t size, int i) {
  return vesk::bench::Multipart(size, fmt::format("bench multipart {}", i), fmt::format("m{}", i));
}

// The index alone decides the kind, so every run gets the same sequence. In each 20, index 19 is
// the large one, 1, 5, 9, 13 and 17 are multipart, and the other 14 are plain. With N below 20
// there is no 1 MB message at all.
std::string mixed(int i) {
  if (i % 20 == 19) return plain(1 << 20, i);
  if (i % 4 == 1) return multipart(50 * 1024, i);
  return plain(2048, i);
}

// Gives none, one or five flags in turn. The last of the five cycles through k0 to k6 (index 2
// gives k2, 5 gives k5, 8 gives k1), so a new name turns up only in the early messages and later
// ones find it already there.
std::vector<std::string> flagsOf(int i) {
  if (i % 3 == 0) return {};
  if (i % 3 == 1) return {"\\Seen"};
  return {"\\Seen", "\\Flagged", "$Label1", "Work", fmt::format("k{}", i % 7)};
}

struct Figures {
  double seconds;
  int64_t trips;
};

// Runs f once, with no warm-up, so connections opened or statements prepared on first use are part
// of the figures. The braces fix the order of evaluation: the clock is read before the counter.
Figures measure(const std::function<void()>& f) {
  const int64_t before = roundTrips.load();
  const auto start = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          roundTrips.load() - before};
}

// The precision argument is needed because a string_view need not end in a null byte. The trips
// are divided as doubles to keep fractions: 500 trips over 200 messages print as 2.50.
void report(std::string_view what, int n, double mb, const Figures& r) {
  std::printf("%-52.*s %7.2f s %8.0f msg/s %7.1f MB/s %6.2f round trips/msg\n", static_cast<int>(what.size()),
              what.data(), r.seconds, n / r.seconds, mb / r.seconds, static_cast<double>(r.trips) / n);
}


// The append as the statements would go one by one, each its own round trip: the pool's lookup,
// BEGIN, the folder lock, the message row, its payload, each flag's find-or-create, the flag row,
// each header item, the text index, the envelope, the structures, the recounts and COMMIT.
int64_t statementByStatement(const vesk::Context& ctx, pg2::pool::Pool& pools, std::string_view prefix,
                             const pg2::sql::AddMsgInput& m) {
  namespace pgdb = vesk::common::pgdb;
  auto pool = must(pools.Get(ctx, kDomain, prefix), "pool");
  // Quoted, so that PostgreSQL keeps the prefix's letter case and characters as they are.
  auto t = [&](std::string_view table) { return fmt::format("\"{}_{}\"", prefix, table); };
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Flag names are compared without regard to case, so \SEEN counts as \Seen. The two results
  // decide which recounts are needed at the end.
  bool seen = false;
  bool deleted = false;
  for (const auto& f : m.flags) {
    seen = seen || lower(f) == "\\seen";
    deleted = deleted || lower(f) == "\\deleted";
  }
  // PostgreSQL cuts identifiers to 63 bytes, so the routine's name is shortened until prefix,
  // underscore and name fit. The name has 24 characters and stays whole up to a prefix of 38; a
  // prefix of 45 leaves 63 - 45 - 1 = 17 of them, "imap_add_message_".
  const std::string textPart = std::string("imap_add_message_ts_part").substr(0, 63 - prefix.size() - 1);
  int64_t id = 0;
  // Everything below shares one transaction. A failing statement ends the program through must
  // instead of returning an error from the lambda.
  must(pgdb::InTx(ctx, *pool, [&](pgdb::Tx& tx) -> vesk::Status {
         // The row lock lasts until the transaction ends, so appends that lock the same folder
         // wait here and cannot compute the same next uid and num below.
         auto folder = must(tx.Query(ctx, fmt::format("select id from {} where name = $1 for update", t("folder")),
                                     {m.folderName}),
                            "lock");
         const int64_t folderId = folder.One().value().At<int64_t>(0).value();
         // The uid goes on from the highest of all the folder's messages, the num from the highest
         // of those not deleted. With a top uid of 7 and a top num of 5 the new row gets 8 and 6;
         // in an empty folder coalesce makes both 1. This insert has to come first, as the later
         // rows need its id.
         auto row = must(tx.Query(ctx,
                                  fmt::format("insert into {0}(folder_id, date, size, data_version, uid, num) values "
                                              "($1, $2, $3, $4, (select coalesce(max(uid), 0) from {0} where "
                                              "folder_id = $1) + 1, (select coalesce(max(num), 0) from {0} where "
                                              "folder_id = $1 and deleted = false) + 1) returning id",
                                              t("message")),
                                  {folderId, m.dateTs, m.size, int64_t{1}}),
                         "message");
         id = row.One().value().At<int64_t>(0).value();
         must(tx.Exec(ctx, fmt::format("insert into {}(message_id, data) values ($1, $2)", t("message_payload")),
                      {id, pgdb::Param::Bytea(m.body)}),
              "payload");
         std::vector<int64_t> flagIds;
         for (const auto& f : m.flags) {
           // Returns one id whether the flag is new or known. The second select works on the
           // snapshot from before the insert and cannot see a row just added, so that id comes
           // from new_flag; for a known name, in any letter case, new_flag is empty and the second
           // select supplies it.
           auto r = must(tx.Query(ctx,
                                  fmt::format("with new_flag as (insert into {0}(name) select $1::text where not "
                                              "exists(select * from {0} where lower(name) = lower($1)) returning "
                                              "id) select id from new_flag union select id from {0} where "
                                              "lower(name) = lower($1)",
                                              t("flag")),
                                  {f}),
                         "flag");
           flagIds.push_back(r.One().value().At<int64_t>(0).value());
         }
         // A message without flags still gets its row, with an empty array.
         must(tx.Exec(ctx, fmt::format("insert into {}(message_id, flags) values ($1, $2::integer[])", t("message_flag")),
                      {id, pgdb::Param::Int64Array(flagIds)}),
              "flags");
         // One call per header item, so the trips of this variant grow with the message's header
         // fields.
         for (const auto& h : m.headerItems) {
           // Builds a PostgreSQL array literal: a path of 1 and 2 becomes {1,2}, and an empty path
           // becomes {}.
           std::string path = "{";
           for (size_t i = 0; i < h.path.size(); ++i) path += (i ? "," : "") + std::to_string(h.path[i]);
           must(tx.Exec(ctx, fmt::format("call \"{}_imap_add_headers\"($1, $2::smallint[], $3, $4, $5)", prefix),
                        {id, path + "}", h.name, h.raw, h.decoded}),
                "header");
         }
         // The space keeps the last word of one part from running into the first word of the next.
         // The joined text is cut to kMaxIndexedText before it is sent.
         std::string text;
         for (size_t i = 0; i < m.textParts.size(); ++i) text += (i ? " " : "") + m.textParts[i];
         must(tx.Exec(ctx, fmt::format("call \"{}_{}\"($1, $2)", prefix, textPart),
                      {id, pg2::sql::truncateString(text, pg2::sql::kMaxIndexedText)}),
              "text");
         must(tx.Exec(ctx, fmt::format("insert into {}(message_id, data) values ($1, $2)", t("envelope")),
                      {id, m.envelope}),
              "envelope");
         must(tx.Exec(ctx, fmt::format("insert into {}(message_id, struct, struct_ext) values ($1, $2, $3)",
                                       t("bodysrtucture")),
                      {id, m.bodyStruct, m.bodyStructExt}),
              "structure");
         // Run after the inserts and before the commit, so that other sessions see the new message
         // and the new counts together.
         must(pg2::sql::recalculateFolderNextUid(ctx, tx, prefix, m.folderName), "next uid");
         must(pg2::sql::recalculateFolderMsgCount(ctx, tx, prefix, m.folderName), "count");
         // A new message can change the deleted count only if it carries \Deleted, and the unseen
         // count only if it lacks \Seen, so the other cases skip the recount.
         if (deleted) must(pg2::sql::RecalculateFolderDeleted(ctx, tx, prefix, m.folderName), "deleted");
         if (!seen) must(pg2::sql::RecalculateFolderUnseen(ctx, tx, prefix, m.folderName), "unseen");
         return {};
       }),
       "statement by statement");
  return id;
}
}  // namespace

int main(int argc, char** argv) {
  // N has to be positive, as every figure is divided by it or by the time it took.
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const vesk::Context ctx =
      vesk::WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  // The extra table serves both floor runs at the end, the one from this program and the one from
  // pgbench.
  StorageBenchEnv env(ctx, "vesk_append_bench", std::string(kRoot), kDomain,
                      "create table floor_payload (id bigserial primary key, data bytea not null);");
  const std::string prefix = pg2::tools::GetPrefix(kEmail);
  // The order matters: the mailbox is registered, then migrated under its prefix, and only then
  // given its default flags.
  must(pg2::sql::RegisterMbox(ctx, *env.admin, kDomain, kEmail, prefix, "KeyA"), "register");
  auto main = must(env.pools->Get(ctx, kDomain, ""), "pool");
  must(pg2::migrate::MboxMigrate(ctx, *main, prefix), "migrate");
  must(pg2::sql::CreateDefaultFlags(ctx, *env.pools, kDomain, prefix), "flags");

  // The messages are built before any clock starts and all stay in memory. Sizes are summed in
  // units of 2^20 bytes; 20 messages make about 1.3, most of it the single large one.
  std::vector<std::string> msgs;
  double mb = 0;
  for (int i = 0; i < n; ++i) {
    msgs.push_back(mixed(i));
    mb += static_cast<double>(msgs.back().size()) / (1 << 20);
  }
  std::printf("%d messages, %.1f MB; server settings:", n, mb);
  // Printed because commit and write costs depend on them, so figures from servers set up
  // differently do not compare. A setting that cannot be read shows as "?" and does not stop the
  // run.
  for (const char* s : {"shared_buffers", "synchronous_commit", "fsync", "wal_level", "max_wal_size"}) {
    auto rows = env.admin->Query(ctx, fmt::format("show {}", s));
    std::printf(" %s=%s", s, rows && !rows->Empty() ? (*rows)[0].At<std::string>(0).value().c_str() : "?");
  }
  std::printf("\n");

  auto folder = must(pg2::boxes::newFolder(ctx, kRoot, "Folder", kEmail, prefix, kDomain, *env.pools), "open");
  report("Folder::AddMsg, mixed, flags 0/1/5", n, mb, measure([&] {
           for (int i = 0; i < n; ++i) {
             // Filling the buffer, setting the flags and computing the items all fall inside the
             // timed span here; the next run has them done beforehand.
             auto rw = must(folder->GetReaderWriterForNewMessage(ctx), "rw");
             must(rw->Write(msgs[i]), "write");
             rw->SetFlags(flagsOf(i));
             must(folder->AddMsg(ctx, *rw, vesk::common::timeutil::Time::Now()), "append");
             (void)rw->Close();
           }
         }));

  std::vector<pg2::sql::AddMsgInput> items;
  for (int i = 0; i < n; ++i) {
    auto rw = vesk::common::helpers::NewBytesReaderWriter(msgs[i]);
    rw->SetFlags(flagsOf(i));
    items.push_back(must(pg2::boxes::MessageItems(ctx, *rw), "items"));
    // MessageItems is given only the message, so the target folder has to be filled in afterwards.
    items.back().folderName = "Sql";
  }
  must(pg2::sql::AddFolder(ctx, *env.pools, kDomain, prefix, "Sql", false), "folder");
  report("sql::AddMsg, mixed, flags 0/1/5", n, mb, measure([&] {
           for (const auto& m : items) must(pg2::sql::AddMsg(ctx, *env.pools, kDomain, prefix, m), "sql");
         }));

  must(pg2::sql::AddFolder(ctx, *env.pools, kDomain, prefix, "Stmts", false), "folder");
  // The same items go to a folder of their own, so this run also starts from an empty one and
  // differs from the last only in how the statements are sent.
  for (auto& m : items) m.folderName = "Stmts";
  report("statement by statement, mixed, flags 0/1/5", n, mb, measure([&] {
           for (const auto& m : items) statementByStatement(ctx, *env.pools, prefix, m);
         }));

  // Round trips must not grow with items or flags: one 2 KB plain message, one 50 KB multipart;
  // nor may the time per append grow with the folder: each into a fresh folder and into "Sql",
  // which holds the N messages above.
  must(pg2::sql::AddFolder(ctx, *env.pools, kDomain, prefix, "Fresh", false), "folder");
  // A second empty folder, as "Fresh" already holds 200 messages when the multipart case starts.
  must(pg2::sql::AddFolder(ctx, *env.pools, kDomain, prefix, "Fresh2", false), "folder");
  // Each pair differs only in the folder, so a gap within a pair shows the cost of a fuller one.
  // The last case finds N + 200 messages in "Sql", 2200 by default, because the second case has
  // added its own. flagsOf(2) is the five-flag set.
  for (auto [label, text, flags, folderName] :
       {std::tuple{"sql::AddMsg, 2 KB plain, no flag, fresh folder", plain(2048, 0), std::vector<std::string>{}, "Fresh"},
        std::tuple{"sql::AddMsg, 2 KB plain, no flag, into the N", plain(2048, 0), std::vector<std::string>{}, "Sql"},
        std::tuple{"sql::AddMsg, 50 KB multipart, 5 flags, fresh folder", multipart(50 * 1024, 0), flagsOf(2), "Fresh2"},
        std::tuple{"sql::AddMsg, 50 KB multipart, 5 flags, into the N", multipart(50 * 1024, 0), flagsOf(2), "Sql"}}) {
    auto rw = vesk::common::helpers::NewBytesReaderWriter(text);
    rw->SetFlags(flags);
    auto m = must(pg2::boxes::MessageItems(ctx, *rw), "items");
    m.folderName = folderName;
    constexpr int k = 200;
    report(label, k, static_cast<double>(text.size()) * k / (1 << 20), measure([&] {
             for (int i = 0; i < k; ++i) must(pg2::sql::AddMsg(ctx, *env.pools, kDomain, prefix, m), "sql");
           }));
  }

  // Each Exec stands outside a transaction block and so commits by itself.
  report("floor: one bytea row per transaction", n, mb, measure([&] {
           for (const auto& m : msgs) {
             must(main->Exec(ctx, "insert into floor_payload (data) values ($1)",
                             {vesk::common::pgdb::Param::Bytea(m)}),
                  "floor");
           }
         }));

  // The row is made on the server, so almost nothing crosses the connection. This rate comes from
  // eight clients at once, while the figures above come from one.
  const double tps = vesk::bench::Pgbench(env.db->GetServer(), env.db->Name(), "append_floor",
                                          "insert into floor_payload (data) values (convert_to(repeat('x', 2048), 'UTF8'));");
  std::printf("pgbench, 2 KB rows made on the server, 8 clients: %.0f tps\n", tps);
  return 0;
}
