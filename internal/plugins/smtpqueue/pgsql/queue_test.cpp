// The queue operations on a real database: stored bytes, the retry schedule of claims, claims
// and their release, deletion and the duplicate-delivery map. Times are moved by SQL.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/pgsql/queue_fixture_test.hpp"

namespace vesk::plugins::smtpqueue::pgsql::fixture {
namespace {

namespace pgdb = common::pgdb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr std::string_view kText = "Subject: Hello\r\nFrom: <sender@example.org>\r\n\r\nBody\r\n";

class PgsqlQueueTest : public QueueTest {};

// Checks the stored form of an item: the order of header, listing line and message, the meta
// column, and bytes that are not valid UTF-8.
TEST_F(PgsqlQueueTest, StoredBytesAndItemFields) {
  auto listed = Message(kText);
  listed.ListedAt = {"zen.example", "bl.example", "dnsbl.example"};
  listed.Meta = types::MessageMeta{.IsReply = true, .SmartHost = "relay.example:25", .ModeratedMsgSender = "", .IsCalendarSender = false};
  ASSERT_TRUE(q.AddMessage(ctx, "rcpt@example.com", "Received: by us\r\n", listed));
  const std::string listedBytes =
      "Received: by us\r\nX-Blacklisted-At: zen.example, bl.example, dnsbl.example\r\n" +
      std::string(kText);
  // The escape form leaves printable ASCII, CR and LF as they are, so this text can be compared
  // directly.
  EXPECT_EQ(Sql("select encode(data, 'escape') from message_payload"), Strings{listedBytes});
  // jsonb keeps its keys sorted by length and then by bytes, not in the order written, hence
  // is_reply (8 letters) before SmartHost (9).
  EXPECT_EQ(Sql("select rcpt_email, meta::text from smtp_queue"),
            Strings{"rcpt@example.com/{\"is_reply\": true, \"SmartHost\": \"relay.example:25\", "
                    "\"IsCalendarSender\": false, \"ModeratedMsgSender\": \"\"}"});
  Exec("delete from smtp_queue");

  // Two recipients: two items with ids of their own, each with its own copy of the bytes, which
  // carry no X-Blacklisted-At line; without meta the column holds the JSON null.
  auto plain = Message("Subject: 8bit\r\n\r\n\xff\xfe caf\xc3\xa9\r\n");
  const Strings ids = Add(plain, {"a@example.com", "b@example.com"});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  for (const auto& id : ids) EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // The comparison is made in the database on the raw bytes, because the message holds bytes that
  // can't be returned as UTF-8 text.
  EXPECT_EQ(Sql("select count(*), count(distinct smtp_queue_id), "
                "bool_and(data = '\\x5375626a6563743a20386269740d0a0d0afffe20636166c3a90d0a') "
                "from message_payload"),
            Strings{"2/2/t"});
  // Rows prints an SQL NULL as "NULL", so the lower-case "null" here shows a JSON null in the
  // column.
  EXPECT_EQ(Sql("select distinct meta::text, jsonb_typeof(meta) from smtp_queue"),
            Strings{"null/null"});

  // The reader holds its own copy of the bytes.
  auto rw = q.GetQueueItemReaderWriter(ctx, ids[0]);
  ASSERT_TRUE(rw) << rw.error().Message();
  ASSERT_NE(*rw, nullptr);
  // The row is deleted before the reader is used, so the read below can't be going back to the
  // database.
  Exec("delete from smtp_queue");
  EXPECT_EQ((*rw)->ReadAll(), "Subject: 8bit\r\n\r\n\xff\xfe caf\xc3\xa9\r\n");
  auto none = q.GetQueueItemReaderWriter(ctx, ids[0]);
  ASSERT_TRUE(none) << none.error().Message();
  // The call succeeds and the pointer is null: this is how a missing payload is told from a failed
  // query.
  EXPECT_EQ(*none, nullptr);
}

TEST_F(PgsqlQueueTest, ClaimHandsOutFieldsAndMeta) {
  auto withMeta = Message(kText, "with-meta@example.com");
  withMeta.Meta = types::MessageMeta{.IsReply = false, .SmartHost = "", .ModeratedMsgSender = "mod@example.org", .IsCalendarSender = true};
  Add(withMeta, {"x@example.com"});
  // Makes the first message ten seconds older. Both could otherwise be received in the same
  // second, and their order in the claim would be open.
  Exec("update smtp_queue set recv_time = recv_time - 10");
  Add(Message(kText, "no-meta@example.com"), {"y@example.com"});

  auto items = q.GetQueueItems(ctx);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 2u);
  const auto& first = (*items)[0];
  EXPECT_EQ(first.MessageId, "with-meta@example.com");
  EXPECT_EQ(first.RcptEmail, "x@example.com");
  EXPECT_EQ(first.SenderEmail, "sender@example.org");
  EXPECT_EQ(first.Helo, "client.example.org");
  EXPECT_EQ(first.Ip, "192.0.2.7");
  EXPECT_TRUE(first.Tls);
  EXPECT_EQ(first.RetryCount, 0);
  // Receipt and last try start out equal and only the receipt was moved back by 10, so this also
  // shows that the two fields are not swapped.
  EXPECT_EQ(first.LastTryTimestamp, first.RecvTimestamp + 10);
  EXPECT_EQ(first.Meta, (types::MessageMeta{.IsReply = false,
                                            .SmartHost = "",
                                            .ModeratedMsgSender = "mod@example.org",
                                            .IsCalendarSender = true}));
  EXPECT_EQ((*items)[1].MessageId, "no-meta@example.com");
  // The JSON null stored for a message without meta comes back as no meta, not as a meta with
  // default values.
  EXPECT_EQ((*items)[1].Meta, std::nullopt);
  EXPECT_EQ(Sql("select count(*) from in_progress"), Strings{"2"});
  EXPECT_THAT(Claim(), IsEmpty()) << "claimed items stay out of later claims";
}

TEST_F(PgsqlQueueTest, FailuresLeaveNothingBehind) {
  // A payload that cannot be stored takes its item with it.
  Exec("create function refuse() returns trigger language plpgsql as $$ begin "
       "raise exception 'refused'; end $$");
  Exec("create trigger refuse_payload before insert on message_payload for each row "
       "execute function refuse()");
  auto added = q.AddMessage(ctx, "r@example.com", "", Message(kText));
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().Message(), ::testing::HasSubstr("refused"));
  EXPECT_EQ(Sql("select count(*) from smtp_queue"), Strings{"0"});
  Exec("drop trigger refuse_payload on message_payload");

