// The append, the reads of stored message items, the recovery statements and the data-version
// statements on a mailbox's tables made by MboxMigrate, checked against the rows psql would see.
#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/data_version.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/recovery.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/text_cut.hpp"
#include "internal/plugins/mailstorage/pgsql2/vars/vars.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

namespace pgdb = common::pgdb;

// Forty digits long, so the append here calls the text-index procedure by its cut name.
constexpr std::string_view kPrefix = "abcdef0123456789abcdef0123456789abcdef01";

// Builds the input of an append by hand. The header items and the envelope are not parsed from the
// body, so a test may change one without the other; `id` goes into both the body and the
// Message-ID item.
AddMsgInput message(std::string folder, std::vector<std::string> flags = {}, std::string id = "<a@x>") {
  AddMsgInput m;
  m.folderName = std::move(folder);
  m.dateTs = 1700000000;
  m.body = "Message-ID: " + id + "\r\nSubject: Привет\r\n\r\nbody\r\n";
  // Counts bytes, not characters: the six Cyrillic letters of the subject take twelve.
  m.size = static_cast<int64_t>(m.body.size());
  m.flags = std::move(flags);
  m.textParts = {"body"};
  // Message-ID must stay first, because RecoveryHideAndCandidates removes it by position.
  m.headerItems = {{{}, "Message-ID", id, id}, {{}, "Subject", "=?utf-8?B?0J/RgNC40LLQtdGC?=", "Привет"}};
  m.envelope = "(NIL \"Привет\")";
  m.bodyStruct = "(\"text\" \"plain\")";
  m.bodyStructExt = "(\"text\" \"plain\" NIL)";
  return m;
}

// Gives each test a registered mailbox with migrated tables, the default flags and three empty
// folders. The helpers read the tables with plain SQL, so what AddMsg wrote is checked without the
// reading code under test.
class MessageSQLTest : public StorageSQLTest {
protected:
  void SetUp() override {
    StorageSQLTest::SetUp();
    // Without a main pool there is nothing to prepare, and the tests skip themselves by the same
    // condition.
    if (!mainPool) return;
    exec(fmt::format("insert into mailboxes(email, domain, prefix) values ('m@example.org', 'example.org', '{}')",
                     kPrefix));
    // The tests share one prefix, so a record of it as migrated has to go before MboxMigrate, or
    // the new tables might not be made.
    migrate::migratedState().DeleteMigrated(kPrefix);
    auto st = migrate::MboxMigrate(ctx, *mainPool, kPrefix);
    ASSERT_TRUE(st) << st.error().Message();
    // Made before a test adds keywords, so the default flags have the lower ids; AppendEdgeCases
    // depends on that order.
    ASSERT_TRUE(CreateDefaultFlags(ctx, *pools, kDomain, kPrefix));
    for (auto name : {"INBOX", "Sent", "Trash"}) ASSERT_TRUE(AddFolder(ctx, *pools, kDomain, kPrefix, name, false));
  }
  void TearDown() override {
    if (mainPool) migrate::migratedState().DeleteMigrated(kPrefix);
  }

  // The quoted table name, so t("flag") is the prefix followed by "_flag" within double quotes.
  static std::string t(std::string_view table) { return fmt::format("\"{}_{}\"", kPrefix, table); }

