// The file queue's operations: the shared queue table, then what only this queue has: spool files
// beside the rows, failures injected between the two, a writer killed mid-way, concurrent
// callers and rows naming files outside the spool folder.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/queue_util_test.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"
#include "internal/testsupport/childprogress/child_progress.hpp"
#include "internal/testsupport/queuetable/queuetable.hpp"
#include "internal/types/message.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {
namespace {

namespace fs = std::filesystem;
namespace sqlitedb = common::sqlitedb;
namespace queuetable = testsupport::queuetable;
using queuetable::AddText;
using queuetable::AllItems;
using testutil::Mode;
using testutil::Rows;
using testutil::Strings;
using testutil::Text;
using ::testing::HasSubstr;

// Tests compare stored copies with this byte for byte, so the CRLF line ends must come back
// unchanged.
constexpr std::string_view kMessage = "From: ann@example.org\r\nSubject: hi\r\n\r\nHello\r\n";

// A connection of the test's own to a queue database.
sqlitedb::Conn Open(const fs::path& queueDir) {
  // The path repeats the layout that the queue uses under its folder, so the two must change
  // together.
  auto conn = sqlitedb::Conn::OpenPath((queueDir / "meta" / "smtp_queue.sqlite3").string());
  // ASSERT_TRUE would need a void function, and this one returns the connection.
  EXPECT_TRUE(conn) << conn.error().Message();
  return std::move(*conn);
}

using FileQueueTest = testutil::QueueDirTest;

// Each call uses a connection of its own, so the change reaches the database beside the queue's
// connection, as a foreign process would make it. A failed ASSERT here leaves only this helper;
// the calling test runs on.
void Exec(const fs::path& queueDir, std::string_view sql, const sqlitedb::Args& args = {}) {
  auto conn = Open(queueDir);
  auto st = conn.Exec(Context::Background(), sql, args);
  ASSERT_TRUE(st) << sql << ": " << st.error().Message();
}

TEST_F(FileQueueTest, SharedQueueTable) {
  int n = 0;
  std::vector<std::shared_ptr<sqlitefilesQ>> queues;
  // Each call makes a separate folder ("case1", "case2" and so on), so no case of the shared table
  // sees rows left by an earlier one.
  const queuetable::Factory make = [&] {
    const fs::path queueDir = dir / fmt::format("case{}", ++n);
    queuetable::Subject s;
    // The setting must be stored before Open, which finds the queue folder through it. On failure
    // the subject goes back without a queue.
    if (!store->SetString(ctx, testutil::kKey, queueDir.string())) return s;
    auto fresh = std::make_shared<sqlitefilesQ>();
    fresh->Init(ctx);
    auto st = fresh->Open(ctx);
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      return s;
    }
    // This second owner keeps the queue alive after the shared table drops its subject, so that it
    // can be closed below.
    queues.push_back(fresh);
    s.queue = fresh;
    // queueDir is captured by value because the hook outlives this call of the factory.
    s.backdateSeen = [queueDir](std::string_view mid, std::string_view rcpt, int64_t seconds) {
      // Subtracting from the stored time ages the entry without waiting: with 60 seconds, a time
      // of 1000 becomes 940.
      Exec(queueDir, "update id_rcpt_map set time = time - ? where id = ? and rcpt = ?", {seconds, mid, rcpt});
    };
    s.setRecvTime = [queueDir](std::string_view id, int64_t t) {
      Exec(queueDir, "update queue set recv_time = ? where id = ?", {t, id});
    };
    return s;
  };
  queuetable::RunAll(ctx, make,
                     {.listsAll = true, .missingItemIsError = true, .nullMetaIsEmpty = true, .pageBelowOneIsError = false});
  // Closing comes before TearDown, which deletes the folder that holds these databases.
  for (auto& queue : queues) queue->Close(ctx);
}