  // Meta that is no object fails the claim, naming the item, and claims nothing.
  Plant(2);
  // The second item gets a JSON string as its meta. The first item is sound and is read before it,
  // so the empty in_progress below shows that the claim fails as a whole.
  Exec("update smtp_queue set meta = '\"text\"' where recv_time = 1000002");
  auto claimed = q.GetQueueItems(ctx);
  ASSERT_FALSE(claimed);
  EXPECT_THAT(claimed.error().Message(),
              ::testing::HasSubstr("queue item " + Sql("select md5('2')")[0] + ": meta"));
  EXPECT_EQ(Sql("select count(*) from in_progress"), Strings{"0"});
}

// Takes one item through the schedule {0, 60, 300}, moving its last try by SQL instead of waiting.
TEST_F(PgsqlQueueTest, RetryScheduleDecidesWhenAnItemIsDue) {
  config::Cfg.NodeID = "00112233445566778899aabbccddeeff";
  // Initialised again so that the queue takes up the node id just set; SetUp had already run Init
  // with the earlier one.
  q.Init(ctx);
  const std::string id = Add(Message(kText), {"r@example.com"}).at(0);
  EXPECT_THAT(Claim(), ElementsAre(id)) << "a new item is due at once";

  struct Step {
    int64_t count;
    int notDueAgo, dueAgo;  // seconds since the last try: not yet due, due
  };
  // The database's clock moves on between statements: "not yet due" keeps a margin.
  for (const auto& s : {Step{1, 50, 60}, Step{2, 290, 300}}) {
    // With count 1 the delay is 60: a last try 50 seconds ago is not due and has 10 seconds to
    // spare for a slow run, one 60 seconds ago is due. Count 2 does the same around 300. The claim
    // at the end of the first round is released by UpdateQueueRetry in the second.
    SCOPED_TRACE(s.count);
    ASSERT_TRUE(q.UpdateQueueRetry(ctx, id, s.count, 1));
    EXPECT_EQ(Sql("select nodeid, retry_count, last_try_time from smtp_queue"),
              Strings{fmt::format("00112233445566778899aabbccddeeff/{}/1", s.count)});
    EXPECT_EQ(Sql("select count(*) from in_progress"), Strings{"0"}) << "the claim is released";
    Exec(fmt::format("update smtp_queue set last_try_time = extract(epoch from now())::integer - {}",
                     s.notDueAgo));
    EXPECT_THAT(Claim(), IsEmpty());
    Exec(fmt::format("update smtp_queue set last_try_time = extract(epoch from now())::integer - {}",
                     s.dueAgo));
    EXPECT_THAT(Claim(), ElementsAre(id));
  }
  // Past the schedule: never handed out again, but kept.
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, id, 3, 0));
  EXPECT_THAT(Claim(), IsEmpty());
  EXPECT_EQ(Sql("select retry_count from smtp_queue"), Strings{"3"});

  // A missing item changes nothing and succeeds.
  EXPECT_TRUE(q.UpdateQueueRetry(ctx, "ffffffffffffffffffffffffffffffff", 1, 1));
}