  // Appends without the registry test. A failure is recorded and gives 0, and the test goes on.
  int64_t add(const AddMsgInput& m) {
    auto id = AddMsg(ctx, *pools, kDomain, kPrefix, m);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }
  // "uid:num" of every row of the folder in id order, marked rows with a "*".
  std::string rows(std::string_view folder) {
    // The coalesce turns a folder without rows into an empty string. A marked row with UID 9 and
    // number 6 shows as "9:6*".
    return one(fmt::format("select coalesce(string_agg(m.uid || ':' || m.num || case when m.deleted then '*' else "
                           "'' end, ',' order by m.id), '') from {} m join {} f on f.id = m.folder_id where "
                           "f.name = '{}'",
                           t("message"), t("folder"), folder));
  }
  std::string figures(std::string_view folder) {
    // The order is next UID, message count, first unseen number, unseen count, deleted count, so
    // "3 2 2 1 1" has 3 as the next UID and two messages. concat_ws skips nulls, so a null figure
    // would make the string shorter.
    return one(fmt::format("select concat_ws(' ', uid_next, msg_count, first_unseen_num, unseen_count, "
                           "deleted_count) from {} where name = '{}'",
                           t("folder"), folder));
  }
  // The same figures counted from the rows.
  std::string counted(std::string_view folder) {
    // "live" leaves out rows marked in the deleted column, which is not the same as carrying the
    // \Deleted flag; that flag is counted through "del". The next UID here is the highest UID of
    // the rows plus one, marked rows included, so it agrees with the folder row just while the
    // last row is still there. The coalesce makes a message without a flag row count as unseen.
    return one(fmt::format(
        "with fo as (select * from {4} where name = '{3}'), live as (select m.num, mf.flags from {0} m join fo f "
        "on f.id = m.folder_id left join {2} mf on mf.message_id = m.id where not m.deleted), "
        "seen as (select id from {1} where lower(name) = '\\seen'), del as (select id from {1} where lower(name) "
        "= '\\deleted') select concat_ws(' ', (select coalesce(max(m.uid), 0) + 1 from {0} m join fo f on "
        "f.id = m.folder_id), (select count(*) from live), "
        "(select coalesce(min(num), 0) from live where not coalesce((table seen) = any(flags), false)), "
        "(select count(*) from live where not coalesce((table seen) = any(flags), false)), "
        "(select count(*) from live where (table del) = any(flags)))",
        t("message"), t("flag"), t("message_flag"), folder, t("folder")));
  }
  std::string flagRows() {
    return one(fmt::format("select string_agg(name, ',' order by id) from {}", t("flag")));
  }
  std::string flagsOf(int64_t id) {
    // with ordinality keeps the positions of the stored array, so the result shows the order in
    // which the ids were written, not the order of the flag rows.
    return one(fmt::format("select string_agg(f.name, ',' order by o.i) from {} mf, unnest(mf.flags) with "
                           "ordinality o(fid, i) join {} f on f.id = o.fid where mf.message_id = {}",
                           t("message_flag"), t("flag"), id));
  }
  // How many rows each message table holds: message, payload, flag, header, text vector,
  // envelope, structure.
  std::string tableCounts() {
    // Taken before and after a failing append, the string shows a leftover row in one of these
    // seven tables.
    std::string out;
    for (auto table : {"message", "message_payload", "message_flag", "message_header", "message_part_tsvector",
                       "envelope", "bodysrtucture"}) {
      out += one(fmt::format("select count(*) from {}", t(table))) + " ";
    }
    return out;
  }
};