// A queue opened in dir/"queue", with looks at its rows and spool files.
class QueueOpsTest : public testutil::QueueDirTest {
protected:
  // The base must run first: it creates dir, from which queueDir is built, and initialises q. If
  // the ASSERT fails, GoogleTest skips the test body, so tests may rely on an open queue.
  void SetUp() override {
    QueueDirTest::SetUp();
    queueDir = dir / "queue";
    ASSERT_TRUE(OpenIn(queueDir));
  }

  Strings Query(std::string_view sql) {
    // A fresh connection sees only what the queue has committed, not a transaction still in
    // progress.
    auto conn = Open(queueDir);
    return Rows(conn, sql);
  }
  // The spool file names the rows name, and the names in the folder "spool".
  std::set<std::string> RowFiles() {
    auto rows = Query("select file_name from queue");
    return {rows.begin(), rows.end()};
  }
  std::set<std::string> SpoolFiles() {
    std::set<std::string> out;
    // A directory_iterator on a missing folder would throw, so a missing folder counts as having
    // no files.
    if (!fs::is_directory(queueDir / "spool")) return out;
    for (const auto& e : fs::directory_iterator(queueDir / "spool")) out.insert(e.path().filename().string());
    return out;
  }
  // Rows and spool files name each other one to one, and the database is sound.
  void ExpectConsistent() {
    EXPECT_EQ(RowFiles(), SpoolFiles());
    EXPECT_EQ(Query("PRAGMA integrity_check"), Strings{"ok"});
  }
  // The id and spool file of the item queued for `rcpt`.
  std::pair<std::string, fs::path> Item(std::string_view rcpt) {
    // The address is pasted into the SQL text, so callers must pass one without quotes. It must
    // also belong to exactly one row.
    auto rows = Query(fmt::format("select id, file_name from queue where rcpt_email = '{}'", rcpt));
    EXPECT_EQ(rows.size(), 1u) << rcpt;
    // EXPECT_EQ does not stop the function, so this return keeps rows[0] from being read when
    // there is no row.
    if (rows.size() != 1) return {};
    // Rows joins the columns with "/", so the first slash ends the id: "ab12/cd34" gives the id
    // "ab12" and the file "cd34" in the spool folder.
    const auto slash = rows[0].find('/');
    return {rows[0].substr(0, slash), queueDir / "spool" / rows[0].substr(slash + 1)};
  }

  fs::path queueDir;
};

// This uses the plain fixture because QueueOpsTest would already have opened the queue in SetUp.
TEST_F(FileQueueTest, OperationsNeedAnOpenQueue) {
  auto check = [&](std::string_view when) {
    // The operations return different result types; reducing each to its Error lets them share one
    // table.
    const std::vector<std::pair<std::string, std::function<Error()>>> ops = {
        {"AddMessage", [&] { return AddText(ctx, q, "r@x", "<m@x>", kMessage).error(); }},
        {"GetQueueItems", [&] { return q.GetQueueItems(ctx).error(); }},
        {"GetQueueItemReaderWriter", [&] { return q.GetQueueItemReaderWriter(ctx, std::string(32, 'a')).error(); }},
        {"UpdateQueueRetry", [&] { return q.UpdateQueueRetry(ctx, "id", 1, 2).error(); }},
        {"DeleteQueueItem", [&] { return q.DeleteQueueItem(ctx, "id").error(); }},
        {"ClearMessage", [&] { return q.ClearMessage(ctx, "id").error(); }},
        {"IsSeen", [&] { return q.IsSeen(ctx, "m", "r").error(); }},
        {"MarkAsSeen", [&] { return q.MarkAsSeen(ctx, "m", "r").error(); }},
        {"AddModeratedMsgSender", [&] { return q.AddModeratedMsgSender(ctx, "s").error(); }},
        {"GetModeratedMsg", [&] { return q.GetModeratedMsg(ctx, 1).error(); }},
        {"DeleteModeratedMsg", [&] { return q.DeleteModeratedMsg(ctx, 1).error(); }},
    };
    for (const auto& [name, call] : ops) {
      EXPECT_EQ(Text(call()), "the smtp queue was not opened") << name << " " << when;
    }
  };
  // With the folder setting in place, the refusals can only come from the queue not being open,
  // not from a missing setting.
  ASSERT_TRUE(store->SetString(ctx, testutil::kKey, (dir / "queue").string()));
  check("before Open");
  EXPECT_FALSE(fs::exists(dir / "queue" / "spool")) << "no spool file was made";
  ASSERT_TRUE(q.Open(ctx));
  // A closed queue must refuse with the same message as one never opened, so the table runs a
  // second time.
  ASSERT_TRUE(q.Close(ctx));
  check("after Close");
}

