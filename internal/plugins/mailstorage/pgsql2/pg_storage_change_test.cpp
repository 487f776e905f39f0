// The move of a mailbox between a domain's main and extra storage databases, with its progress
// record in the real PostgreSQL settings store, the same-connection refusal, a copy cut on the
// wire, appends during a move, and the domain's access keys.
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/plugins/settingsdb/cluster_status.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {
namespace {

namespace pgdb = common::pgdb;
using Strings = std::vector<std::string>;
using testsupport::pgtest::TempDatabase;

// Runs mailbox moves end to end over three temporary databases: one for the settings store and two
// for the domain's main and extra storage. A typical test makes a mailbox on the main storage,
// prepares the move, starts it in the background, waits on its progress record and then compares
// both storages by SQL. A trigger in the settings database logs the writes of progress records, so
// whole sequences of percents can be checked that polling would miss. The settings store and the
// record of migrated prefixes are shared by the whole process, so they are set or cleared around
// the tests.
constexpr std::string_view kDomain = "move.example";
const std::string kEmail = "ivan@move.example";
// Must equal the key the storage object builds from root, domain and address. With any other key
// waitForEnd would find no record and run into its time limit.
const std::string kKey = sdbPluginRoot + "|move.example|ChangeStorageInfo|ivan@move.example";

class PgStorageChangeTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Without a server the databases stay empty optionals; the tests look at mainDb first and
    // skip.
    if (!testsupport::pgtest::RequireServer()) return;
    for (auto [slot, name] : {std::pair{&settingsDb, "vesk_change_settings"}, std::pair{&mainDb, "vesk_change_main"},
                              std::pair{&extraDb, "vesk_change_extra"}}) {
      auto made = TempDatabase::Create(name);
      ASSERT_TRUE(made) << made.error().Message();
      slot->emplace(std::move(*made));
    }
    const auto& s = settingsDb->GetServer();
    store->Init(ctx);
    auto st = store->Open(ctx, settingsDb->StoreParams());
    ASSERT_TRUE(st) << st.error().Message();
    settingsdb::Settings.Set(store);
    for (auto [slot, db] : {std::pair{&settingsPool, &settingsDb}, std::pair{&mainPool, &mainDb},
                            std::pair{&extraPool, &extraDb}}) {
      // Two connections per database for the tests' own SQL, apart from the pools of the storage
      // object under test.
      auto p = pgdb::Pool::New((*db)->PoolConfig(2));
      ASSERT_TRUE(p) << p.error().Message();
      *slot = std::make_shared<pgdb::Pool>(std::move(*p));
    }
    // Every write of a progress record, in order, as the store's table saw it.
    exec(*settingsPool, "create table progress_log (id serial, v text)");
    // str_value is an array, and PostgreSQL counts array elements from 1, so this logs its first
    // element: the record's JSON text.
    exec(*settingsPool,
         "create function log_progress() returns trigger as $$ begin "
         "insert into progress_log (v) values (new.str_value[1]); return new; end $$ language plpgsql");
    // The condition keeps other settings, such as the domains' storage configuration, out of the
    // log.
    exec(*settingsPool,
         "create trigger log_progress after insert or update on settings for each row "
         "when (new.name like '%|ChangeStorageInfo|%') execute function log_progress()");
    configure(kDomain, s.port);
    // A second domain on the same two databases: its rows lie beside those of the first, so a
    // change meant for one domain can be seen to spare the other.
    configure("other.example", s.port);
    ASSERT_TRUE(storage.Init(rootCtx));
  }
  // Runs before the members are destroyed. Otherwise the process-wide settings would keep this
  // test's store, whose database goes with the fixture, for the next test.
  void TearDown() override { settingsdb::Settings.Set(nullptr); }

  // The domain's main storage (KeyA) and extra storage (KeyB, reached on `extraPort`).
  void configure(std::string_view domain, int extraPort) {
    const auto& s = mainDb->GetServer();
    auto st = settings::Set(ctx, sdbPluginRoot, domain,
                            sql::twoStorages(s, mainDb->Name(), extraDb->Name(),
                                             extraPort == s.port ? "" : "127.0.0.1", extraPort));
    ASSERT_TRUE(st) << st.error().Message();
  }

  void exec(pgdb::Pool& pool, const std::string& sql, const pgdb::Params& args = {}) {
    // A failed assertion here leaves this helper, not the test that called it: the failure is
    // recorded and the test runs on.
    auto r = pool.Exec(ctx, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // The first column of the first row as text. An error, an empty result and a null come back as
  // "error: ...", "none" and "NULL", so a comparison that fails shows its cause.
  std::string one(pgdb::Pool& pool, const std::string& sql, const pgdb::Params& args = {}) {
    auto rows = pool.Query(ctx, sql, args);
    if (!rows) return "error: " + rows.error().Message();
    if (rows->Empty()) return "none";
    auto v = (*rows)[0].At<std::optional<std::string>>(0);
    return v ? v->value_or("NULL") : "error: " + v.error().Message();
  }

  // The registered mailbox on the main storage with `messages` messages in INBOX.
  void makeMailbox(int messages) {
    // Preparing connects first, which makes the general tables; this process may have migrated
    // the prefix in another test's database.
    migrate::migratedState().DeleteMigrated(prefix);
    auto st = storage.PrepareInbox(ctx, kDomain, kEmail);
    ASSERT_TRUE(st) << st.error().Message();
    // Writes the mailbox's row with the key of the main storage. That key is what a completed move
    // changes.
    st = sql::RegisterMbox(ctx, *mainPool, kDomain, kEmail, prefix, "KeyA");
    ASSERT_TRUE(st) << st.error().Message();
    exec(*mainPool, fmt::format("insert into \"{}_folder\" (name) values ('INBOX')", prefix));
    // INBOX is the only folder, so the cross join yields one row per number: with 30 messages, uid
    // and num run from 1 to 30.
    exec(*mainPool, fmt::format("insert into \"{0}_message\" (folder_id, date, size, uid, num) "
                                "select f.id, 1, 100, i, i from \"{0}_folder\" f, generate_series(1, {1}) i",
                                prefix, messages));
    // Each payload repeats the message's own id, so no two are alike: id 7 gives "payload 7" 100
    // times, 900 bytes.
    exec(*mainPool, fmt::format("insert into \"{0}_message_payload\" (message_id, data) "
                                "select id, convert_to(repeat('payload ' || id, 100), 'UTF8') from \"{0}_message\"",
                                prefix));
  }

  // Objects of the prefix on a database.
  std::string objects(pgdb::Pool& pool) {
    // pg_class lists indexes and sequences as well as tables, so "0" means that nothing of the
    // mailbox is left, not just that its tables are empty.
    return one(pool, "select count(*) from pg_class where relname like $1", {prefix + "%"});
  }
  std::string messagesOn(pgdb::Pool& pool) {
    return one(pool, fmt::format("select count(*) from \"{}_message\"", prefix));
  }

  // The percents of the progress writes so far ("null" for a cleared record), then forgets them.
  Strings progress() {
    // A record with Percent 7 and no error reads "7"; one with Percent 0 and an error reads "0 "
    // and the error's text. A cleared record is JSON null, has no Percent, and so falls back to
    // its raw text "null".
    auto rows = settingsPool->Query(
        ctx, "select coalesce(((v::jsonb ->> 'Percent')::float8)::text || coalesce(' ' || nullif(v::jsonb ->> 'Error', ''), ''), v) "
             "from progress_log order by id");
    EXPECT_TRUE(rows) << rows.error().Message();
    Strings out;
    if (rows) {
      for (const auto row : *rows) out.push_back(row.At<std::string>(0).value());
    }
    // Emptying the log makes the next call return later writes only, so tests can check the phases
    // of a move one by one.
    exec(*settingsPool, "truncate progress_log");
    return out;
  }

  // Waits until the store answers the record as finished or failed. The move's own write of
  // that record reaches the database before the store's cache on this node, so watching the
  // table alone could end the wait while a read through the store still answers the write before.
  void waitForEnd() {
    // At most 3000 rounds of 10 ms, about 30 seconds plus the time of the reads.
    for (int i = 0; i < 3000; ++i) {
      auto text = store->GetString(ctx, kKey);
      if (text && !text->empty() && *text != "null") {
        // With exceptions switched off, text that doesn't parse gives a discarded value, which is
        // no object, and the loop goes on waiting.
        const auto record = nlohmann::json::parse(*text, nullptr, false);
        // A failed move ends at percent 0, so the percent alone can't tell it from one that has
        // just started; the error text does.
        if (record.is_object() && (record.value("Percent", 0.0) == 100 || !record.value("Error", "").empty())) {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the move did not end";
  }

  // Reading has a side effect: the read that returns a finished or failed move also clears the
  // record, and the next read gives the empty default. Call it once per move and keep the result.
  settingsdb::TaskWithProgressInfo info() {
    auto i = storage.GetChangeStorageInfo(ctx, kDomain, kEmail);
    EXPECT_TRUE(i) << i.error().Message();
    return i.value_or(settingsdb::TaskWithProgressInfo{});
  }

  bool marked() {
    // Refreshed first, so the answer reflects the marks the store holds now and not an earlier
    // state of this process.
    EXPECT_TRUE(settingsdb::RefreshClusterStatus(ctx));
    return settingsdb::IsMailboxRenaming(kEmail);
  }

  // The complete record of a successful move: 0 and 1, then 7 to 91 in steps of 7, which is 13
  // values, then 98, 99 and 100. That makes 18 writes, and a test compares them in order.
  static Strings movePercents() {
    Strings out = {"0", "1"};
    for (int p = 7; p <= 91; p += 7) out.push_back(std::to_string(p));
    for (const char* p : {"98", "99", "100"}) out.emplace_back(p);
    return out;
  }

  Context rootCtx = WithValue(Context::Background(), common::helpers::kIsRootContextKey, true);
  Context ctx = rootCtx;
  // Members are destroyed in reverse order, so the databases, declared before the pools and the
  // storage object, are dropped after those have let go of their connections.
  std::optional<TempDatabase> settingsDb, mainDb, extraDb;
  std::shared_ptr<settingsdb::pgsql::pgsqlSettingsDb> store = std::make_shared<settingsdb::pgsql::pgsqlSettingsDb>();
  std::shared_ptr<pgdb::Pool> settingsPool, mainPool, extraPool;
  // Names of the mailbox's tables begin with this; it is derived from the address, so a rename
  // changes it.
  const std::string prefix = tools::GetPrefix(kEmail);
  pgStorage storage;  // last: its moves end before the databases go
};

TEST_F(PgStorageChangeTest, AMailboxMovesToTheExtraStorageAndBack) {
  if (!mainDb) GTEST_SKIP();
  makeMailbox(30);
  struct Leg {
    std::string key;
    pgdb::Pool* from;
    pgdb::Pool* to;
  };
  // The second leg goes back to the database the first one emptied, which also shows that a move
  // leaves nothing behind to hinder a return.
  for (const Leg& leg : {Leg{"KeyB", mainPool.get(), extraPool.get()}, Leg{"KeyA", extraPool.get(), mainPool.get()}}) {
    SCOPED_TRACE(leg.key);
    auto st = storage.PrepareChangeStorage(ctx, kDomain, kEmail, leg.key);
    ASSERT_TRUE(st) << st.error().Message();
    // Preparing writes a single record at 0 and sets the move mark, but copies no messages yet.
    EXPECT_EQ(progress(), Strings{"0"});
    EXPECT_TRUE(marked());
    EXPECT_EQ(messagesOn(*leg.to), "0");  // empty tables made on the target

    st = storage.StartChangeStorage(rootCtx, kDomain, kEmail, leg.key, false);
    ASSERT_TRUE(st) << st.error().Message();
    waitForEnd();
    EXPECT_EQ(progress(), movePercents());
    // Kept in a variable because this read clears the record: the second read is empty, and the
    // log shows the "null" that was written.
    const auto done = info();
    EXPECT_TRUE(!done.Active && done.Percent == 100 && done.Error.empty());
    EXPECT_EQ(info(), settingsdb::TaskWithProgressInfo{});
    EXPECT_EQ(progress(), Strings{"null"});

    EXPECT_EQ(messagesOn(*leg.to), "30");
    EXPECT_EQ(objects(*leg.from), "0");
    // The mailbox's row is read from the main storage in both legs. It stays there wherever the
    // messages lie, and its key tells which storage holds them.
    EXPECT_EQ(one(*mainPool, "select multistorage_access_key from mailboxes where email = $1", {kEmail}), leg.key);
    EXPECT_FALSE(marked());
  }
}

TEST_F(PgStorageChangeTest, TheStorageThatHoldsTheMailboxIsRefusedInBothPhases) {
  if (!mainDb) GTEST_SKIP();
  makeMailbox(3);
  const std::string mainObjects = objects(*mainPool);
  // An unknown key meets the same refusal as KeyA, since the lookup answers it with the storage
  // where the mailbox already lies.
  for (const std::string key : {"KeyA", "NoSuchKey"}) {
    auto st = storage.PrepareChangeStorage(ctx, kDomain, kEmail, key);
    ASSERT_FALSE(st);
    EXPECT_EQ(common::trace::UnTrace(st.error()).Message(), "can't change to the same conn");
  }
  // The refusal comes before the first write of progress and before the mark, so a refused
  // preparation leaves no record to clear.
  EXPECT_EQ(progress(), Strings{});
  EXPECT_FALSE(marked());
  EXPECT_EQ(info(), settingsdb::TaskWithProgressInfo{});

  // Starting succeeds even so: the storages are compared inside the background task, and the
  // refusal arrives through the progress record.
  ASSERT_TRUE(storage.StartChangeStorage(rootCtx, kDomain, kEmail, "KeyA", false));
  waitForEnd();
  EXPECT_EQ(progress(), (Strings{"0", "0 can't change to the same conn"}));
  const auto failed = info();
  EXPECT_FALSE(failed.Active);
  EXPECT_EQ(failed.Error, "can't change to the same conn");
  // The refused move must not have dropped or made anything: the count of objects equals the one
  // taken before.
  EXPECT_EQ(objects(*mainPool), mainObjects);
  EXPECT_EQ(messagesOn(*mainPool), "3");
  EXPECT_EQ(objects(*extraPool), "0");
  EXPECT_FALSE(marked());
}

TEST_F(PgStorageChangeTest, ACopyCutOnTheWireEndsAtZeroAndKeepsTheMarkUnlessDropOnError) {
  if (!mainDb) GTEST_SKIP();
  const auto& s = mainDb->GetServer();
  testsupport::tcpproxy::TestProxy proxy(s.host, s.port);
  ASSERT_TRUE(proxy.Ok());
  configure(kDomain, proxy.Port());
  // Enough messages that the copy is still under way when the connection is cut.
  makeMailbox(3000);
  // The second round moves the same mailbox again, so it also shows that a failed copy doesn't
  // stand in the way of a new attempt.
  for (bool dropOnError : {false, true}) {
    SCOPED_TRACE(dropOnError);
    proxy.SetDown(false);
    // Drops pooled connections, which the cut of the round before may have broken, and forgets
    // which prefixes count as migrated.
    storage.ResetStorageConns(kDomain);
    auto st = storage.PrepareChangeStorage(ctx, kDomain, kEmail, "KeyB");
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(storage.StartChangeStorage(rootCtx, kDomain, kEmail, "KeyB", dropOnError));
    // Cut once the copy transaction is open on the target.
    for (int i = 0; i < 3000 && one(*settingsPool, "select count(*) from progress_log where v <> 'null' and "
                                                   "(v::jsonb ->> 'Percent')::float8 = 1") == "0";
         ++i) {
      // Polls every 2 ms, far more often than waitForEnd, because the cut has to fall between the
      // write of percent 1 and the end of the copy.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    proxy.SetDown(true);
    waitForEnd();
    const Strings written = progress();
    ASSERT_FALSE(written.empty());
    // The last write is back at percent 0, and the blank after it shows that an error text
    // follows.
    EXPECT_EQ(written.back().substr(0, 2), "0 ") << ::testing::PrintToString(written);
    const auto failed = info();
    EXPECT_FALSE(failed.Active);
    EXPECT_EQ(failed.Percent, 0);
    EXPECT_NE(failed.Error, "");
    // The stored error is meant to be read as a message, so the trace markers must have been taken
    // off.
    EXPECT_EQ(failed.Error.find("TRACE"), std::string::npos);
    // The task lifts the mark after success or when dropOnError is set. A failure without that
    // flag leaves the address marked.
    EXPECT_EQ(marked(), !dropOnError);
    EXPECT_EQ(messagesOn(*mainPool), "3000");
    EXPECT_EQ(one(*mainPool, "select multistorage_access_key from mailboxes where email = $1", {kEmail}), "KeyA");
  }
}

TEST_F(PgStorageChangeTest, RecordsStaleOrDroppedAndAccessKeysOfTheDomainOnly) {
  if (!mainDb) GTEST_SKIP();
  // A running record nobody wrote for 31 minutes reads as empty and is cleared.
  settingsdb::TaskWithProgressInfo stale{.Active = true, .Percent = 14, .Error = "", .LastUpdate = {}, .Data = nullptr};
  stale.LastUpdate = common::timeutil::Time::Now().Add(-std::chrono::minutes(31));
  ASSERT_TRUE(store->SetString(ctx, kKey, settingsdb::ToJSON(stale).value().dump()));
  EXPECT_EQ(info(), settingsdb::TaskWithProgressInfo{});
  // The read above did the clearing: the stale record is replaced in the store, not merely left
  // out of the answer.
  EXPECT_EQ(store->GetString(ctx, kKey).value(), "null");

  // No move is running here; the call simply writes a record at percent 0 with this error, which
  // then reads as a failed move.
  ASSERT_TRUE(storage.DropChangeStorage(ctx, kDomain, kEmail));
  const auto dropped = info();
  EXPECT_FALSE(dropped.Active);
  EXPECT_EQ(dropped.Error, "Stopped on demand");

  makeMailbox(1);
  exec(*mainPool, "insert into mailboxes (email, domain, prefix, multistorage_access_key) values "
                  "('a@move.example', 'move.example', 'aa', 'KeyB'), ('b@other.example', 'other.example', 'bb', 'KeyB')");
  ASSERT_TRUE(storage.ChangeMultiStorageAccessKey(ctx, kDomain, "KeyB", "KeyC"));
  EXPECT_EQ(one(*mainPool, "select string_agg(email || '=' || multistorage_access_key, ' ' order by email) from mailboxes"),
            "a@move.example=KeyC b@other.example=KeyB ivan@move.example=KeyA");
}

// The payload digests of the mailbox's messages on a database.
std::set<std::string> payloadHashes(pgdb::Pool& pool, const Context& ctx, const std::string& prefix) {
  std::set<std::string> out;
  // The server digests the payloads, so the bodies themselves never travel to the test. md5()
  // gives 32 lower-case hex digits, the form the test builds for its own bodies.
  auto rows = pool.Query(ctx, fmt::format("select md5(data) from \"{}_message_payload\"", prefix));
  EXPECT_TRUE(rows) << rows.error().Message();
  if (rows) {
    for (const auto row : *rows) out.insert(row.At<std::string>(0).value());
  }
  return out;
}

TEST_F(PgStorageChangeTest, EveryAppendThatSucceedsDuringAMoveIsInTheTarget) {
  if (!mainDb) GTEST_SKIP();
  // A long copy, so that many of the 500 appends fall within the move.
  makeMailbox(10000);
  auto st = storage.PrepareChangeStorage(ctx, kDomain, kEmail, "KeyB");
  ASSERT_TRUE(st) << st.error().Message();

  // Another process's appends: a registry of its own, which keeps the old storage in its cache.
  pool::Pool appenderPools(sdbPluginRoot);
  // Plain variables shared with the thread: it alone touches them until the join, and the atomic
  // flag is the only thing read while it runs.
  std::vector<std::string> succeeded;
  int failed = 0;
  std::atomic<bool> started{false};
  // A jthread joins when it is destroyed, so a failed assertion that leaves the test early still
  // waits for it. What the lambda refers to is declared above it and outlives it.
  std::jthread appender([&] {
    for (int i = 0; i < 500; ++i) {
      sql::AddMsgInput m;
      m.folderName = "INBOX";
      m.dateTs = 1700000000;
      m.body = fmt::format("Subject: append {}\r\n\r\nbody {}\r\n", i, i);
      m.size = static_cast<int64_t>(m.body.size());
      m.envelope = "NIL";
      auto id = sql::AddMsg(rootCtx, appenderPools, kDomain, prefix, m);
      if (id) {
        succeeded.push_back(m.body);
      } else {
        // Appends may fail while the mailbox changes places. The rule under test is narrower: an
        // append that reported success must not be lost.
        ++failed;
      }
      // The flag goes up after append number 21, counted from 0, so the move starts on a mailbox
      // that is already being written to.
      if (i == 20) started = true;
    }
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(storage.StartChangeStorage(rootCtx, kDomain, kEmail, "KeyB", false));
  waitForEnd();
  // Joined before the list and the counter are read, as they have no lock of their own.
  appender.join();
  appenderPools.Reset(kDomain);
  const auto done = info();
  ASSERT_EQ(done.Percent, 100) << done.Error;

  const auto target = payloadHashes(*extraPool, ctx, prefix);
  size_t missing = 0;
  for (const auto& body : succeeded) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), md, &len, EVP_md5(), nullptr);
    std::string hex;
    // Two digits per byte with a leading zero, so byte 10 becomes "0a" as in the server's text;
    // without the padding equal digests would differ.
    for (unsigned int k = 0; k < len; ++k) hex += fmt::format("{:02x}", md[k]);
    missing += target.contains(hex) ? 0 : 1;
  }
  EXPECT_EQ(missing, 0u) << succeeded.size() << " appended, " << failed << " failed";
  // The 21 appends made before the move started ran against an untouched mailbox, so at least
  // these have to succeed.
  EXPECT_GE(succeeded.size(), 21u);
  // Late appends through the old cached storage must not have made the mailbox's tables there
  // again.
  EXPECT_EQ(objects(*mainPool), "0");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2

namespace vesk::plugins::mailstorage::pgsql2 {
namespace {

TEST_F(PgStorageChangeTest, RenamesReachTheMailboxAndTheDomain) {
  if (!mainDb) GTEST_SKIP();
  pgStorage fresh;
  auto early = fresh.RenameMailbox(ctx, kDomain, kEmail, "petr@move.example");
  ASSERT_FALSE(early);
  // Searching backwards from position 0 tests for a prefix: the message may go on with trace text
  // after these words.
  EXPECT_EQ(early.error().Message().rfind("pgStorage is not initialised", 0), 0u);

  makeMailbox(2);
  ASSERT_TRUE(storage.RenameMailbox(ctx, kDomain, kEmail, "petr@move.example"));
  const std::string renamed = tools::GetPrefix("petr@move.example");
  EXPECT_EQ(one(*mainPool, fmt::format("select count(*) from \"{}_message\"", renamed)), "2");
  // Only the owned sequences keep the old prefix in their names.
  EXPECT_EQ(one(*mainPool, "select count(*) from pg_class where relname like $1 and relkind <> 'S'", {prefix + "%"}),
            "0");

  int finished = 0;
  // The callback is run by the domain's rename and must be called once; its empty status reports
  // success.
  ASSERT_TRUE(storage.RenameDomain(ctx, kDomain, "moved.example", [&] {
    ++finished;
    return Status{};
  }));
  EXPECT_EQ(finished, 1);
  const std::string moved = tools::GetPrefix("petr@moved.example");
  // Address, domain and prefix have to change together: the prefix is derived from the address,
  // and an old one would point to tables that no longer have that name.
  EXPECT_EQ(one(*mainPool, "select email || ' ' || domain || ' ' || prefix from mailboxes"),
            "petr@moved.example moved.example " + moved);
  // Both messages have now come through two renames of their tables, first with the mailbox and
  // then with the domain.
  EXPECT_EQ(one(*mainPool, fmt::format("select count(*) from \"{}_message\"", moved)), "2");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2
