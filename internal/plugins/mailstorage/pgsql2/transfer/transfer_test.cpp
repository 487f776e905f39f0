// Moving a mailbox between two real databases of the test server, A (source and main database)
// and B (target): what psql reads back from every table, the sequences, the registry, the source's
// removal, the batches written, the progress reports, and what a failure or a concurrent write
// leaves behind.
#include "internal/plugins/mailstorage/pgsql2/transfer/transfer.hpp"

#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::plugins::mailstorage::pgsql2::transfer {
namespace {

namespace pgdb = common::pgdb;
using testsupport::pgtest::TempDatabase;
namespace testutil = testsupport::testmail;
using testutil::ShellQuote;

// Runs mailbox moves between two temporary databases and compares what source, target and registry
// hold before and after. The fixture creates and migrates both databases and registers the mailbox
// on A under KeyA. Its helpers then insert rows on either side and build a transfer whose main and
// source pools are both A's. Table contents are read back through psql rather than the pool, so
// the comparison does not lean on the code that did the copying. The three plain tests at the
// start need no server, as they work on the values list, the prefix check and the step list.
constexpr std::string_view kPrefix = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";
constexpr std::string_view kDomain = "example.org";

// The double quotes are required: the prefix starts with a digit, which PostgreSQL does not accept
// at the start of an unquoted identifier. t("flag") gives the 40 prefix characters, an underscore
// and flag, within quotes.
std::string t(std::string_view table) { return fmt::format("\"{}_{}\"", kPrefix, table); }

// What psql's "copy (select ...) to stdout" writes for `select` on `db`; a failure of psql fails
// the test.
std::string psqlCopy(const TempDatabase& db, const std::string& select) {
  const auto& s = db.GetServer();
  // The password goes in through the environment so that psql does not prompt, and -X keeps a
  // personal psqlrc from changing the output. The whole copy command is shell-quoted because the
  // table names in it carry double quotes of their own.
  const std::string cmd = fmt::format("PGPASSWORD={} psql -X -q -v ON_ERROR_STOP=1 -h {} -p {} -U {} -d {} -c {}",
                                      ShellQuote(s.password), ShellQuote(s.host), s.port, ShellQuote(s.user),
                                      ShellQuote(db.Name()), ShellQuote("copy (" + select + ") to stdout"));
  int status = 0;
  std::string out = testutil::RunCommand(cmd, &status);
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. After a failure the caller still gets whatever psql printed.
  EXPECT_EQ(status, 0) << select;
  return out;
}

// Passes every statement to a transaction and remembers its text and number of parameters.
class Recorder final : public pgdb::Querier {
public:
  // Keeps a reference and takes no ownership, so the wrapped transaction has to outlive the
  // recorder.
  explicit Recorder(pgdb::Querier& inner) : inner_(inner) {}
  std::vector<std::pair<std::string, size_t>> statements;

private:
  Result<pgdb::Rows> query(const Context& ctx, std::string_view sql, const pgdb::Params& params) override {
    // Recorded before it is forwarded, so the list is in sending order and also holds a statement
    // that the server then rejects.
    statements.emplace_back(std::string(sql), params.size());
    return inner_.Query(ctx, sql, params);
  }
  pgdb::Querier& inner_;
};

TEST(BuildValuesTest, NumbersByRowThenColumnAndKeepsNulls) {
  // Row 0 takes $1 and $2, row 1 takes $3 and $4. The NULL keeps its place as the second argument;
  // leaving it out would shift c and d to the wrong placeholders.
  auto [text, args] = buildValues({{"a", std::nullopt}, {"c", "d"}});
  EXPECT_EQ(text, "($1,$2),($3,$4)");
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0].Value(), "a");
  EXPECT_TRUE(args[1].IsNull());
  EXPECT_EQ(args[2].Value(), "c");
  EXPECT_EQ(args[3].Value(), "d");

  // One row of three columns checks the ends of the text: a single group, with no comma before or
  // after it.
  auto [one, oneArgs] = buildValues({{"x", "y", "z"}});
  EXPECT_EQ(one, "($1,$2,$3)");
  EXPECT_EQ(oneArgs.size(), 3u);
}