TEST_F(QueueOpsTest, AnItemIsARowAndASyncedSpoolFile) {
  types::QueueMessage m;
  m.Payload = std::make_shared<types::Payload>();
  ASSERT_TRUE(m.Payload->WriteAll(kMessage));
  m.ID = "<m@x>";
  ASSERT_TRUE(q.AddMessage(ctx, "a@example.net", "", m));
  // The first message went out with Meta unset, the second carries a filled one, so the two rows
  // show both stored forms.
  m.Meta = types::MessageMeta{};
  m.Meta->SmartHost = "relay.example";
  ASSERT_TRUE(q.AddMessage(ctx, "b@example.net", "", m));

  // The first row shows that an unset Meta is stored as a blob holding the JSON text null; an SQL
  // NULL would read "NULL" here. The 1 in the second column is the result of the comparison: the
  // spool file does not bear the item's id as its name.
  EXPECT_EQ(Query("select rcpt_email, id <> file_name, typeof(meta), cast(meta as text) from queue order by rcpt_email"),
            (Strings{"a@example.net/1/blob/null",
                     "b@example.net/1/blob/{\"SmartHost\":\"relay.example\",\"ModeratedMsgSender\":\"\","
                     "\"IsCalendarSender\":false}"}));
  ExpectConsistent();
  // Queued mail is private: only the owner may enter the folder or read a file in it.
  EXPECT_EQ(Mode(queueDir / "spool"), 0700u);
  const auto [id, file] = Item("a@example.net");
  EXPECT_EQ(Mode(file), 0600u);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kMessage);

  // This creates a spool file that no row names, so it has to be destroyed before ExpectConsistent
  // compares the two sides.
  auto fresh = q.GetNewMsgReaderWriter(ctx);
  ASSERT_TRUE(fresh) << Text(fresh.error());
  EXPECT_EQ((*fresh)->Name(), (queueDir / "spool" / (*fresh)->FileName()).string()) << "a spool file, not memory";
  EXPECT_TRUE((*fresh)->Destroy());
  auto temp = q.GetTempReaderWriter(ctx);
  ASSERT_TRUE(temp);
  // The buffer is still alive during the consistency check below, which holds only because it puts
  // nothing into the spool folder.
  EXPECT_EQ((*temp)->Name(), "") << "an in-memory buffer";
  ExpectConsistent();
}

TEST_F(QueueOpsTest, OperationsOnTheHeldDatabaseVacuumFirst) {
  // The stored time is set 13 hours back, old enough for the next listing to vacuum and to write a
  // newer time.
  const int64_t old = common::timeutil::Time::Now().Unix() - 13 * 3600;
  Exec(queueDir, "update system set vacuum_time = ?", {old});
  ASSERT_TRUE(q.QueueStatus(ctx));
  // QueueStatus must leave the old value alone; otherwise the check after GetQueueItems would
  // prove nothing.
  EXPECT_EQ(Query("select vacuum_time from system"), Strings{std::to_string(old)}) << "administration does not";
  ASSERT_TRUE(q.GetQueueItems(ctx));
  EXPECT_GT(std::stoll(Query("select vacuum_time from system").at(0)), old);
}