TEST_F(PgsqlQueueTest, ScheduleAndClaimSizeSettings) {
  Plant(30);
  // Turns the last five items, 26 to 30, into tried ones and leaves 25 untried.
  Exec("update smtp_queue set retry_count = 1, last_try_time = 0 where recv_time > 1000025");

  struct Case {
    std::vector<int64_t> strategy;
    int64_t maxItems;
    size_t want;
  };
  // The cases build on each other, as claims are not released in between: the first takes 20 of
  // the 25 untried items, the second none, and the third finds the 5 left over plus the 5 tried
  // ones, which now have a delay of 60. Changing their order changes the expected sizes.
  const Case cases[] = {
      {{}, 20, 20},       // only items never tried: 25, in claims of at most 20
      {{}, 0, 0},         // a claim of size 0 hands out nothing
      {{60, 300}, 50, 10},  // the other 5 untried and the 5 tried ones (due since 1970)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxItems);
    ASSERT_TRUE(store->SetIntList(ctx, "SMTPRetryStrategy", c.strategy));
    ASSERT_TRUE(store->SetInt(ctx, sdbPluginRoot + "|MaxQueueItems", c.maxItems));
    EXPECT_EQ(Claim().size(), c.want);
  }
  ASSERT_TRUE(store->SetIntList(ctx, "SMTPRetryStrategy", std::vector<int64_t>{}));
  Exec("delete from in_progress");
  // The size is still 50 from the last case, so the schedule and not the limit holds the result at
  // 25.
  EXPECT_EQ(Claim().size(), 25u) << "an empty schedule hands out only untried items";

  // Oldest first.
  Exec("delete from in_progress");
  ASSERT_TRUE(store->SetInt(ctx, sdbPluginRoot + "|MaxQueueItems", 2));
  EXPECT_THAT(Claim(), ElementsAre(Sql("select md5('1')")[0], Sql("select md5('2')")[0]));

  // A negative size fails with the database's error and claims nothing.
  Exec("delete from in_progress");
  ASSERT_TRUE(store->SetInt(ctx, sdbPluginRoot + "|MaxQueueItems", -1));
  auto bad = q.GetQueueItems(ctx);
  ASSERT_FALSE(bad);
  // 2201W is PostgreSQL's code for an invalid row count in LIMIT; comparing the code avoids
  // depending on the wording of the message.
  EXPECT_EQ(pgdb::SQLState(bad.error()), "2201W");
  EXPECT_EQ(Sql("select count(*) from in_progress"), Strings{"0"});

  // A failed settings read ends the claim.
  store->SetFault([](std::string_view, std::string_view key) {
    return key == "SMTPRetryStrategy" ? NewError("store down") : Error();
  });
  auto failed = q.GetQueueItems(ctx);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::HasSubstr("store down"));
}

// Deletes one of two claimed items and checks all three tables, so that a deletion that goes too
// far is noticed as well as one that leaves something behind.
TEST_F(PgsqlQueueTest, DeleteRemovesItemBytesAndClaim) {
  const Strings ids = Add(Message(kText), {"a@example.com", "b@example.com"});
  ASSERT_EQ(Claim().size(), 2u);
  ASSERT_TRUE(q.DeleteQueueItem(ctx, ids[0]));
  EXPECT_EQ(Sql("select id from smtp_queue"), Strings{ids[1]});
  // DeleteQueueItem has no statement for message_payload; the bytes go along with the item's row.
  EXPECT_EQ(Sql("select smtp_queue_id from message_payload"), Strings{ids[1]});
  EXPECT_EQ(Sql("select message_id from in_progress"), Strings{ids[1]});
  EXPECT_TRUE(q.DeleteQueueItem(ctx, ids[0])) << "a missing item succeeds";
}

TEST_F(PgsqlQueueTest, FinishProcessReleasesClaimsOlderThanTheTimeout) {
  Plant(3);
  const Strings ids = Claim();
  ASSERT_EQ(ids.size(), 3u);
  // 301 seconds old: released; 299 (still not older than 300 when the clock moves on a second
  // before the release runs): kept; fresh: kept.
  Exec(fmt::format("update in_progress set created_at = extract(epoch from now())::integer - 301 "
                   "where message_id = '{}'",
                   ids[0]));
  Exec(fmt::format("update in_progress set created_at = extract(epoch from now())::integer - 299 "
                   "where message_id = '{}'",
                   ids[1]));
  ASSERT_TRUE(q.FinishProcess(ctx));
  EXPECT_THAT(Sql("select message_id from in_progress"),
              UnorderedElementsAreArray(Strings{ids[1], ids[2]}));
  // The released item was never recorded as tried, so its delay is still 0 and it can be claimed
  // again immediately. The other two remain claimed.
  EXPECT_THAT(Claim(), ElementsAre(ids[0]));
  EXPECT_THAT(Claim(), IsEmpty());
  ASSERT_TRUE(q.FinishProcess(ctx)) << "nothing to release";
}

