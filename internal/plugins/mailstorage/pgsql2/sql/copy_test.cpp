/*
 * Runs ImapCopyMessageSet, and in one test AddMsg, against two PostgreSQL databases and checks the
 * rows they leave. SetUp stores settings with a second storage, fetches a pool for each storage
 * and migrates the mailboxes; the helpers then pick the pool from the table prefix. Folders and
 * messages are seeded with plain SQL, so the expected state does not rest on the code being
 * tested. After a copy, the tests read the folder back as text and compare it with fixed strings,
 * with the source's lines or with counts taken afresh from the rows. Cases looped over inside one
 * test share the same mailboxes, so folder names must differ between them.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/copy.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/recalculate_mbox.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailbox_test_fixture.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

namespace pgdb = common::pgdb;
namespace gq = common::dbi::gq;
using PoolPtr = std::shared_ptr<pgdb::Pool>;

// A message of a source folder as the test writes it.
struct Msg {
  // Must be at least 1, because addMessage overwrites the last payload byte.
  int64_t size = 1024;  // payload bytes
  // Names in the letter case to be stored; a name the mailbox already has in another case reuses
  // that row.
  Strings flags;
  // Marks the row itself and is separate from the \Deleted flag: a message may have either one
  // without the other.
  bool deleted = false;
};

// Two mailboxes on the main database (alice, carol), one on the extra database (bob), and the
// shared folders; folders and messages written with plain statements.
class CopyTest : public MailboxesTest {
protected:
  void SetUp() override {
    MailboxesTest::SetUp();
    // Without a main database there is no server to put the extra one on, so the rest of the setup
    // is left out.
    if (!db) return;
    auto made = testsupport::pgtest::TempDatabase::Create("vesk_storage_sql_extra");
    ASSERT_TRUE(made) << made.error().Message();
    extraDb.emplace(std::move(*made));
    // The extra database is created on the same server, so both storages use one host, port and
    // login and differ in the database name and the access key.
    const auto& s = db->GetServer();
    StorageParams p;
    p.AccessKey = "KeyA";
    p.Host = s.host;
    p.Port = s.port;
    p.MboxesDb = db->Name();
    p.User = s.user;
    p.Pass = s.password;
    p.MaxConn = 4;
    p.MultiStorageConnects = std::vector<MultiStorageParams>{{.AccessKey = "KeyB",
                                                              .Host = s.host,
                                                              .Port = s.port,
                                                              .MboxesDb = extraDb->Name(),
                                                              .User = s.user,
                                                              .Pass = s.password,
                                                              .MaxConn = 4,
                                                              .MailboxDistributionPattern = ""}};
    // The settings must be stored before the pools are fetched below, since KeyB exists nowhere
    // else.
    auto st = settings::Set(ctx, kRoot, kDomain, p);
    ASSERT_TRUE(st) << st.error().Message();
    pools->Reset(kDomain);
    auto main = pools->Get(ctx, kDomain, "");
    ASSERT_TRUE(main) << main.error().Message();
    mainPool = *main;
    // The extra pool is asked for by its key, because an empty prefix, as used for the main pool,
    // cannot lead to it.
    auto extra = pools->GetByAccessKey(ctx, kDomain, "KeyB");
    ASSERT_TRUE(extra) << extra.error().Message();
    extraPool = *extra;
    // The key given at registration ties a mailbox to its storage: alice and carol belong to the
    // main one, bob to the extra one. It has to agree with poolOf.
    registerMbox(kDomain, "alice@example.org", "KeyA");
    registerMbox(kDomain, "carol@example.org", "KeyA");
    registerMbox(kDomain, "bob@example.org", "KeyB");
    migrateMbox(alice);
    migrateMbox(carol);
    // Bob's prefix is the same in each test while the extra database is new each time, so a mark
    // left from an earlier migration is dropped before his tables are created there.
    migrate::migratedState().DeleteMigrated(bob);
    auto mig = migrate::MboxMigrate(ctx, *extraPool, bob);
    ASSERT_TRUE(mig) << mig.error().Message();
  }

  // Whatever is not bob goes to the main pool, the shared folders included. A further mailbox on
  // the extra storage would need its own branch here.
  PoolPtr poolOf(const std::string& prefix) { return prefix == bob ? extraPool : mainPool; }

  // Returns the first column of the result, one line per row. NULL becomes the text "NULL", and a
  // failure becomes a text starting with "error: ", so a broken query shows up in the comparison
  // that uses it instead of passing as an empty result. No rows give an empty string.
  std::string q(const PoolPtr& pool, const std::string& sql, const pgdb::Params& args = {}) {
    auto rows = pool->Query(ctx, sql, args);
    if (!rows) return "error: " + rows.error().Message();
    std::string out;
    for (const auto row : *rows) {
      if (!out.empty()) out += "\n";
      auto v = row.At<std::optional<std::string>>(0);
      out += v ? v->value_or("NULL") : "error: " + v.error().Message();
    }
    return out;
  }
  // The ASSERT leaves this helper alone: a failing statement fails the test, but the calling test
  // goes on to its next line.
  void run(const PoolPtr& pool, const std::string& sql, const pgdb::Params& args = {}) {
    auto r = pool->Exec(ctx, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // The remaining figures of the folder row keep their column defaults. A uidNext above 1 stands
  // for a folder that has already given out UIDs which its rows no longer show.
  void addFolder(const std::string& prefix, const std::string& name, int64_t uidNext = 1) {
    run(poolOf(prefix), fmt::format("insert into \"{}_folder\"(name, uid_next) values($1, $2)", prefix),
        {name, uidNext});
  }

  // Appends a message with its payload ("size" bytes), two header items, a text-index row, its
  // structures, envelope and flags (created when missing), at the folder's next UID.
  void addMessage(const std::string& prefix, const std::string& folder, const Msg& m) {
    const auto pool = poolOf(prefix);
    // Holds an opening quote without its closing one; each statement below closes it after the
    // table's suffix, as in {}_message".
    const std::string P = "\"" + prefix;
    const std::string fid = fmt::format("(select id from {}_folder\" where name = '{}')", P, folder);
    // Counts the messages of all the mailbox's folders, so the number differs for each message
    // added and makes its subject, date, structures and envelope distinguishable. It has to be
    // numeric: an error text from q would make the stoi below throw.
    const std::string n = q(pool, fmt::format("select count(*) from {}_message\"", P));
    // The UID comes from the folder's rows and not from uid_next, which is neither read nor moved.
    // A first message in a folder made with uid_next 9 therefore gets UID 1, and the gap up to 9
    // is what the copy tests rely on. The num of 0 is provisional until the last statement.
    const std::string id =
        q(pool, fmt::format("insert into {0}_message\"(folder_id, date, size, data_version, uid, num, deleted) "
                            "select {1}, 1700000000 + $1::integer, $2, 7, coalesce(max(uid), 0) + 1, "
                            "0, $3 from {0}_message\" where folder_id = {1} returning id",
                            P, fid),
          {std::stoi(n), m.size, m.deleted});
    std::string payload = fmt::format("Subject: message {}\r\n\r\n", n);
    // Pads with x or cuts to the exact size: with size 10 just the start of the subject line is
    // left, which is enough for tests that look at UIDs and flags.
    payload.resize(static_cast<size_t>(m.size), 'x');
    payload[payload.size() - 1] = '\0';  // bytes a text column could not hold
    run(pool, fmt::format("insert into {}_message_payload\"(message_id, data) values($1, $2)", P),
        {id, pgdb::Param::Bytea(payload)});
    // The doubled braces are fmt escapes, so the sections are stored as {} and {1,2}. Cyrillic
    // text in the second item checks that raw values and index entries survive a copy between
    // databases.
    run(pool,
        fmt::format("insert into {}_message_header\"(message_id, section, name, raw_value, ts_field) values "
                    "($1, '{{}}', 'Subject', $2, to_tsvector('russian', $2)), "
                    "($1, '{{1,2}}', 'From', 'Вася <v@example.org>', to_tsvector('russian', 'Вася пишет'))",
                    P),
        {id, "message " + n});
    run(pool,
        fmt::format("insert into {}_message_part_tsvector\"(message_id, ts_field) values "
                    "($1, to_tsvector('russian', 'тело письма ' || $2::text))",
                    P),
        {id, n});
    run(pool, fmt::format("insert into {}_bodysrtucture\"(message_id, struct, struct_ext) values ($1, $2, $3)", P),
        {id, "(\"text\" \"plain\" " + n + ")", "ext " + n});
    run(pool, fmt::format("insert into {}_envelope\"(message_id, data) values ($1, $2)", P), {id, "(env " + n + ")"});
    // Flag rows belong to the mailbox and are matched without regard to case, so adding \seen
    // after \Seen makes no second row.
    for (const auto& f : m.flags) {
      run(pool, fmt::format("insert into {0}_flag\"(name) select $1 where not exists "
                            "(select 1 from {0}_flag\" where lower(name) = lower($1))",
                            P),
          {f});
    }
    // Stores ids, not names. Ids are particular to a mailbox, which is why a copy into another one
    // has to map them by name.
    run(pool,
        fmt::format("insert into {0}_message_flag\"(message_id, flags) values ($1, "
                    "array(select id from {0}_flag\" where lower(name) = any(select lower(unnest($2::text[])))))",
                    P),
        {id, pgdb::Param::TextArray(m.flags)});
    // Numbers the live rows from 1 in id order and leaves marked ones at 0. With the second of
    // four messages marked, the numbers are 1, 0, 2, 3.
    run(pool, fmt::format("with n as (select id, row_number() over (order by id) as num from {0}_message\" "
                          "where folder_id = {1} and not deleted) update {0}_message\" m set num = n.num "
                          "from n where n.id = m.id",
                          P, fid));
  }

  // Everything of each message of the folder that a copy carries, one line per message in UID
  // order (the live ones only unless `all`).
  std::string items(const std::string& prefix, const std::string& folder, bool all = false) {
    // UIDs, numbers and row ids are left out because a copy changes them, so the line of a copy
    // equals the line of its source. Flags are compared by name for the same reason. A message
    // without a payload row makes the whole concatenation NULL, since md5 of NULL is NULL.
    return q(poolOf(prefix),
             fmt::format("select m.date || '/' || m.size || '/' || m.data_version || '|' || md5(p.data) || '|' || "
                         "coalesce((select string_agg(h.section::text || ' ' || h.name || ' ' || h.raw_value || ' ' "
                         "|| h.ts_field::text, ';' order by h.id) from {0}_message_header\" h "
                         "where h.message_id = m.id), '') || '|' || "
                         "coalesce((select string_agg(t.ts_field::text, ';') from {0}_message_part_tsvector\" t "
                         "where t.message_id = m.id), '') || '|' || "
                         "coalesce((select b.struct || '/' || b.struct_ext from {0}_bodysrtucture\" b "
                         "where b.message_id = m.id), '') || '|' || "
                         "coalesce((select e.data from {0}_envelope\" e where e.message_id = m.id), '') || '|' || "
                         "coalesce((select string_agg(f.name, ',' order by f.name) from {0}_flag\" f where f.id = "
                         "any(coalesce((select flags from {0}_message_flag\" mf where mf.message_id = m.id), "
                         "'{{}}'::integer[]))), '') "
                         "from {0}_message\" m left join {0}_message_payload\" p on p.message_id = m.id "
                         "where m.folder_id = (select id from {0}_folder\" where name = $1) {1} order by m.uid",
                         "\"" + prefix, all ? "" : "and not m.deleted"),
             {folder});
  }
  // "uid:num" of every row of the folder (marked ones as "uid:-"), in UID order.
  std::string uids(const std::string& prefix, const std::string& folder) {
    // An existing folder without messages gives "NULL" and not an empty string, because string_agg
    // over no rows is NULL.
    return q(poolOf(prefix),
             fmt::format("select string_agg(uid || ':' || case when deleted then '-' else num::text end, ' ' "
                         "order by uid) from \"{0}_message\" where folder_id = "
                         "(select id from \"{0}_folder\" where name = $1)",
                         prefix),
             {folder});
  }
  // The folder's cached figures, and the same computed here from its rows.
  std::string figures(const std::string& prefix, const std::string& folder) {
    // The order is next UID, message count, number of the first unseen message, unseen count,
    // \Deleted count. "3 2 2 1 0" means next UID 3, two messages, the second being the first
    // unseen, one unseen, none flagged \Deleted.
    return q(poolOf(prefix),
             fmt::format("select uid_next || ' ' || msg_count || ' ' || first_unseen_num || ' ' || unseen_count "
                         "|| ' ' || deleted_count from \"{}_folder\" where name = $1",
                         prefix),
             {folder});
  }
  // The next UID is passed in because rows alone cannot give it once messages have been removed. A
  // message without flags has an empty name array and so counts as unseen; with no unseen message
  // the first number is 0. Marked rows are left out of all the counts.
  std::string recount(const std::string& prefix, const std::string& folder, int64_t uidNext) {
    return q(poolOf(prefix),
             fmt::format("with m as (select m.num, coalesce((select array_agg(lower(f.name)) from \"{0}_flag\" f "
                         "where f.id = any(mf.flags)), '{{}}') as names from \"{0}_message\" m "
                         "left join \"{0}_message_flag\" mf on mf.message_id = m.id where not m.deleted and "
                         "m.folder_id = (select id from \"{0}_folder\" where name = $1)) "
                         "select $2::bigint || ' ' || count(*) || ' ' || "
                         "coalesce(min(num) filter (where not '\\seen' = any(names)), 0) || ' ' || "
                         "count(*) filter (where not '\\seen' = any(names)) || ' ' || "
                         "count(*) filter (where '\\deleted' = any(names)) from m",
                         prefix),
             {folder, uidNext});
  }
  // The whole state of a folder a failed or stopped copy must leave as it was.
  std::string state(const std::string& prefix, const std::string& folder) {
    // Includes marked rows and the mailbox's whole flag list, so a keyword created for a copy that
    // was then undone would show as a difference.
    return figures(prefix, folder) + "\n" + uids(prefix, folder) + "\n" + items(prefix, folder, true) + "\n" +
           q(poolOf(prefix), fmt::format("select string_agg(name, ',' order by name) from \"{}_flag\"", prefix));
  }

  // The condition is written against the source message under the alias m. The defaults select
  // everything, set no quota and take neither the shared nor the recovery path, so a test names
  // just what it varies.
  Result<int> copy(const std::string& src, const std::string& dst, const std::string& srcName,
                   const std::string& dstName, std::string_view cond = "(m.uid >= 1)", int64_t usage = 0,
                   int64_t uQuota = 0, int64_t trashQuota = 0, bool shared = false, bool recovery = false,
                   const std::vector<std::string>& args = {}) {
    return ImapCopyMessageSet(ctx, *pools, kDomain, src, dst, srcName, dstName, usage, uQuota, trashQuota, "Trash",
                              cond, args, shared, recovery);
  }

  // Empty until SetUp has created the database; the tests use it through extraPool.
  std::optional<testsupport::pgtest::TempDatabase> extraDb;
  PoolPtr extraPool;
  const std::string alice = tools::GetPrefix("alice@example.org");
  const std::string carol = tools::GetPrefix("carol@example.org");
  const std::string bob = tools::GetPrefix("bob@example.org");
  // Used like a mailbox prefix by all the helpers, since the shared folders have the same set of
  // tables.
  const std::string shared = std::string(migrate::kSharedFolderPrefix);
};

TEST_F(CopyTest, CopiesCarryEveryItemAndTakeTheNextUidsInEachPlacement) {
  struct Case {
    std::string name;
    // Table prefixes, not addresses.
    std::string src, dst;
    std::string srcFolder, dstFolder;
  };
  // The placements differ in whether source and destination share a folder, a mailbox or just a
  // database, and in the direction between the two databases.
  const std::vector<Case> cases = {
      {"folder to folder", alice, alice, "A1", "B1"},
      {"onto itself", alice, alice, "A2", "A2"},
      {"two mailboxes on main", alice, carol, "A3", "B3"},
      {"extra to shared", bob, shared, "A4", "B4"},
      {"shared to extra", shared, bob, "A5", "B5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addFolder(c.src, c.srcFolder);
    // The four messages get UIDs 1 to 4. The range 2 to 4 used below covers the marked one, which
    // must be passed over, and leaves out UID 1, which must not be copied.
    addMessage(c.src, c.srcFolder, {.size = 300, .flags = {"\\Seen"}});
    addMessage(c.src, c.srcFolder, {.size = 2000, .flags = {"\\Deleted"}, .deleted = true});
    addMessage(c.src, c.srcFolder, {.size = 5000, .flags = {"$Work", "\\Flagged"}});
    addMessage(c.src, c.srcFolder, {.size = 10, .flags = {}});
    if (c.dstFolder != c.srcFolder) {
      // uid_next above the highest UID: the copies go on from it.
      addFolder(c.dst, c.dstFolder, 9);
      addMessage(c.dst, c.dstFolder, {.size = 100, .flags = {"\\seen"}});
    }
    // Taken before the copy, as copying a folder onto itself changes what the source query
    // returns.
    const std::string before = items(c.src, c.srcFolder);
    const std::string dstBefore = items(c.dst, c.dstFolder);

    auto r = copy(c.src, c.dst, c.srcFolder, c.dstFolder, "((m.uid >= 2) and (m.uid <= 4))");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, 0);

    // Source messages 3 and 4 (2 is marked) land after what the destination had.
    const auto srcLines = [&] {
      // Splits the text at the newlines q puts between rows. Marked messages are absent, so index
      // 0 is UID 1, index 1 is UID 3 and index 2 is UID 4.
      Strings lines;
      std::string rest = before;
      for (size_t pos; (pos = rest.find('\n')) != std::string::npos; rest.erase(0, pos + 1)) {
        lines.push_back(rest.substr(0, pos));
      }
      lines.push_back(rest);
      return lines;
    }();
    ASSERT_EQ(srcLines.size(), 3u) << before;
    if (c.dstFolder == c.srcFolder) {
      EXPECT_EQ(items(c.dst, c.dstFolder), before + "\n" + srcLines[1] + "\n" + srcLines[2]);
      // The folder was created with uid_next 1, yet its highest UID is 4, so the copies take 5 and
      // 6 and the next UID is 7. The marked row keeps its UID and still has no number.
      EXPECT_EQ(uids(c.dst, c.dstFolder), "1:1 2:- 3:2 4:3 5:4 6:5");
      EXPECT_EQ(figures(c.dst, c.dstFolder), recount(c.dst, c.dstFolder, 7));
    } else {
      EXPECT_EQ(items(c.dst, c.dstFolder), dstBefore + "\n" + srcLines[1] + "\n" + srcLines[2]);
      // The row already there has UID 1 but uid_next is 9, so the copies take 9 and 10 and the
      // next UID becomes 11. Their numbers go on from 1 without a gap.
      EXPECT_EQ(uids(c.dst, c.dstFolder), "1:1 9:2 10:3");
      EXPECT_EQ(figures(c.dst, c.dstFolder), recount(c.dst, c.dstFolder, 11));
      EXPECT_EQ(items(c.src, c.srcFolder), before);
    }
  }
}

// The append's registry test for a mailbox on the extra storage: the registry is on the main
// database, so it is read there; an address it lacks writes nothing on the extra one.
TEST_F(CopyTest, AppendOnTheExtraStorageTestsTheRegistryOfTheMain) {
  if (!db) return;
  addFolder(bob, "INBOX");
  AddMsgInput m;
  m.folderName = "INBOX";
  m.body = "Subject: x\r\n\r\nbody\r\n";
  m.size = static_cast<int64_t>(m.body.size());
  m.flags = {"$Extra"};
  auto ok = AddMsg(ctx, *pools, kDomain, bob, m, "bob@example.org");
  ASSERT_TRUE(ok) << ok.error().Message();
  m.flags = {"$Other"};
  auto refused = AddMsg(ctx, *pools, kDomain, bob, m, "nobody@example.org");
  ASSERT_FALSE(refused);
  // The error is told apart by identity, so a connection or SQL failure would not pass for a
  // refusal.
  EXPECT_TRUE(Is(refused.error(), ErrMboxNotRegistered)) << refused.error().Message();
  // One message is the accepted append. The flag list shows that the refused one did not even
  // leave its keyword behind.
  EXPECT_EQ(q(extraPool, fmt::format("select count(*) from \"{}_message\"", bob)), "1");
  EXPECT_EQ(q(extraPool, fmt::format("select string_agg(name, ',' order by name) from \"{}_flag\"", bob)),
            "$Extra");
}

TEST_F(CopyTest, QuotaStopLeavesTheDestinationAsItWas) {
  struct Case {
    std::string name;
    std::string dst;  // prefix
    std::string dstFolder;
    // size is the bytes of each of the three source messages; usage and both quotas are in KiB.
    int64_t size, usage, uQuota, trashQuota;
    bool shared;
    int want;
  };
  // Usage 99 plus three messages of 1 KiB is 102, above 100, so the copy stops; 97 plus 3 is
  // exactly 100 and passes. Three messages of 1023 bytes total 3069, over 2 KiB, yet pass at usage
  // 100 of 100: each size is rounded down to whole KiB before the sum. The limit of 1000 in the
  // Trash cases is not reached, so there the Trash limit decides.
  const std::vector<Case> cases = {
      {"99 of 100, three KiB, one database", carol, "Inbox", 1024, 99, 100, 0, false, 1},
      {"99 of 100, three KiB, two databases", bob, "Inbox", 1024, 99, 100, 0, false, 1},
      {"1023 bytes never count", carol, "Inbox", 1023, 100, 100, 0, false, 0},
      {"Trash above its own limit", carol, "Trash", 1024, 99, 1000, 100, false, 1},
      {"Trash within its limit", carol, "Trash", 1024, 99, 1000, 1000, false, 0},
      {"shared folders have no quota", shared, "Inbox", 1024, 99, 100, 0, true, 0},
      {"uQuota 0 is no limit", carol, "Inbox", 1024, 99, 0, 0, false, 0},
      {"exactly the quota", carol, "Inbox", 1024, 97, 100, 0, false, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = fmt::format("S{}", i);
    // The running number keeps folders apart, as several cases use the same mailbox.
    const std::string dst = fmt::format("{}{}", c.dstFolder, i++);
    addFolder(alice, src);
    for (int n = 0; n < 3; ++n) addMessage(alice, src, {.size = c.size, .flags = {"\\Seen"}});
    addFolder(c.dst, dst, 5);
    addMessage(c.dst, dst, {.size = 10, .flags = {"\\Seen"}});
    const std::string before = state(c.dst, dst);
    // Called directly because the Trash folder's name varies: its limit applies when the
    // destination has that name, and here the name carries the running number.
    auto r = ImapCopyMessageSet(ctx, *pools, kDomain, alice, c.dst, src, dst, c.usage, c.uQuota, c.trashQuota,
                                c.dstFolder == "Trash" ? dst : "Trash",
                                "(m.num >= 1)", {}, c.shared, false);
    ASSERT_TRUE(r) << r.error().Message();
    // Being over quota is not an error: the call succeeds with the value 1, and 0 means the copy
    // was made.
    EXPECT_EQ(*r, c.want);
    if (c.want == 1) {
      EXPECT_EQ(state(c.dst, dst), before);
    } else {
      // The three copies start at uid_next 5 and take UIDs 5, 6 and 7, which leaves 8 as the next.
      EXPECT_EQ(uids(c.dst, dst), "1:1 5:2 6:3 7:4");
      EXPECT_EQ(figures(c.dst, dst), recount(c.dst, dst, 8));
    }
  }
}

TEST_F(CopyTest, RecoveryTakesMarkedMessagesLiveWithoutDeleted) {
  addFolder(alice, "Inbox");
  // The row is both marked and flagged \Deleted; recovery has to undo both. The second message is
  // flagged but not marked, and the third lies outside the condition.
  addMessage(alice, "Inbox", {.size = 10, .flags = {"\\Deleted", "\\Seen", "$work"}, .deleted = true});
  addMessage(alice, "Inbox", {.size = 10, .flags = {"\\Deleted"}});
  addMessage(alice, "Inbox", {.size = 10, .flags = {"\\Seen"}});
  addFolder(bob, "Recovery");
  // A flag of other letter case is the destination's own; a stale counter is recounted.
  run(extraPool, fmt::format("insert into \"{}_flag\"(name) values ('$Work')", bob));
  // Bob has a single folder here, so the statement needs no condition.
  run(extraPool, fmt::format("update \"{}_folder\" set deleted_count = 5", bob));

  auto r = copy(alice, bob, "Inbox", "Recovery", "(m.uid in (1, 2))", 0, 0, 0, false, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(uids(bob, "Recovery"), "1:1 2:2");
  // The left join keeps a message without flags, shown as "-": the second one had nothing but
  // \Deleted. The first one's $work appears as $Work, the spelling the destination already had.
  EXPECT_EQ(q(extraPool, fmt::format("select coalesce(string_agg(f.name, ',' order by f.name), '-') "
                                     "from \"{0}_message_flag\" mf left join \"{0}_flag\" f on f.id = any(mf.flags) "
                                     "group by mf.message_id order by mf.message_id",
                                     bob)),
            "$Work,\\Seen\n-");
  EXPECT_EQ(q(extraPool, fmt::format("select count(*) from \"{}_flag\" where lower(name) = '$work'", bob)), "1");
  EXPECT_EQ(figures(bob, "Recovery"), recount(bob, "Recovery", 3));
  // Pins the literal figures as well: the first copy is seen and the second is not, so the first
  // unseen number is 2, and no \Deleted is counted although the counter had said 5.
  EXPECT_EQ(figures(bob, "Recovery"), "3 2 2 1 0");
}

TEST_F(CopyTest, FailurePartWayLeavesTheDestinationAsItWas) {
  for (const std::string& dst : {carol, bob}) {
    SCOPED_TRACE(dst == bob ? "two databases" : "one database");
    // Both rounds read from alice, so part of the destination's prefix goes into the folder and
    // keyword names to keep the rounds apart.
    const std::string src = "S" + dst.substr(0, 4);
    addFolder(alice, src);
    for (int n = 0; n < 3; ++n) addMessage(alice, src, {.size = 10, .flags = {"$New" + dst.substr(0, 4)}, .deleted = false});
    // Removes the payload of the last source message while its message row stays, so the selection
    // still finds three messages and the copy fails on the missing data.
    run(mainPool, fmt::format("delete from \"{0}_message_payload\" where message_id = (select max(id) from "
                              "\"{0}_message\" where folder_id = (select id from \"{0}_folder\" where name = $1))",
                              alice),
        {src});
    addFolder(dst, "Inbox", 4);
    addMessage(dst, "Inbox", {.size = 10, .flags = {}});
    // The keyword is new to the destination, so the flag list within this state would also reveal
    // a flag row that outlived the failure.
    const std::string before = state(dst, "Inbox");
    auto r = copy(alice, dst, src, "Inbox");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), pgdb::ErrNoRows)) << r.error().Message();
    EXPECT_EQ(state(dst, "Inbox"), before);
  }
}

TEST_F(CopyTest, EmptiedFolderContinuesItsUids) {
  addFolder(alice, "Inbox");
  addMessage(alice, "Inbox", {.size = 10, .flags = {}});
  addFolder(carol, "Inbox");
  for (int n = 0; n < 3; ++n) addMessage(carol, "Inbox", {.size = 10, .flags = {}});
  // Puts uid_next where three appended messages would have left it, then removes the rows. The
  // next UID is now known from the folder row alone.
  run(mainPool, fmt::format("update \"{}_folder\" set uid_next = 4", carol));
  run(mainPool, fmt::format("delete from \"{}_message\"", carol));
  auto r = copy(alice, carol, "Inbox", "Inbox");
  ASSERT_TRUE(r) << r.error().Message();
  // Starting from the rows would give 1 and reuse a UID that clients may have cached for another
  // message; IMAP requires UIDs to ascend.
  EXPECT_EQ(uids(carol, "Inbox"), "4:1");
  EXPECT_EQ(figures(carol, "Inbox"), "5 1 1 1 0");
}

TEST_F(CopyTest, RefusesWhatItCannotCopy) {
  addFolder(alice, "Inbox");
  addMessage(alice, "Inbox", {.size = 10, .flags = {}});
  // A missing destination folder is reported as an error and is not created.
  auto missing = copy(alice, carol, "Inbox", "Nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), pgdb::ErrNoRows)) << missing.error().Message();
  // The prefix becomes part of quoted table names and cannot be bound as a value, so one of
  // another form is refused with its own error.
  auto badPrefix = copy(alice, "x\"; drop table mailboxes; --", "Inbox", "Inbox");
  ASSERT_FALSE(badPrefix);
  EXPECT_TRUE(Is(badPrefix.error(), migrate::ErrBadPrefix)) << badPrefix.error().Message();
  addFolder(carol, "Inbox");
  auto badCond = copy(alice, carol, "Inbox", "Inbox", "1 = 1; drop table mailboxes");
  ASSERT_FALSE(badCond);
  // Three rows are the three registered mailboxes, which shows that the second statement in the
  // condition did not run; "NULL" below shows that nothing was copied either.
  EXPECT_EQ(q(mainPool, "select count(*) from mailboxes"), "3");
  EXPECT_EQ(uids(carol, "Inbox"), "NULL");
  // A selection of nothing still recounts the destination.
  run(mainPool, fmt::format("update \"{}_folder\" set msg_count = 7", carol));
  auto none = copy(alice, carol, "Inbox", "Inbox", "(m.uid in (99))");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, 0);
  // The count of 7 is corrected to 0, while the next UID stays 1 because no message took one.
  EXPECT_EQ(figures(carol, "Inbox"), "1 0 0 0 0");
}

// The condition as the folder renders a sequence set: placeholders from $2 with the set's values
// bound, so the statement text never holds the numbers.
TEST_F(CopyTest, BoundSetConditionSelectsByItsValues) {
  addFolder(alice, "Inbox");
  for (int n = 0; n < 5; ++n) addMessage(alice, "Inbox", {.size = 10, .flags = {}});
  addFolder(carol, "Inbox");
  const std::string cond =
      "((m.uid = any($2::bigint[])) or exists (select 1 from unnest($3::bigint[], $4::bigint[]) r(lo, hi) "
      "where m.uid between r.lo and r.hi))";
  // The values are array literals in text form: $2 picks UID 1, and $3 with $4 forms the range 3
  // to 4. Of five messages, 1, 3 and 4 are copied.
  auto r = copy(alice, carol, "Inbox", "Inbox", cond, 0, 0, 0, false, false, {"{1}", "{3}", "{4}"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 0);
  // Three unflagged copies: next UID 4, three messages, the first of them unseen, three unseen,
  // none flagged \Deleted.
  EXPECT_EQ(figures(carol, "Inbox"), "4 3 1 3 0");
  // A quote is refused before anything runs, bound values or not.
  auto quoted = copy(alice, carol, "Inbox", "Inbox", "(m.uid = any($2::bigint[])) or '1' = '1'", 0, 0, 0, false,
                     false, {"{1}"});
  ASSERT_FALSE(quoted);
}

// A writer that appends as the append does: folder row locked, next UID by the shared rule,
// numbers, count and (the message has no \Seen) the unseen figures recounted, all in one
// transaction.
Status appendLike(const Context& ctx, pgdb::Pool& pool, const std::string& prefix, const std::string& folder) {
  auto tx = pool.Begin(ctx);
  if (!tx) return Fail(tx.error());
  auto t = mboxTables(prefix).value();
  gq::Stmt ins("insert into ");
  // Selecting from the folder row supplies its id and the UID expression in one statement. The
  // number starts at 0 and is set by the recalculation that follows.
  ins << t.message << "(folder_id, date, size, uid, num) select f.id, 1, 1, " << NextUidExpr(t.message, "f")
      << ", 0 from " << t.folder << " as f where f.name = ";
  ins.Arg(folder) << " for update";
  // "for update" in an insert's select locks the folder row as the append's own lock does.
  if (auto r = tx->Exec(ctx, ins.Text(), ins.Params()); !r) return Fail(r.error());
  // The order matters: the message numbers are set before the unseen figures, because the first
  // unseen message is recorded by its number. The commit comes last, so other writers see the row
  // and the figures together.
  if (auto st = recalculateFolderNextUid(ctx, *tx, prefix, folder); !st) return st;
  if (auto st = recalculateMessageNums(ctx, *tx, prefix, folder); !st) return st;
  if (auto st = recalculateFolderMsgCount(ctx, *tx, prefix, folder); !st) return st;
  if (auto st = RecalculateFolderUnseen(ctx, *tx, prefix, folder); !st) return st;
  return tx->Commit(ctx);
}

TEST_F(CopyTest, EightWritersIntoOneFolderGetDistinctAscendingUids) {
  addFolder(alice, "Inbox");
  addMessage(alice, "Inbox", {.size = 10, .flags = {"\\Seen"}});
  addMessage(alice, "Inbox", {.size = 10, .flags = {}});
  addFolder(carol, "Dest");
  // One slot per writer. Each thread touches its own element, so no lock is needed while they run.
  std::vector<std::string> errors(8);
  {
    // The enclosing block joins the threads: jthread joins in its destructor, so the errors are
    // read after the last writer has finished.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&, w] {
        // A writer gives up at its first error, which keeps the first message for the comparison.
        for (int n = 0; n < 5 && errors[w].empty(); ++n) {
          // Even writers copy and odd ones append, so the two paths compete for the same folder
          // row.
          if (w % 2 == 0) {
            auto r = copy(alice, carol, "Inbox", "Dest");
            if (!r) errors[w] = r.error().Message();
          } else if (auto st = appendLike(ctx, *mainPool, carol, "Dest"); !st) {
            errors[w] = st.error().Message();
          }
        }
      });
    }
  }
  EXPECT_EQ(errors, std::vector<std::string>(8));
  // 4 writers × 5 copies × 2 messages, 4 × 5 appends: UIDs 1..60 in the order of the rows.
  EXPECT_EQ(q(mainPool, fmt::format("select string_agg(uid::text, ',' order by id) = "
                                    "(select string_agg(g::text, ',') from generate_series(1, 60) g) "
                                    "and bool_and(num = uid) from \"{}_message\"",
                                    carol)),
            "t");
  EXPECT_EQ(figures(carol, "Dest"), recount(carol, "Dest", 61));
}

TEST_F(CopyTest, AKeywordMadeByAnotherWriterMeanwhileIsOneFlagRow) {
  addFolder(alice, "Inbox");
  addMessage(alice, "Inbox", {.size = 10, .flags = {"$Fresh"}});
  addFolder(carol, "Dest");
  addFolder(carol, "Other");
  // Another writer creates the keyword and holds it uncommitted while the copy needs it.
  auto other = mainPool->Begin(ctx);
  ASSERT_TRUE(other) << other.error().Message();
  // Written in another letter case than the source's $Fresh, so a match that minded case would
  // create a second row.
  const Strings names = {"$FRESH"};
  auto made = flagIDs(ctx, *other, carol, names);
  ASSERT_TRUE(made) << made.error().Message();
  // Filled by the copying thread and read here after the join, so the two never access it at once.
  std::optional<Result<int>> copied;
  std::jthread copier([&] { copied.emplace(copy(alice, carol, "Inbox", "Dest")); });
  // Gives the copy time to reach the keyword while the other transaction is still open. If the
  // thread is slower than that, it finds the keyword committed and the expected result is the
  // same.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(other->Commit(ctx));
  copier.join();
  ASSERT_TRUE(*copied) << (*copied).error().Message();
  EXPECT_EQ(**copied, 0);
  // One name in the list means one row, and it has the spelling of the writer that committed
  // first.
  EXPECT_EQ(q(mainPool, fmt::format("select string_agg(name, ',') from \"{}_flag\" where lower(name) = '$fresh'",
                                    carol)),
            "$FRESH");
  // The copied message must point at that row, not at an id taken for a row that was never kept.
  EXPECT_EQ(q(mainPool, fmt::format("select f.name from \"{0}_message_flag\" mf join \"{0}_flag\" f "
                                    "on f.id = any(mf.flags)",
                                    carol)),
            "$FRESH");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