TEST_F(QueueOpsTest, FailedInsertLeavesNeitherRowNorFile) {
  ASSERT_TRUE(AddText(ctx, q, "kept@example.net", "<m@x>", kMessage));
  // The trigger makes SQLite reject the insert. By then the message has been written to its spool
  // file, so the queue has to take that file away again.
  Exec(queueDir, "create trigger refuse before insert on queue begin select raise(abort, 'refused'); end");
  auto st = AddText(ctx, q, "new@example.net", "<m@x>", kMessage);
  ASSERT_FALSE(st);
  // The caller gets this short text alone: neither the trigger's "refused" nor trace lines come
  // through.
  EXPECT_EQ(st.error().Message(), "add failed");
  EXPECT_FALSE(common::trace::IsTracedError(st.error()));
  EXPECT_EQ(Query("select rcpt_email from queue"), Strings{"kept@example.net"});
  EXPECT_EQ(SpoolFiles().size(), 1u) << "the new spool file went with the failed insert";
  ExpectConsistent();

  // With the trigger gone the same call succeeds, so the failure left no open transaction or lock
  // behind in the queue.
  Exec(queueDir, "drop trigger refuse");
  ASSERT_TRUE(AddText(ctx, q, "new@example.net", "<m@x>", kMessage));
  ExpectConsistent();
}

TEST_F(QueueOpsTest, FailedDeletesKeepRowsAndFiles) {
  ASSERT_TRUE(AddText(ctx, q, "a@example.net", "<m@x>", kMessage));
  ASSERT_TRUE(AddText(ctx, q, "b@example.net", "<m@x>", kMessage));
  const auto [idA, fileA] = Item("a@example.net");
  // ClearAll(false) takes only items that have been tried. Without this retry it would find
  // nothing to delete, the trigger would not fire and the call would succeed.
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, idA, 1, 0));
  // The rows now refuse deletion while the files could still be removed. A queue that removed
  // files first would lose messages whose rows remain.
  Exec(queueDir, "create trigger refuse before delete on queue begin select raise(abort, 'refused'); end");

  const std::vector<std::pair<std::string, std::function<Status()>>> ops = {
      {"DeleteQueueItem", [&] { return q.DeleteQueueItem(ctx, idA); }},
      {"ClearMessage", [&] { return q.ClearMessage(ctx, idA); }},
      {"ClearAll(true)", [&] { return q.ClearAll(ctx, true); }},
      {"ClearAll(false)", [&] { return q.ClearAll(ctx, false); }},
  };
  for (const auto& [name, op] : ops) {
    auto st = op();
    ASSERT_FALSE(st) << name;
    EXPECT_THAT(Text(st.error()), HasSubstr("refused")) << name;
    EXPECT_EQ(RowFiles().size(), 2u) << name;
    // This runs after each operation, so a file lost by one of them is reported under that
    // operation and not at the end.
    ExpectConsistent();
  }
  EXPECT_EQ(queuetable::ReadItem(ctx, q, idA), kMessage);
}

TEST_F(QueueOpsTest, SpoolFolderReplacedByAFile) {
  ASSERT_TRUE(AddText(ctx, q, "a@example.net", "<m@x>", kMessage));
  const auto [idA, fileA] = Item("a@example.net");
  // Putting a plain file in the folder's place makes any path below it fail with "Not a
  // directory". Unlike removed permissions, this also stops a test run as root.
  fs::rename(queueDir / "spool", queueDir / "away");
  std::ofstream(queueDir / "spool") << "not a folder";

  auto st = AddText(ctx, q, "b@example.net", "<m@x>", kMessage);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "add failed");
  EXPECT_FALSE(q.GetNewMsgReaderWriter(ctx));
  auto rw = q.GetQueueItemReaderWriter(ctx, idA);
  ASSERT_FALSE(rw);
  EXPECT_THAT(Text(rw.error()), HasSubstr("Not a directory"));
  EXPECT_EQ(Query("select rcpt_email from queue"), Strings{"a@example.net"});
  // The queue must not clear the obstacle away by itself to make room for its folder.
  EXPECT_TRUE(fs::is_regular_file(queueDir / "spool"));

  // The plain file has to go first, since a folder cannot be renamed onto a file.
  fs::remove(queueDir / "spool");
  fs::rename(queueDir / "away", queueDir / "spool");
  // The failed calls changed neither the row nor the moved file, so the two match again once the
  // folder is back.
  ExpectConsistent();
  EXPECT_EQ(queuetable::ReadItem(ctx, q, idA), kMessage);
}