TEST(TransferTest, APrefixThatNamesNoMailboxTouchesNothing) {
  std::vector<double> reports;
  // All three pools are null, so the test can pass only if the prefix is rejected before a
  // connection is asked for. The quote in the prefix would end the quoted table name if it got
  // into a statement.
  auto tr = NewMboxTransfer(std::string(kDomain), "x\"; drop table mailboxes; --", "KeyB", nullptr, nullptr, nullptr,
                            [&](const Context&, double p, std::string_view) -> Status {
                              reports.push_back(p);
                              return {};
                            });
  auto st = tr.Do(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), migrate::ErrBadPrefix)) << st.error().Message();
  // Not even the report of 1 is made, which places the prefix check ahead of the first progress
  // call.
  EXPECT_TRUE(reports.empty());
}

TEST(TransferTest, StepsCoverEveryTableInReferenceOrder) {
  const auto steps = transferMboxSteps();
  ASSERT_EQ(steps.size(), 13u);
  std::vector<std::string> names;
  // A star marks a step with an id field, that is a table whose target sequence is moved on after
  // the copy. The three names without a star have no sequence to set.
  for (const auto& s : steps) names.push_back(s.canonicalTableName + (s.idField.empty() ? "" : "*"));
  // The positions matter to other tests: message_rules at index 10 is picked by number, and the
  // reports 42 and 49 stand for the points after message (6 × 7) and message_flag (7 × 7).
  EXPECT_EQ(names, (std::vector<std::string>{"folder*", "subscription*", "flag*", "daily_sent_msg_count",
                                             "mailbox_shared_access", "message*", "message_flag*", "message_header*",
                                             "message_part_tsvector*", "message_payload", "message_rules*",
                                             "envelope*", "bodysrtucture*"}));
  EXPECT_EQ(steps[0].fields, "id,uidvalidity,name,hide,uid_next,msg_count,first_unseen_num,unseen_count,deleted_count");
  EXPECT_EQ(steps[7].fields, "id,message_id,section,name,raw_value,ts_field");
}

class MboxTransferTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::pgtest::RequireServer()) return;
    // The tuples hold pointers to the fixture's fields, so one loop body fills a and poolA first
    // and then b and poolB.
    for (auto [db, pool, name] : {std::tuple{&a, &poolA, "vesk_transfer_a"}, std::tuple{&b, &poolB, "vesk_transfer_b"}}) {
      auto made = TempDatabase::Create(name);
      ASSERT_TRUE(made) << made.error().Message();
      db->emplace(std::move(*made));
      auto p = pgdb::Pool::New((*db)->PoolConfig(4));
      ASSERT_TRUE(p) << p.error().Message();
      *pool = std::make_shared<pgdb::Pool>(std::move(*p));
      // Has to come before the registry rows are inserted below: the database is new, and the
      // mailboxes table comes from the migration.
      auto st = migrate::GeneralMigrate(ctx, **pool);
      ASSERT_TRUE(st) << st.error().Message();
      // Each database gets the mailbox's tables of its own, whatever this process migrated before.
      migrate::migratedState().DeleteMigrated(kPrefix);
      st = migrate::MboxMigrate(ctx, **pool, kPrefix);
      ASSERT_TRUE(st) << st.error().Message();
      // Forgotten again afterwards, because the remembered state goes by prefix and not by
      // database: A's migration would otherwise count as B's.
      migrate::migratedState().DeleteMigrated(kPrefix);
    }
    // The registry rows go into A alone, as A is also the main database. The second mailbox shares
    // the domain but not the prefix, so an update that matched the whole domain would show on it.
    exec(*poolA, "insert into mailboxes (email, domain, prefix, multistorage_access_key) values "
                 "('user@example.org', 'example.org', '" + std::string(kPrefix) + "', 'KeyA'), "
                 "('other@example.org', 'example.org', 'ffffffffffffffffffffffffffffffffffffffff', 'KeyA')");
  }

  void exec(pgdb::Pool& pool, const std::string& sql) {
    auto r = pool.Exec(ctx, sql);
    // A failed assertion leaves this helper and not the test that called it; the test goes on with
    // the failure noted.
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // Returns an error as text instead of failing, so the comparison at the call site prints the
  // server's message. SQL NULL comes back as the word NULL. Several callers pass an insert with
  // returning, so a call may change data.
  std::string one(pgdb::Pool& pool, const std::string& sql) {
    auto rows = pool.Query(ctx, sql);
    if (!rows) return "error: " + rows.error().Message();
    auto v = rows->One().value().At<std::optional<std::string>>(0);
    if (!v) return "error: " + v.error().Message();
    return v->value_or("NULL");
  }

  // A mailbox on A: folders with their largest id 12, one without UIDVALIDITY, `messages` messages
  // in them (every tenth expunged, one without a folder) with flags, headers (some without a text
  // vector), text vectors, payloads holding NUL bytes, envelopes and structures (some NULL), and
  // rules, grants and counters.
  void fillSource(int messages) {
    pgdb::Pool& p = *poolA;
    // 4294967295 is the largest unsigned 32-bit value and would not fit a signed 32-bit integer on
    // the way. The largest id, 12, makes 13 the next id expected on the target.
    exec(p, "insert into " + t("folder") + " (id, uidvalidity, name, hide, uid_next, msg_count) values "
                                           "(1, 77, 'INBOX', false, 251, 84), (5, NULL, 'Sent', false, 9, 3), "
                                           "(12, 4294967295, '&BB4EMQRJBDgENQ-', true, 1, 0)");
    exec(p, "insert into " + t("subscription") + " (id, folder_id) values (3, 1), (4, 12)");
    // The ids jump from 3 to 10, so the sequence must follow the largest id and not the number of
    // rows: the next one is 11, not 5.
    exec(p, "insert into " + t("flag") + " (id, name) values (1, '\\Flagged'), (2, '\\Deleted'), (3, '\\Seen'), "
                                         "(10, '$Custom')");
    exec(p, "insert into " + t("daily_sent_msg_count") + " values (3, 4)");
    // The first timestamp has microseconds and an offset, to show a loss of precision. The second
    // is now() and differs on each run, which is why tests compare with an earlier dump and not
    // with fixed text.
    exec(p, "insert into " + t("mailbox_shared_access") + " values ('bob@example.org', 'read', "
                                                          "'2026-12-17 10:00:00.123456+03'), ('team', 'write', now())");
    // The first matching case wins: message 7 gets no folder although 7 % 3 is 1. Otherwise 3 goes
    // to folder 5, 4 to folder 1 and 5 to folder 12.
    exec(p, fmt::format("insert into {} (id, folder_id, date, size, data_version, uid, num, deleted) "
                        "select i, case when i = 7 then NULL when i % 3 = 0 then 5 when i % 3 = 1 then 1 else 12 end, "
                        "1700000000 + i, i * 10, i % 4, i, i, i % 10 = 0 from generate_series(1, {}) i",
                        t("message"), messages));
    // The doubled braces are fmt escapes, so the server sees '{1,3}' and '{}'. Message 10 gets
    // NULL because the test for 5 comes first, 2 gets {1,3} and 1 an empty array, which must not
    // turn into NULL.
    exec(p, fmt::format("insert into {} (message_id, flags) select i, case when i % 5 = 0 then NULL "
                        "when i % 2 = 0 then '{{1,3}}'::integer[] else '{{}}' end from generate_series(1, {}) i",
                        t("message_flag"), messages));
    // The unnest makes two rows per message, one for Subject with a text vector and one for X-Raw
    // without. With 250 messages that is 500 rows, 250 of them with a NULL ts_field. The value
    // mixes quotes, a backslash and a tab to test escaping.
    exec(p, fmt::format("insert into {} (message_id, section, name, raw_value, ts_field) "
                        "select i, case when i % 4 = 0 then NULL else array[1, i % 3]::smallint[] end, h, "
                        "'v ' || i || ' \"q\" \\ tab\t', case when h = 'Subject' then "
                        "to_tsvector('russian', 'Тема письма ' || i) end "
                        "from generate_series(1, {}) i, unnest(array['Subject', 'X-Raw']) h",
                        t("message_header"), messages));
    exec(p, fmt::format("insert into {} (message_id, ts_field) select i, to_tsvector('simple', 'part ' || i || "
                        "' text') from generate_series(1, {}) i",
                        t("message_part_tsvector"), messages));
    // Message i holds 5 × i + 3 bytes: 8 for the first, 1253 for message 250.
    exec(p, fmt::format("insert into {} (message_id, data) select i, decode(repeat('00ff5c0d0a', i) || "
                        "'000000', 'hex') from generate_series(1, {}) i",
                        t("message_payload"), messages));
    exec(p, "insert into " + t("message_rules") + " (id, rule) values (2, '{\"a\":1}'), (6, 'b')");
    exec(p, fmt::format("insert into {} (message_id, data) select i, '(\"env\" ' || i || ')' "
                        "from generate_series(1, {}) i",
                        t("envelope"), messages));
    exec(p, fmt::format("insert into {} (message_id, struct, struct_ext) select i, case when i % 6 = 0 then NULL "
                        "else 'struct ' || i end, 'ext' from generate_series(1, {}) i",
                        t("bodysrtucture"), messages));
  }

  // psql's copy of every table of the mailbox on `db`, ordered by all its columns.
  std::map<std::string, std::string> dump(const TempDatabase& db) {
    std::map<std::string, std::string> out;
    for (const auto& s : transferMboxSteps()) {
      // Ordering by the full column list makes two dumps comparable whatever order the rows are
      // stored in.
      out[s.canonicalTableName] =
          psqlCopy(db, fmt::format("select {0} from {1} order by {0}", s.fields, t(s.canonicalTableName)));
    }
    return out;
  }

  // Rows B holds before the transfer, to be replaced.
  void fillTarget() {
    // The ids 40 and 900 do not occur in the source rows the tests insert, so a row left over from
    // before shows up as a difference. The folder goes in first because the message refers to it.
    exec(*poolB, "insert into " + t("folder") + " (id, name) values (40, 'Old')");
    exec(*poolB, "insert into " + t("message") + " (id, folder_id, date, size, uid, num) values (900, 40, 1, 1, 1, 1)");
    exec(*poolB, "insert into " + t("message_payload") + " (message_id, data) values (900, 'old')");
  }

  mboxTransfer transfer(SetProgressFunc progress) {
    // poolA is passed twice, as main and as source: the registry update and the removal of the
    // tables both happen on A.
    return NewMboxTransfer(std::string(kDomain), std::string(kPrefix), "KeyB", poolA, poolA, poolB,
                           std::move(progress));
  }

  SetProgressFunc recordTo(std::vector<double>& reports) {
    // Holds the caller's vector by reference, so the vector must live until the transfer has
    // returned.
    return [&reports](const Context&, double p, std::string_view errorText) -> Status {
      EXPECT_EQ(errorText, "");
      reports.push_back(p);
      return {};
    };
  }

  Context ctx = Context::Background();
  std::optional<TempDatabase> a, b;
  // Declared after the databases on purpose to be kept: members are destroyed in reverse order, so
  // the fixture lets go of its pools before the databases they connect to.
  std::shared_ptr<pgdb::Pool> poolA, poolB;
};