TEST_F(MessageSQLTest, AppendStoresEveryItem) {
  if (!mainPool) GTEST_SKIP();
  AddMsgInput m = message("INBOX", {"\\Flagged"});
  // A header of a nested part, whose raw and decoded values differ, so that the checks below can
  // tell which one was stored and which one was indexed.
  m.headerItems.push_back({{1, 2}, "Content-Type", "text/plain; charset=\"koi8-r\"", "text/plain; charset=koi8-r"});
  m.textParts = {"первая часть", "second part"};
  const int64_t id = add(m);

  // concat_ws prints a boolean as "f", hence the last letter of the expected text.
  EXPECT_EQ(one(fmt::format("select concat_ws(' ', uid, num, date, size, data_version, deleted) from {} where id = {}",
                            t("message"), id)),
            fmt::format("1 1 1700000000 {} {} f", m.body.size(), vars::LatestDataVersion));
  // Dollar quoting carries the body's line breaks into the statement unchanged, and convert_to
  // gives the bytes to compare with the bytea column.
  EXPECT_EQ(one(fmt::format("select data = convert_to($x${}$x$, 'UTF8') from {} where message_id = {}", m.body,
                            t("message_payload"), id)),
            "t");
  EXPECT_EQ(flagsOf(id), "\\Flagged");
  EXPECT_EQ(one(fmt::format("select string_agg(section::text || '|' || name || '|' || raw_value, ';' order by id) "
                            "from {} where message_id = {}",
                            t("message_header"), id)),
            "{}|Message-ID|<a@x>;{}|Subject|=?utf-8?B?0J/RgNC40LLQtdGC?=;{1,2}|Content-Type|text/plain; "
            "charset=\"koi8-r\"");
  // Each vector is the database's own of the decoded value.
  EXPECT_EQ(one(fmt::format("select bool_and(h.ts_field = to_tsvector('russian', d.v)) and count(*) = 3 from {} h "
                            "join (values ('Message-ID', '<a@x>'), ('Subject', 'Привет'), ('Content-Type', "
                            "'text/plain; charset=koi8-r')) as d(n, v) on d.n = h.name where h.message_id = {}",
                            t("message_header"), id)),
            "t");
  // Joining a boolean with || casts it to text, which gives "true" and not "t". One row for two
  // parts shows that they were joined with a space before indexing.
  EXPECT_EQ(one(fmt::format("select count(*) || ' ' || bool_and(ts_field = to_tsvector('russian', 'первая часть "
                            "second part')) from {} where message_id = {}",
                            t("message_part_tsvector"), id)),
            "1 true");
  EXPECT_EQ(one(fmt::format("select data from {} where message_id = {}", t("envelope"), id)), m.envelope);
  EXPECT_EQ(one(fmt::format("select struct || '/' || struct_ext from {} where message_id = {}", t("bodysrtucture"),
                            id)),
            m.bodyStruct + "/" + m.bodyStructExt);
  // Next UID 2, one message, first unseen number 1, one unseen and none deleted, as the message
  // has just \Flagged.
  EXPECT_EQ(figures("INBOX"), "2 1 1 1 0");

  // The reads by UID answer what was stored.
  auto bs = GetMsgBodyStruct(ctx, *pools, kDomain, kPrefix, "INBOX", 1);
  ASSERT_TRUE(bs) << bs.error().Message();
  EXPECT_EQ(bs->first, m.bodyStruct);
  EXPECT_EQ(bs->second, m.bodyStructExt);
  EXPECT_EQ(GetMsgEnvel(ctx, *pools, kDomain, kPrefix, "INBOX", 1).value(), m.envelope);
  EXPECT_EQ(GetMsgTimestamp(ctx, *pools, kDomain, kPrefix, "INBOX", 1).value(), 1700000000);
}