TEST_F(QueueOpsTest, SpoolFileReplacedByAFolder) {
  ASSERT_TRUE(AddText(ctx, q, "a@example.net", "<m@x>", kMessage));
  ASSERT_TRUE(AddText(ctx, q, "b@example.net", "<m@x>", kMessage));
  const auto [idA, fileA] = Item("a@example.net");
  const auto [idB, fileB] = Item("b@example.net");
  for (const auto& file : {fileA, fileB}) {
    fs::remove(file);
    fs::create_directories(file);
    // An inner file keeps the folder from being empty, so even a remove call that accepts empty
    // folders could not delete it.
    std::ofstream(file / "inner") << "x";
  }

  auto rw = q.GetQueueItemReaderWriter(ctx, idA);
  ASSERT_FALSE(rw);
  EXPECT_THAT(Text(rw.error()), HasSubstr("Is a directory"));

  // The row goes; the folder in the file's place cannot, and that is reported.
  auto st = q.DeleteQueueItem(ctx, idA);
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), fmt::format("remove {}: Is a directory", fileA.string()));
  EXPECT_EQ(Query("select rcpt_email from queue"), Strings{"b@example.net"});
  EXPECT_TRUE(fs::exists(fileA / "inner"));

  // Item b was never tried, so only the form that clears everything reaches it. As with the single
  // delete, its row goes although the file step fails.
  st = q.ClearAll(ctx, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), fmt::format("remove {}: Is a directory", fileB.string()));
  EXPECT_EQ(Query("select count(*) from queue"), Strings{"0"});
  EXPECT_TRUE(fs::exists(fileB / "inner"));
  // ExpectConsistent would fail here, because the two folders stay in the spool without rows; only
  // the database itself is checked.
  EXPECT_EQ(Query("PRAGMA integrity_check"), Strings{"ok"});
}

TEST_F(QueueOpsTest, SpoolFileDeletedByHand) {
  for (const auto* rcpt : {"a@example.net", "b@example.net", "c@example.net"}) {
    ASSERT_TRUE(AddText(ctx, q, rcpt, "<m@x>", kMessage));
  }
  const auto [idA, fileA] = Item("a@example.net");
  const auto [idC, fileC] = Item("c@example.net");
  // Marking c as tried, and leaving b untried, lets the ClearAll(false) below take c alone.
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, idC, 1, 0));
  fs::remove(fileA);

  auto rw = q.GetQueueItemReaderWriter(ctx, idA);
  ASSERT_FALSE(rw);
  EXPECT_EQ(Text(rw.error()), fmt::format("open {}: No such file or directory", fileA.string()));
  // Opening for reading must not create the file, or a lost message would later be delivered as an
  // empty one.
  EXPECT_FALSE(fs::exists(fileA)) << "reading creates no empty message";

  auto st = q.DeleteQueueItem(ctx, idA);
  ASSERT_FALSE(st);
  // A single delete reports the missing file, yet the row is gone afterwards, so the item does not
  // stay stuck in the queue.
  EXPECT_EQ(Text(st.error()), fmt::format("remove {}: No such file or directory", fileA.string()));
  EXPECT_EQ(Query("select rcpt_email from queue order by rcpt_email"), (Strings{"b@example.net", "c@example.net"}));
  ExpectConsistent();

  fs::remove(fileC);
  // Clearing differs from the single delete: a missing file is no error here, so one lost file
  // cannot make the clearing fail.
  ASSERT_TRUE(q.ClearAll(ctx, false)) << "a file already gone is skipped";
  EXPECT_EQ(Query("select rcpt_email from queue"), Strings{"b@example.net"});
  ExpectConsistent();
}