TEST_F(MboxTransferTest, MovesEveryTableAsItWasAndRemovesTheSource) {
  fillSource(250);
  fillTarget();
  // Taken before the transfer, as the source has no tables left to read afterwards.
  const auto before = dump(*a);
  // psql's copy format doubles the backslash that opens the hex form of bytea, and C++ doubles
  // each again. The check makes sure the dump really holds the binary payloads before it serves as
  // the yardstick.
  ASSERT_NE(before.at("message_payload").find("\\\\x00ff5c0d0a"), std::string::npos);

  std::vector<double> reports;
  auto st = transfer(recordTo(reports)).Do(ctx);
  ASSERT_TRUE(st) << st.error().Message();

  // Thirteen tables give 7 to 91 in steps of 7, between the opening 1 and the closing 98 and 99.
  EXPECT_EQ(reports, (std::vector<double>{1, 7, 14, 21, 28, 35, 42, 49, 56, 63, 70, 77, 84, 91, 98, 99}));
  const auto after = dump(*b);
  for (const auto& [table, rows] : before) EXPECT_EQ(after.at(table), rows) << table;
  EXPECT_EQ(one(*poolB, "select count(*) from " + t("message") + " where deleted"), "25");
  EXPECT_EQ(one(*poolB, "select count(*) from " + t("message_header") + " where ts_field is null"), "250");

  // Sequences continue after the copied ids.
  EXPECT_EQ(one(*poolB, "insert into " + t("folder") + " (name) values ('New') returning id"), "13");
  EXPECT_EQ(one(*poolB, "insert into " + t("message_rules") + " (rule) values ('r') returning id"), "7");
  EXPECT_EQ(one(*poolB, "insert into " + t("flag") + " (name) values ('$Next') returning id"), "11");

  EXPECT_EQ(one(*poolA, "select multistorage_access_key from mailboxes where prefix = '" + std::string(kPrefix) + "'"),
            "KeyB");
  EXPECT_EQ(one(*poolA, "select multistorage_access_key from mailboxes where email = 'other@example.org'"), "KeyA");
  // pg_class lists indexes and sequences as well as tables, so zero means that those are gone too.
  EXPECT_EQ(one(*poolA, "select count(*) from pg_class where relname like '" + std::string(kPrefix) + "%'"), "0");
  EXPECT_EQ(one(*poolA, "select count(*) from pg_proc where proname like '" + std::string(kPrefix) + "%'"), "0");
}