// The edge cases of the append, one step after the other on one mailbox.
TEST_F(MessageSQLTest, AppendEdgeCases) {
  if (!mainPool) GTEST_SKIP();
  // A folder with live messages 1..5 and a marked row UID 9, number 6.
  for (int i = 0; i < 5; ++i) add(message("INBOX", {"\\Seen"}));
  // Inserted behind the folder row's back: its next UID is still 6 while the highest UID is now 9,
  // so the next append has to look at the rows too.
  exec(fmt::format("insert into {0}(folder_id, date, size, uid, num, deleted) select id, 1, 1, 9, 6, true from {1} "
                   "where name = 'INBOX'",
                   t("message"), t("folder")));
  add(message("INBOX", {"\\Seen"}));
  // The new message takes UID 10, after the marked row's 9, but number 6, since the live numbers
  // end at 5.
  EXPECT_EQ(rows("INBOX"), "1:1,2:2,3:3,4:4,5:5,9:6*,10:6");
  EXPECT_EQ(figures("INBOX"), "11 6 0 0 0");
  EXPECT_EQ(figures("INBOX"), counted("INBOX"));

  // A new folder starts at UID 1; an emptied one goes on after its last UID.
  add(message("Sent"));
  EXPECT_EQ(rows("Sent"), "1:1");
  // Removes the rows but leaves the folder row, whose next UID stays 11. The next message
  // therefore gets UID 11, while its number starts at 1 again.
  exec(fmt::format("delete from {} where folder_id = (select id from {} where name = 'INBOX')", t("message"),
                   t("folder")));
  add(message("INBOX"));
  EXPECT_EQ(rows("INBOX"), "11:1");
  EXPECT_EQ(figures("INBOX"), "12 1 1 1 0");

  // \Seen twice in two cases: the flag id once (the row holds its ids ascending and once, the form
  // STORE compares with), the unseen figures untouched (set by hand to show that the append did not
  // recount them).
  exec(fmt::format("update {} set first_unseen_num = 77 where name = 'Trash'", t("folder")));
  const int64_t seen = add(message("Trash", {"\\Seen", "\\SEEN"}));
  EXPECT_EQ(flagsOf(seen), "\\Seen");
  // The 77 set by hand is still there, so the append of a seen message did not touch the unseen
  // figures.
  EXPECT_EQ(figures("Trash"), "2 1 77 0 0");
  const int64_t unseen = add(message("Trash", {"\\Deleted"}));
  EXPECT_EQ(flagsOf(unseen), "\\Deleted");
  // This message is unseen and has \Deleted, so both recounts ran. The first unseen number is now
  // 2 in place of 77, because message 1 is seen.
  EXPECT_EQ(figures("Trash"), "3 2 2 1 1");

  // A new keyword keeps its first case; another case reuses it.
  const std::string before = flagRows();
  const int64_t k1 = add(message("Sent", {"$Work", "\\Draft"}));
  // The flag is found without regard to case, so the list of flags grows by $Work and not by $WORK
  // as well.
  const int64_t k2 = add(message("Sent", {"$WORK"}));
  EXPECT_EQ(flagRows(), before + ",$Work");
  EXPECT_EQ(flagsOf(k1), "\\Draft,$Work");  // by id: the default \Draft was made first
  EXPECT_EQ(flagsOf(k2), "$Work");

  // No text part: one row of the empty text; a long text is cut to the budget.
  AddMsgInput bare = message("Sent");
  // The append still makes a row in the text index, whose vector is that of an empty string.
  bare.textParts.clear();
  const int64_t b = add(bare);
  EXPECT_EQ(one(fmt::format("select count(*) || ' ' || bool_and(ts_field = to_tsvector('russian', '')) from {} "
                            "where message_id = {}",
                            t("message_part_tsvector"), b)),
            "1 true");
  AddMsgInput big = message("Sent");
  const std::string word = "слово ";  // 11 bytes
  std::string text;
  while (text.size() < 600000) text += word;
  // 300000 % 11 is 8, so each part is 299992 bytes and ends on a whole word, never inside a
  // two-byte letter. Joined with a space they make 599985 bytes, over the limit of 524288, so the
  // cut falls in the second part.
  big.textParts = {text.substr(0, 300000 - 300000 % 11), text.substr(0, 300000 - 300000 % 11)};
  const int64_t g = add(big);
  // The expected text is joined here by hand, with the one space that the append puts between
  // parts.
  std::string joined = big.textParts[0] + " " + big.textParts[1];
  EXPECT_EQ(one(fmt::format("select ts_field = to_tsvector('russian', $x${}$x$) from {} where message_id = {}",
                            truncateString(joined, kMaxIndexedText), t("message_part_tsvector"), g)),
            "t");
  EXPECT_EQ(figures("Sent"), counted("Sent"));

  // A missing folder: the no-rows error and nothing written.
  const std::string counts = tableCounts();
  // The flag statements travel in the same pipeline as the lock and may have made $New by the time
  // the missing folder is noticed, so the flag list is compared as well as the row counts.
  auto missing = AddMsg(ctx, *pools, kDomain, kPrefix, message("Nowhere", {"$New"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), pgdb::ErrNoRows)) << missing.error().Message();
  EXPECT_EQ(tableCounts(), counts);
  EXPECT_EQ(flagRows(), before + ",$Work");
}