// Uses a second connection with an open transaction in the place of another node, and checks that
// neither claiming nor releasing waits for its locks.
TEST_F(PgsqlQueueTest, RowsLockedElsewhereAreSkipped) {
  Plant(5);
  auto other = pgdb::Conn::Connect(ctx, db->ConnConfig());
  ASSERT_TRUE(other) << other.error().Message();
  auto tx = pgdb::Tx::Begin(ctx, *other);
  ASSERT_TRUE(tx);
  // Locks items 1 and 2 and holds them until the rollback. If the claim below waited for them, the
  // test would hang, since the rollback comes later on the same thread.
  auto locked = tx->Query(ctx, "select id from smtp_queue where recv_time <= 1000002 for update");
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->Size(), 2u);

  const Strings claimed = Claim();
  EXPECT_THAT(claimed, ElementsAre(Sql("select md5('3')")[0], Sql("select md5('4')")[0],
                                   Sql("select md5('5')")[0]));

  // Stale claims, one of them locked by that connection: FinishProcess skips the locked one.
  Exec("update in_progress set created_at = 0");
  auto lockedClaim = tx->Query(ctx, fmt::format("select message_id from in_progress where "
                                                "message_id = '{}' for update",
                                                claimed[0]));
  ASSERT_TRUE(lockedClaim);
  ASSERT_TRUE(q.FinishProcess(ctx));
  EXPECT_EQ(Sql("select message_id from in_progress"), Strings{claimed[0]});
  ASSERT_TRUE(tx->Rollback(ctx));
  // Items 1 and 2 are unlocked by the rollback, and 4 and 5 lost their claims to FinishProcess.
  // Item 3 is still claimed, as its claim was the locked one.
  EXPECT_EQ(Claim().size(), 4u) << "the two freed items and the two released claims";
}

TEST_F(PgsqlQueueTest, DuplicateMapKeepsDeliveriesSevenDays) {
  ASSERT_TRUE(q.MarkAsSeen(ctx, "<mid@example.com>", "John.Smith@Example.COM"));
  EXPECT_EQ(Sql("select id, rcpt from id_rcpt_map"),
            Strings{"<mid@example.com>/john.smith@example.com"});
  EXPECT_EQ(q.IsSeen(ctx, "<mid@example.com>", "john.smith@example.com"), true);
  EXPECT_EQ(q.IsSeen(ctx, "<mid@example.com>", "JOHN.SMITH@EXAMPLE.COM"), true);
  EXPECT_EQ(q.IsSeen(ctx, "<other@example.com>", "john.smith@example.com"), false);
  EXPECT_EQ(q.IsSeen(ctx, "<MID@example.com>", "john.smith@example.com"), false)
      << "the message id is compared as it is";

  // Marking again does not renew the entry: six days later it is still the first mark.
  Exec("update id_rcpt_map set time = time - 6 * 86400");
  ASSERT_TRUE(q.MarkAsSeen(ctx, "<mid@example.com>", "john.smith@example.com"));
  // A renewed entry would carry the present time and fail the test for more than five days; one
  // row that is still old shows that the second mark changed nothing.
  EXPECT_EQ(Sql("select count(*), bool_and(time < extract(epoch from now())::integer - 5 * 86400) "
                "from id_rcpt_map"),
            Strings{"1/t"});
  // Together with the six days before, this puts the entry eight days back and past the limit.
  Exec("update id_rcpt_map set time = time - 2 * 86400");  // eight days
  EXPECT_EQ(q.IsSeen(ctx, "<mid@example.com>", "john.smith@example.com"), false);
  // IsSeen itself has removed the row: the lookup purges first, so no separate cleanup is needed
  // for the answer to be right.
  EXPECT_EQ(Sql("select count(*) from id_rcpt_map"), Strings{"0"});
}

TEST_F(PgsqlQueueTest, NewBuffersAreEmptyAndIndependent) {
  auto a = q.GetNewMsgReaderWriter(ctx);
  auto b = q.GetTempReaderWriter(ctx);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Write("abc"));
  // Reading goes on from the current position, which is at the end after the write, so the buffer
  // is rewound first.
  ASSERT_TRUE((*a)->Seek(0, SEEK_SET));
  EXPECT_EQ((*a)->ReadAll(), "abc");
  EXPECT_EQ((*b)->ReadAll(), "");
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue::pgsql::fixture