TEST_F(MboxTransferTest, WritesBatchesOfAHundredAndLeavesEmptyTablesSequencesAlone) {
  struct Case {
    int rows;
    std::vector<size_t> insertedRows;
    std::string nextID;  // of the target's sequence afterwards
  };
  // B's sequence stands at 3 before each case.
  const std::vector<Case> cases = {{250, {100, 100, 50}, "251"}, {100, {100}, "101"}, {0, {}, "4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    exec(*poolA, "truncate " + t("message_rules"));
    if (c.rows > 0) {
      exec(*poolA, fmt::format("insert into {} (id, rule) select i, 'rule ' || i from generate_series(1, {}) i",
                               t("message_rules"), c.rows));
    }
    exec(*poolB, "truncate " + t("message_rules"));
    // The third argument, true, marks 3 as already handed out, so nextval would return 4.
    exec(*poolB, "select setval(pg_get_serial_sequence('" + std::string(kPrefix) + "_message_rules', 'id'), 3, true)");
    exec(*poolB, "insert into " + t("message_rules") + " (id, rule) values (1, 'old')");

    Step step = transferMboxSteps()[10];
    ASSERT_EQ(step.canonicalTableName, "message_rules");
    auto src = poolA->Begin(ctx, pgdb::TxOptions{.isolation = pgdb::TxOptions::Isolation::RepeatableRead,
                                                 .readOnly = true});
    ASSERT_TRUE(src) << src.error().Message();
    auto dst = poolB->Begin(ctx);
    ASSERT_TRUE(dst) << dst.error().Message();
    // Wraps the target side alone, so the list holds no reads from the source.
    Recorder rec(*dst);
    auto st = step.Do(ctx, kPrefix, *src, rec);
    ASSERT_TRUE(st) << st.error().Message();
    // The checks below read through other connections of the pool, which would not see the rows
    // before the commit.
    ASSERT_TRUE(dst->Commit(ctx));

    ASSERT_FALSE(rec.statements.empty());
    EXPECT_EQ(rec.statements[0].first, "delete from " + t("message_rules"));
    std::vector<size_t> inserted;
    size_t setvals = 0;
    for (const auto& [sql, params] : rec.statements) {
      if (sql.starts_with("insert into " + t("message_rules") + "(id,rule) values ($1,$2)")) {
        // Each row has two columns, so 200 parameters mean 100 rows.
        inserted.push_back(params / 2);
      }
      if (sql.starts_with("select setval(")) {
        ++setvals;
        EXPECT_EQ(sql, fmt::format("select setval(pg_get_serial_sequence('{}_message_rules','id'), {}, true);",
                                   kPrefix, c.rows));
      }
    }
    EXPECT_EQ(inserted, c.insertedRows);
    EXPECT_EQ(setvals, c.rows > 0 ? 1u : 0u);
    EXPECT_EQ(one(*poolB, "select count(*) from " + t("message_rules") + " where rule = 'old'"), "0");
    EXPECT_EQ(one(*poolB, "select count(*) from " + t("message_rules")), std::to_string(c.rows));
    EXPECT_EQ(one(*poolB, "select nextval(pg_get_serial_sequence('" + std::string(kPrefix) + "_message_rules', 'id'))"),
              c.nextID);
  }
}

TEST_F(MboxTransferTest, AFailingReportLeavesTheTargetAndTheRegistryAsTheyWere) {
  fillSource(20);
  fillTarget();
  const auto targetBefore = dump(*b);
  const auto sourceBefore = dump(*a);

  const Error stop = NewError("stopped by the caller");
  std::vector<double> reports;
  auto st = transfer([&](const Context&, double p, std::string_view) -> Status {
              reports.push_back(p);
              // 49 falls inside the copy, after the seventh of the thirteen tables. Small whole
              // numbers are exact in a double, so comparing with == works.
              if (p == 49) return Fail(stop);
              return {};
            }).Do(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), stop)) << st.error().Message();
  EXPECT_EQ(reports, (std::vector<double>{1, 7, 14, 21, 28, 35, 42, 49}));
  // The old rows had been deleted and new ones written when the report failed; equality shows that
  // the target transaction was rolled back as a whole.
  EXPECT_EQ(dump(*b), targetBefore);
  EXPECT_EQ(dump(*a), sourceBefore);
  EXPECT_EQ(one(*poolA, "select multistorage_access_key from mailboxes where prefix = '" + std::string(kPrefix) + "'"),
            "KeyA");
}