// Eight writers append to one folder and two more at once: the folder lock hands out every UID
// once, in row-id order, and the figures match the rows.
TEST_F(MessageSQLTest, ConcurrentAppendsKeepUidsAndFigures) {
  if (!mainPool) GTEST_SKIP();
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  const std::array<std::string, 3> folders = {"INBOX", "Sent", "Trash"};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Half into INBOX, the rest over the two other folders; a few \Seen and \Deleted.
        const std::string& folder = i % 2 == 0 ? folders[0] : folders[1 + (i / 2 + w) % 2];
        std::vector<std::string> flags;
        if (i % 3 == 0) flags.push_back("\\Seen");
        if (i % 5 == 0) flags.push_back("\\Deleted");
        // The threads just count failures; the checks run on the main thread after the joins.
        if (!AddMsg(ctx, *pools, kDomain, kPrefix, message(folder, flags))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  uint64_t total = 0;
  for (const auto& folder : folders) {
    auto uids = column(fmt::format("select m.uid::text from {} m join {} f on f.id = m.folder_id where f.name = '{}' "
                                   "order by m.id",
                                   t("message"), t("folder"), folder));
    // Nothing is removed in this test, so in row-id order the UIDs must be 1, 2, 3 and so on. A
    // gap, a repeat or a swap fails here, and ASSERT stops at the first one.
    for (size_t i = 0; i < uids.size(); ++i) {
      ASSERT_EQ(uids[i], std::to_string(i + 1)) << folder << " at " << i;
    }
    // The numbers must equal the row's position too, as there are no marked rows to skip.
    EXPECT_EQ(one(fmt::format("select bool_and(num = rn) from (select m.num, row_number() over (order by m.id) rn "
                              "from {} m join {} f on f.id = m.folder_id where f.name = '{}') x",
                              t("message"), t("folder"), folder)),
              "t");
    EXPECT_EQ(figures(folder), counted(folder)) << folder;
    total += uids.size();
  }
  // Eight writers with 200 appends each give 1600, so no message is missing or counted twice.
  EXPECT_EQ(total, uint64_t{kThreads * kEach});
}

// One new keyword appended to two folders at once, round after round: both appends land and the
// mailbox gets one flag row.
TEST_F(MessageSQLTest, ConcurrentNewKeywordMakesOneFlag) {
  if (!mainPool) GTEST_SKIP();
  for (int round = 0; round < 20; ++round) {
    const std::string keyword = fmt::format("$Round{}", round);
    std::array<bool, 2> ok{};
    // The two appends lock different folder rows, so the folder lock does not make them wait for
    // each other; finding or making the flag has to cope with the race by itself. The keyword
    // differs in case between the threads.
    std::thread a([&] { ok[0] = AddMsg(ctx, *pools, kDomain, kPrefix, message("INBOX", {keyword})).has_value(); });
    std::thread b([&] {
      ok[1] = AddMsg(ctx, *pools, kDomain, kPrefix, message("Sent", {fmt::format("$ROUND{}", round)})).has_value();
    });
    // Both threads must end before `ok` and the flag table are read.
    a.join();
    b.join();
    EXPECT_TRUE(ok[0] && ok[1]) << "round " << round;
    EXPECT_EQ(one(fmt::format("select count(*) from {} where lower(name) = lower('{}')", t("flag"), keyword)), "1");
  }
  // Both folders started empty and took one message per round, so their UIDs and numbers run alike
  // from 1 to 20.
  EXPECT_EQ(rows("INBOX"), rows("Sent"));
}

// A failure late in the append (the envelope table gone) leaves nothing of the message: no row,
// payload, header, vector, new flag or changed figure.
TEST_F(MessageSQLTest, FailedAppendLeavesNothing) {
  if (!mainPool) GTEST_SKIP();
  add(message("INBOX"));
  const std::string counts = tableCounts();
  const std::string flags = flagRows();
  const std::string figs = figures("INBOX");
  // The rename makes the large insert fail in the second round trip, after the first has already
  // made the $Brand flag in the open transaction. The rollback has to undo that flag too.
  exec(fmt::format("alter table {} rename to \"{}_envelope_away\"", t("envelope"), kPrefix));
  auto r = AddMsg(ctx, *pools, kDomain, kPrefix, message("INBOX", {"$Brand"}));
  // Put back before the assertions, since a failing ASSERT leaves the test at once.
  exec(fmt::format("alter table \"{}_envelope_away\" rename to {}", kPrefix, t("envelope")));
  ASSERT_FALSE(r);
  EXPECT_EQ(tableCounts(), counts);
  EXPECT_EQ(flagRows(), flags);
  EXPECT_EQ(figures("INBOX"), figs);
  // The connection went back clean: the next append works.
  add(message("INBOX"));
  // The failed append used up no UID: the message after it gets 2.
  EXPECT_EQ(rows("INBOX"), "1:1,2:2");
}

// The registry test that goes with the append: a registered address appends, any other leaves
// nothing (no row, no new flag, no changed figure) and says so.
TEST_F(MessageSQLTest, AppendForAnUnregisteredAddressLeavesNothing) {
  if (!mainPool) GTEST_SKIP();
  // The fixture registers this address, so the test passes and the append goes on as usual.
  auto ok = AddMsg(ctx, *pools, kDomain, kPrefix, message("INBOX"), "m@example.org");
  ASSERT_TRUE(ok) << ok.error().Message();
  const std::string counts = tableCounts();
  const std::string flags = flagRows();
  const std::string figs = figures("INBOX");
  // The registry answer is read after the lock and flag statements of the same pipeline have been
  // sent, so $Brand may exist in the transaction until it rolls back.
  auto r = AddMsg(ctx, *pools, kDomain, kPrefix, message("INBOX", {"$Brand"}), "gone@example.org");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrMboxNotRegistered)) << r.error().Message();
  EXPECT_EQ(tableCounts(), counts);
  EXPECT_EQ(flagRows(), flags);
  EXPECT_EQ(figures("INBOX"), figs);
  add(message("INBOX"));
  // The refused append left no gap, so the next UID is 2.
  EXPECT_EQ(rows("INBOX"), "1:1,2:2");
}