TEST_F(QueueOpsTest, RowsNamingOtherFilesAreRefused) {
  ASSERT_TRUE(AddText(ctx, q, "a@example.net", "<m@x>", kMessage));
  // This file lies next to the spool folder, where "../x" leads from inside it. Reading or
  // deleting by that name would hit it.
  std::ofstream(queueDir / "x") << "keep";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // The names are a step to the parent, an absolute path (which replaces the spool folder when the
  // paths are joined), an empty name, 32 digits in upper case and a name of only 16 digits.
  const std::vector<std::string> names = {"../x", (queueDir / "x").string(), "", upper, "0123456789abcdef"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The position in the list becomes the last digit, so the ids run from 31 f's and a 0 to 31
    // f's and a 4. An eleventh name would make the id too long.
    const std::string id = std::string(31, 'f') + std::to_string(&name - names.data());
    // The retry count of 1 makes the row a tried item, so that ClearAll(false) reaches it too.
    Exec(queueDir,
         "insert into queue(id, retry_count, message_id, helo, ip, tls, sender_email, rcpt_email, file_name) "
         "values(?, 1, 'm', 'h', 'i', 0, 's', 'r', ?)",
         {id, name});
    const std::string want = fmt::format("invalid spool file name \"{}\"", name);
    auto rw = q.GetQueueItemReaderWriter(ctx, id);
    ASSERT_FALSE(rw);
    EXPECT_EQ(Text(rw.error()), want);
    EXPECT_EQ(Text(q.DeleteQueueItem(ctx, id).error()), want);
    EXPECT_EQ(Text(q.ClearMessage(ctx, id).error()), want);
    // This call covers the good item as well. The count below stays at 2, so one refused name must
    // stop the clearing before any row is deleted.
    EXPECT_EQ(Text(q.ClearAll(ctx, true).error()), want);
    EXPECT_EQ(Text(q.ClearAll(ctx, false).error()), want);
    EXPECT_EQ(Query("select count(*) from queue"), Strings{"2"}) << "nothing was deleted";
    // The queue refuses to delete this row, so the test does it directly; otherwise the next round
    // would count three.
    Exec(queueDir, "delete from queue where id = ?", {id});
  }
  std::ifstream in(queueDir / "x");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_TRUE(fs::exists(queueDir / "x"));
  ExpectConsistent();
}

TEST_F(QueueOpsTest, AnUnreadableMetaFailsTheListingAndNamesTheItem) {
  ASSERT_TRUE(AddText(ctx, q, "a@example.net", "<m@x>", kMessage));
  ASSERT_TRUE(AddText(ctx, q, "b@example.net", "<m@x>", kMessage));
  const auto [idB, fileB] = Item("b@example.net");
  // The first value is not JSON at all; the second parses as JSON and still must be refused.
  for (const auto* meta : {"{not json", "{\"is_reply\": \"yes\"}"}) {
    Exec(queueDir, "update queue set meta = ? where id = ?", {meta, idB});
    auto items = q.GetQueueItems(ctx);
    // One bad row fails the whole listing instead of being left out, and the id in the message
    // tells which item to repair.
    ASSERT_FALSE(items) << meta;
    EXPECT_THAT(Text(items.error()), HasSubstr(fmt::format("meta of queue item \"{}\": ", idB))) << meta;
  }
  // An empty object is valid meta, so repairing the one row brings both items back into the
  // listing.
  Exec(queueDir, "update queue set meta = '{}' where id = ?", {idB});
  auto items = q.GetQueueItems(ctx);
  ASSERT_TRUE(items) << Text(items.error());
  EXPECT_EQ(items->size(), 2u);
}