TEST_F(MboxTransferTest, AWriteDuringTheCopyWaitsAndFailsOnceTheSourceIsGone) {
  // At 1 nothing has been read yet; at 42 the messages have been copied but not their flags and
  // payloads. A writer that starts then waits for the move and then finds no table: no write that
  // succeeds is left behind in the dropped source.
  for (double at : {1.0, 42.0}) {
    SCOPED_TRACE(at);
    exec(*poolA, "truncate " + t("folder") + " cascade");
    fillSource(10);
    std::jthread writer;
    Status written;
    auto st = transfer([&](const Context& c, double p, std::string_view) -> Status {
                if (p != at) return {};
                // The context is captured by copy because the callback's reference may end with
                // the callback, while the thread runs on. The status and the fixture outlive the
                // thread and are captured by reference.
                writer = std::jthread([&, c] {
                  written = pgdb::InTx(c, *poolA, [&](pgdb::Tx& tx) -> Status {
                    for (const std::string& sql :
                         {"select id from " + t("folder") + " where id = 1 for update",
                          "insert into " + t("message") +
                              " (id, folder_id, date, size, uid, num) values (500, 1, 1, 3, 500, 11)",
                          "insert into " + t("message_payload") + " (message_id, data) values (500, 'new')"}) {
                      if (auto r = tx.Exec(c, sql); !r) return Fail(r.error());
                    }
                    return {};
                  });
                });
                // The writer reaches the lock before the copy goes on.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return {};
              }).Do(ctx);
    ASSERT_TRUE(st) << st.error().Message();
    // Joined before the status is read, since the thread writes it without a lock.
    writer.join();
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().Message().find("does not exist"), std::string::npos) << written.error().Message();
    EXPECT_EQ(one(*poolB, "select count(*) from " + t("message") + " where id = 500"), "0");
    EXPECT_EQ(one(*poolA, "select count(*) from pg_class where relname like '" + std::string(kPrefix) + "%'"), "0");
    // Move it back for the next round.
    migrate::migratedState().DeleteMigrated(kPrefix);
    // Creates the dropped tables on A again. The remembered state is cleared first, or the
    // migration could take the mailbox as done.
    ASSERT_TRUE(migrate::MboxMigrate(ctx, *poolA, kPrefix));
    migrate::migratedState().DeleteMigrated(kPrefix);
    exec(*poolA, "update mailboxes set multistorage_access_key = 'KeyA'");
  }
}

TEST_F(MboxTransferTest, AFailingSourceRemovalIsOnlyLogged) {
  fillSource(5);
  // Another schema's view of a table holds the drop up.
  exec(*poolA, "create schema other");
  // PostgreSQL refuses a plain drop of a table that a view still selects from.
  exec(*poolA, "create view other.ids as select id from " + t("message"));
  const auto saved = common::journal::Current();
  std::vector<std::string> logged;
  common::journal::Configure({.targetType = 0, .debug = true});
  common::journal::SetJournalWriter([&](int, const std::string& msg) { logged.push_back(msg); });
  std::vector<double> reports;
  auto st = transfer(recordTo(reports)).Do(ctx);
  // Writer and settings are shared by the process and the writer refers to a local vector, so both
  // are put back before the first assertion that could leave the test.
  common::journal::SetJournalWriter(nullptr);
  common::journal::Configure(saved);
  ASSERT_TRUE(st) << st.error().Message();

  const std::string want = fmt::format("[DEBUG] transfer mailbox [{}]. delete source data failed: ", kPrefix);
  size_t found = 0;
  for (const auto& line : logged) found += line.starts_with(want) ? 1 : 0;
  EXPECT_EQ(found, 1u) << ::testing::PrintToString(logged);
  // Five messages on both sides: the copy was committed and the failed removal took nothing from
  // the source.
  EXPECT_EQ(one(*poolA, "select count(*) from " + t("message")), "5");
  EXPECT_EQ(one(*poolB, "select count(*) from " + t("message")), "5");
  EXPECT_EQ(one(*poolA, "select multistorage_access_key from mailboxes where prefix = '" + std::string(kPrefix) + "'"),
            "KeyB");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::transfer