// Both folders hold a message with UID 1, and their stored values differ, so a read that ignored
// the folder would give the wrong text.
TEST_F(MessageSQLTest, ReadsByUidAndFigures) {
  if (!mainPool) GTEST_SKIP();
  AddMsgInput inbox = message("INBOX", {"\\Seen"});
  AddMsgInput sent = message("Sent", {"\\Deleted"});
  sent.dateTs = 1600000000;
  sent.envelope = "(NIL \"sent\")";
  sent.bodyStruct = "sent body";
  sent.bodyStructExt = "sent bodystructure";
  add(inbox);
  add(sent);
  EXPECT_EQ(GetMsgEnvel(ctx, *pools, kDomain, kPrefix, "INBOX", 1).value(), inbox.envelope);
  EXPECT_EQ(GetMsgEnvel(ctx, *pools, kDomain, kPrefix, "Sent", 1).value(), sent.envelope);
  EXPECT_EQ(GetMsgTimestamp(ctx, *pools, kDomain, kPrefix, "Sent", 1).value(), 1600000000);
  EXPECT_EQ(GetMsgBodyStruct(ctx, *pools, kDomain, kPrefix, "Sent", 1).value(),
            (std::pair<std::string, std::string>("sent body", "sent bodystructure")));

  // A UID the folder does not hold.
  EXPECT_EQ(GetMsgBodyStruct(ctx, *pools, kDomain, kPrefix, "INBOX", 2).value(), (std::pair<std::string, std::string>{}));
  auto env = GetMsgEnvel(ctx, *pools, kDomain, kPrefix, "INBOX", 2);
  ASSERT_FALSE(env);
  EXPECT_TRUE(Is(env.error(), pgdb::ErrNoRows));
  EXPECT_FALSE(GetMsgTimestamp(ctx, *pools, kDomain, kPrefix, "INBOX", 2));

  EXPECT_EQ(GetMsgCount(ctx, *pools, kDomain, kPrefix, "Sent").value(), 1u);
  EXPECT_EQ(GetFirstUnseenNum(ctx, *pools, kDomain, kPrefix, "Sent").value(), 1u);
  // The one message in INBOX is seen, so its first unseen number is 0, the same answer as for the
  // missing folder three lines down.
  EXPECT_EQ(GetFirstUnseenNum(ctx, *pools, kDomain, kPrefix, "INBOX").value(), 0u);
  EXPECT_EQ(GetUnseenCount(ctx, *pools, kDomain, kPrefix, "Sent").value(), 1u);
  EXPECT_EQ(GetDeletedCount(ctx, *pools, kDomain, kPrefix, "Sent").value(), 1u);
  EXPECT_EQ(GetFirstUnseenNum(ctx, *pools, kDomain, kPrefix, "Nowhere").value(), 0u);
  // GetFirstUnseenNum is not in this list because a missing folder does not make it fail.
  for (auto figure : {GetMsgCount, GetUnseenCount, GetDeletedCount}) {
    auto v = figure(ctx, *pools, kDomain, kPrefix, "Nowhere");
    ASSERT_FALSE(v);
    EXPECT_TRUE(Is(v.error(), pgdb::ErrNoRows));
  }
}