// A message that carries its own length and digest, so that a truncated or altered copy shows.
std::string SelfChecking(std::mt19937& rng) {
  std::string body;
  const size_t lines = std::uniform_int_distribution<size_t>(1, 300)(rng);
  for (size_t i = 0; i < lines; ++i) {
    body += fmt::format("line {} {}\r\n", i, std::string(rng() % 70, static_cast<char>('a' + rng() % 26)));
  }
  // std::hash promises equal results only within one run of a program. That is enough here,
  // because the writer is a fork of the process that checks the digest.
  return fmt::format("Subject: check\r\nX-Len: {}\r\nX-Sum: {:016x}\r\n\r\n{}", body.size(), std::hash<std::string>{}(body),
                     body);
}

// Empty when `bytes` is a complete SelfChecking message, else what is wrong.
std::string CheckSelf(std::string_view bytes) {
  // The header contains no empty line, so the first one ends it, and the body starts four bytes
  // later.
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return "no header end";
  const std::string header(bytes.substr(0, end));
  const std::string body(bytes.substr(end + 4));
  size_t len = 0;
  unsigned long long sum = 0;
  // Both numbers must be read; a header cut off within the X-Len line gives fewer than 2.
  if (std::sscanf(header.c_str(), "Subject: check\r\nX-Len: %zu\r\nX-Sum: %llx", &len, &sum) != 2) return "bad header";
  // The length is compared first, so a truncated body is reported as such, for example "512 bytes
  // of 900", and not just as a wrong digest.
  if (body.size() != len) return fmt::format("{} bytes of {}", body.size(), len);
  if (std::hash<std::string>{}(body) != sum) return "digest differs";
  return "";
}

TEST_F(QueueOpsTest, AWriterKilledAnywhereLeavesEveryRowWithItsWholeMessage) {
  std::mt19937 rng(std::random_device{}());
  // An SQLite connection must not be carried across fork, so the parent's queue stays closed until
  // the last child is dead.
  ASSERT_TRUE(q.Close(ctx));
  for (int round = 0; round < 6; ++round) {
    // The seed is drawn in the parent, whose generator moves on each round. Drawn in the child, it
    // would advance only the child's copy.
    const unsigned seed = rng();
    testsupport::childprogress::ChildProgress progress;
    ASSERT_TRUE(progress.Ok());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child queues messages until it is killed, reporting each; it never returns into the
      // test.
      progress.InChild();
      sqlitefilesQ child;
      child.Init(ctx);
      // _exit ends the child without running the test framework's exit handlers or destructors
      // copied from the parent. The differing codes show up in the parent's message and tell which
      // step failed.
      if (!child.Open(ctx)) _exit(2);
      std::mt19937 childRng(seed);
      for (int i = 0; i < 2000; ++i) {
        types::QueueMessage m;
        m.Payload = std::make_shared<types::Payload>();
        if (!m.Payload->WriteAll(SelfChecking(childRng))) _exit(3);
        m.ID = fmt::format("<{}.{}@x>", seed, i);
        if (!child.AddMessage(ctx, "r@example.net", "", m)) _exit(4);
        // A step is reported only after AddMessage has returned, so the parent counts messages
        // that are completely queued.
        progress.Step();
      }
      _exit(0);
    }
    // The kill falls at a random point of the messages after the second, on any machine.
    progress.InParent();
    // The result is kept and asserted only after the child has been killed and reaped; an ASSERT
    // here would leave the child running.
    const bool progressed = progress.WaitForRandomPointOfWork(rng);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Death by signal proves that the kill met a working writer. A child that failed or finished
    // its 2000 messages would have exited with a code instead.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
    ASSERT_TRUE(progressed) << "the child queued no two messages";
  }

  // Later children opened the database in the state their predecessor was killed in, so recovery
  // has been exercised between the rounds as well as here.
  ASSERT_TRUE(q.Open(ctx));
  EXPECT_EQ(Query("PRAGMA integrity_check"), Strings{"ok"});
  const auto items = AllItems(ctx, q);
  // Without any item the loop below would check nothing and still pass.
  EXPECT_GT(items.size(), 0u);
  for (const auto& item : items) {
    EXPECT_EQ(CheckSelf(queuetable::ReadItem(ctx, q, item.QId)), "") << item.MessageId;
  }
  // A kill between writing a file and inserting its row may leave that file without a row;
  // never a row without its file.
  const auto rows = RowFiles(), files = SpoolFiles();
  // std::includes needs sorted ranges, which std::set provides. It passes when each file named by
  // a row is present, with extra files allowed.
  EXPECT_TRUE(std::includes(files.begin(), files.end(), rows.begin(), rows.end()));
  // The bound equals the number of rounds, since a child has at most one message in progress when
  // it is killed. It must change with the loop above.
  EXPECT_LE(files.size() - rows.size(), 6u) << "at most one unfinished file per kill";
}