TEST_F(MessageSQLTest, RecoveryHideAndCandidates) {
  if (!mainPool) GTEST_SKIP();
  // A new folder is not hidden; the setting is then turned on and read back.
  EXPECT_FALSE(RecoveryGetHide(ctx, *pools, kDomain, kPrefix, "Trash").value());
  ASSERT_TRUE(RecoverySetHide(ctx, *pools, kDomain, kPrefix, "Trash", true));
  EXPECT_TRUE(RecoveryGetHide(ctx, *pools, kDomain, kPrefix, "Trash").value());
  EXPECT_FALSE(RecoveryGetHide(ctx, *pools, kDomain, kPrefix, "Nowhere"));

  // INBOX: 1 \Deleted, its Message-ID also in Sent; 2 \Deleted, alone; 3 not \Deleted;
  // 4 \Deleted without a Message-ID; 5 \Deleted and marked, alone.
  add(message("INBOX", {"\\Deleted"}, "<shared@x>"));
  add(message("Sent", {}, "<shared@x>"));
  const int64_t alone = add(message("INBOX", {"\\Deleted"}, "<alone@x>"));
  add(message("INBOX", {}, "<kept@x>"));
  AddMsgInput noId = message("INBOX", {"\\Deleted"});
  // Drops the Message-ID item that message() puts first. The body still has the field, so the case
  // shows that the stored header rows decide.
  noId.headerItems.erase(noId.headerItems.begin());
  add(noId);
  const int64_t marked = add(message("INBOX", {"\\deleted"}, "<marked@x>"));
  // Sets the row's own deleted column, apart from the \Deleted flag that the message already
  // carries.
  exec(fmt::format("update {} set deleted = true where id = {}", t("message"), marked));

  auto all = RecoveryCandidates(ctx, *pools, kDomain, kPrefix, "INBOX", std::nullopt);
  ASSERT_TRUE(all) << all.error().Message();
  // Message 1 is out because Sent has its Message-ID, 3 lacks \Deleted and 4 has no Message-ID.
  // Message 5 stays in although its row is marked.
  EXPECT_EQ(std::set<uint64_t>(all->begin(), all->end()), (std::set<uint64_t>{2, 5}));
  // The filter takes row ids but the answer is UIDs: the row id in `alone` gives UID 2.
  auto some = RecoveryCandidates(ctx, *pools, kDomain, kPrefix, "INBOX", std::vector<int64_t>{alone});
  EXPECT_EQ(some.value(), std::vector<uint64_t>{2});
  // An empty list is not the same as nullopt: nullopt looks at the whole folder, an empty list at
  // no message.
  auto none = RecoveryCandidates(ctx, *pools, kDomain, kPrefix, "INBOX", std::vector<int64_t>{});
  EXPECT_TRUE(none.value().empty());
  // An empty list runs nothing, so even a bad prefix does not fail it.
  EXPECT_TRUE(RecoveryCandidates(ctx, *pools, kDomain, "bad", "INBOX", std::vector<int64_t>{}));
}

TEST_F(MessageSQLTest, DataVersionStatements) {
  if (!mainPool) GTEST_SKIP();
  EXPECT_EQ(GetDataVersion(ctx, *pools, kDomain).value(), 0);
  const std::string updated = one("select updated_at::text from data_version");
  ASSERT_TRUE(SetDataVersion(ctx, *pools, kDomain, 7));
  EXPECT_EQ(GetDataVersion(ctx, *pools, kDomain).value(), 7);
  // Setting the version leaves updated_at as it was.
  EXPECT_EQ(one("select updated_at::text from data_version"), updated);
  EXPECT_EQ(GetPrefixes(ctx, *pools, kDomain).value(), std::vector<std::string>{std::string(kPrefix)});
  EXPECT_TRUE(GetPrefixes(ctx, *pools, kOtherDomain).value().empty());

  const int64_t fresh = add(message("INBOX"));
  const int64_t old = add(message("INBOX"));
  const int64_t bare = add(message("INBOX"));
  // Makes two messages look outdated. `old` keeps its payload and envelope, `bare` loses both
  // below, and `fresh` stays at the version the append gave it.
  exec(fmt::format("update {} set data_version = 0 where id in ({}, {})", t("message"), old, bare));
  exec(fmt::format("delete from {} where message_id = {}", t("message_payload"), bare));
  exec(fmt::format("delete from {} where message_id = {}", t("envelope"), bare));
  EXPECT_EQ(GetDirtyEnvelopeMsgCount(ctx, *pools, kDomain, kPrefix, 1).value(), 2u);
  // The limit itself is not included: rows at version 0 count as dirty for version 1 but not for
  // 0.
  EXPECT_EQ(GetDirtyEnvelopeMsgCount(ctx, *pools, kDomain, kPrefix, 0).value(), 0u);
  auto ids = GetDirtyEnvelopeMsgIDs(ctx, *pools, kDomain, kPrefix, 1).value();
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()), (std::set<int64_t>{old, bare}));
  EXPECT_EQ(GetDirtyEnvelopeMsgPayload(ctx, *pools, kDomain, kPrefix, fresh).value(), message("INBOX").body);
  // A message without a payload row gives an empty text, not an error.
  EXPECT_EQ(GetDirtyEnvelopeMsgPayload(ctx, *pools, kDomain, kPrefix, bare).value(), "");
  // The fixture makes no mailbox tables for this prefix, and the count is 0 rather than a failure.
  EXPECT_EQ(GetDirtyEnvelopeMsgCount(ctx, *pools, kDomain, "sh_fol", 1).value(), 0u);

  ASSERT_TRUE(StoreNewEnvelope(ctx, *pools, kDomain, kPrefix, old, "(new)", 1));
  ASSERT_TRUE(StoreNewEnvelope(ctx, *pools, kDomain, kPrefix, bare, "(new)", 1));
  // No message has this id, and the call still succeeds.
  ASSERT_TRUE(StoreNewEnvelope(ctx, *pools, kDomain, kPrefix, 999999, "(new)", 1));
  // `old` has the new envelope and version. `bare` gets the version but still shows "-", so an
  // envelope is replaced where it exists and not added where it is missing. `fresh` is unchanged.
  EXPECT_EQ(one(fmt::format("select string_agg(m.id || ':' || m.data_version || ':' || coalesce(e.data, '-'), ',' "
                            "order by m.id) from {} m left join {} e on e.message_id = m.id",
                            t("message"), t("envelope"))),
            fmt::format("{}:1:(NIL \"Привет\"),{}:1:(new),{}:1:-", fresh, old, bare));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