TEST_F(QueueOpsTest, ConcurrentCallersNeverMeetABusyDatabase) {
  constexpr int kAdders = 8, kEach = 25;
  std::mutex mu;
  Strings errors;
  // The threads collect their errors under the lock, and the main thread compares the list once
  // after they have ended.
  auto record = [&](std::string_view op, const Error& err) {
    std::lock_guard lock(mu);
    errors.push_back(fmt::format("{}: {}", op, err.Message()));
  };
  // The count starts full before any thread runs, so the two background loops cannot stop early.
  // Adders lower it even after errors, so the loops do end.
  std::atomic<int> adding{kAdders};
  {
    // The inner block joins the threads: std::jthread waits in its destructor, so nothing writes
    // to errors any more when it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kAdders; ++t) {
      // t is copied because the loop changes it while the threads run; the other captures outlive
      // the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (auto st = AddText(ctx, q, fmt::format("t{}.{}@example.net", t, i), "<c@x>", kMessage); !st) {
            record("AddMessage", st.error());
          }
        }
        --adding;
      });
    }
    // The sending side marks items as tried, so that ClearAll(false) has work.
    threads.emplace_back([&] {
      while (adding > 0) {
        auto items = q.GetQueueItems(ctx);
        if (!items) {
          record("GetQueueItems", items.error());
          continue;
        }
        // Every third item is marked, for ten items those at 0, 3, 6 and 9, so that some remain
        // untried and survive the clearing.
        for (size_t i = 0; i < items->size(); i += 3) {
          if (auto st = q.UpdateQueueRetry(ctx, (*items)[i].QId, 2, 0); !st) record("UpdateQueueRetry", st.error());
        }
      }
    });
    threads.emplace_back([&] {
      while (adding > 0) {
        if (auto r = q.PeekQueueItems(ctx, {"example", 1, 10}); !r) record("PeekQueueItems", r.error());
        if (auto r = q.QueueStatus(ctx); !r) record("QueueStatus", r.error());
        if (auto r = q.RetryAll(ctx); !r) record("RetryAll", r.error());
        if (auto r = q.ClearAll(ctx, false); !r) record("ClearAll", r.error());
      }
    });
  }
  EXPECT_EQ(errors, Strings{});
  ExpectConsistent();
  auto status = q.QueueStatus(ctx);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->All, static_cast<int64_t>(RowFiles().size()));
  // The adders queue at most 8 * 25 = 200 items. How many ClearAll(false) removed depends on
  // timing, so only the upper bound is certain.
  EXPECT_LE(status->All, kAdders * kEach);
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue::sqlitefiles
