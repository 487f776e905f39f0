// Administration and moderated senders on a real database: counts, paging and search, retry,
// clearing in passes within one transaction, single deletes, the IMAP view of a queued message.
#include <chrono>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/pgsql/queue_fixture_test.hpp"

namespace vesk::plugins::smtpqueue::pgsql::fixture {
namespace {

namespace pgdb = common::pgdb;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The message without its trace lines, so that tests can compare the whole text.
std::string Text(const Error& err) { return common::trace::UnTrace(err).Message(); }

Strings Recipients(const std::vector<types::QueueItem>& items) {
  Strings out;
  for (const auto& i : items) out.push_back(i.RcptEmail);
  return out;
}

// Recipients of the planted items from and to, both included. Item i has recv_time 1000000 + i, so
// this is also their order of receipt.
Strings Planted(int from, int to) {
  Strings out;
  for (int i = from; i <= to; ++i) out.push_back(fmt::format("r{}@example.com", i));
  return out;
}

class PgsqlAdminTest : public QueueTest {};

TEST_F(PgsqlAdminTest, QueueStatusCountsAllNewAndTried) {
  Plant(5);
  // Items 4 and 5 get retry counts 1 and 2, so Failed has to count every positive value, not just
  // 1.
  Exec("update smtp_queue set retry_count = 1 + recv_time % 2 where recv_time > 1000003");
  EXPECT_EQ(q.QueueStatus(ctx), (QueueCounts{.All = 5, .Recent = 3, .Failed = 2}));
}

TEST_F(PgsqlAdminTest, PeekPagesInReceiptOrder) {
  Plant(25);
  // Item 11 is the first on page 2 of size 10, so the values set here are checked on the first
  // item returned.
  Exec("update smtp_queue set retry_count = 2, last_try_time = 77, nodeid = 'n' where recv_time = 1000011");

  auto page = q.PeekQueueItems(ctx, {.Search = "", .PageNum = 2, .PageSize = 10});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(Recipients(page->first), Planted(11, 20));
  EXPECT_EQ(page->second, 25);
  const auto& first = page->first.at(0);
  EXPECT_EQ(first.QId, Sql("select md5('11')")[0]);
  EXPECT_EQ(first.RetryCount, 2);
  EXPECT_EQ(first.LastTryTimestamp, 77);
  EXPECT_EQ(first.MessageId, "m11");
  EXPECT_EQ(first.RecvTimestamp, 1000011);
  EXPECT_EQ(first.Meta, std::nullopt) << "meta is not read";

  // The offset is 20, which leaves a short page of five items.
  auto last = q.PeekQueueItems(ctx, {.Search = "", .PageNum = 3, .PageSize = 10});
  ASSERT_TRUE(last);
  EXPECT_EQ(Recipients(last->first), Planted(21, 25));

  // Page 0 would be refused with any other size, and page 7 would lie past the end; with size 0
  // neither matters.
  for (int64_t pageNum : {0, 1, 7}) {
    auto all = q.PeekQueueItems(ctx, {.Search = "", .PageNum = pageNum, .PageSize = 0});
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_EQ(Recipients(all->first), Planted(1, 25)) << "size 0: every item, page " << pageNum;
    EXPECT_EQ(all->second, 25);
  }
}

TEST_F(PgsqlAdminTest, PeekRefusesBadPagesBeforeAnySql) {
  ASSERT_TRUE(q.Close(ctx));  // a statement would fail with "pool closed"
  // With both values bad, as in page 0 of size -10, the size is reported, because it is checked
  // first. The last case passes both range checks and fails only when the offset is multiplied
  // out.
  struct Case {
    int64_t num, size;
    std::string text;
  } cases[] = {
      {0, 10, "page number 0 is below 1"},
      {-4, 1, "page number -4 is below 1"},
      {1, -1, "page size -1 is negative"},
      {0, -10, "page size -10 is negative"},
      {INT64_MAX, 10, fmt::format("page number {} is too large", INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto got = q.PeekQueueItems(ctx, {.Search = "", .PageNum = c.num, .PageSize = c.size});
    ASSERT_FALSE(got);
    EXPECT_EQ(Text(got.error()), c.text);
  }
}

TEST_F(PgsqlAdminTest, SearchMatchesWordsInOrderInAnyCase) {
  Plant(6);
  // Items 2, 4 and 6 should match: one by a sender in mixed case, one by its recipient, one with
  // nothing between the two words. Item 5 has the words in the wrong order and must stay out.
  Exec("update smtp_queue set sender_email = 'John.SMITH@Example.COM' where recv_time = 1000002");
  Exec("update smtp_queue set rcpt_email = 'a@smith.com' where recv_time = 1000004");
  Exec("update smtp_queue set rcpt_email = 'com@smith.org' where recv_time = 1000005");
  Exec("update smtp_queue set sender_email = 'smithcom@x.org' where recv_time = 1000006");

  // The extra blanks around and between the words must make no difference.
  auto found = q.PeekQueueItems(ctx, {.Search = " smith   com ", .PageNum = 1, .PageSize = 10});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(Recipients(found->first), (Strings{"r2@example.com", "a@smith.com", "r6@example.com"}));
  EXPECT_EQ(found->second, 3);

  // Two of the three matches are on page 1, so one is left here, while the total still counts all
  // three.
  auto second = q.PeekQueueItems(ctx, {.Search = "SMITH com", .PageNum = 2, .PageSize = 2});
  ASSERT_TRUE(second);
  EXPECT_EQ(Recipients(second->first), Strings{"r6@example.com"});
  EXPECT_EQ(second->second, 3);

  auto blanks = q.PeekQueueItems(ctx, {.Search = "   ", .PageNum = 1, .PageSize = 0});
  ASSERT_TRUE(blanks);
  EXPECT_EQ(blanks->second, 6) << "a search of blanks matches everything";
}

TEST_F(PgsqlAdminTest, RetryTakesOneTryOffAndMakesItemsDue) {
  Plant(3);
  // A last try of just now, so that a time of 0 later can only come from a retry.
  Exec("update smtp_queue set retry_count = 2, last_try_time = extract(epoch from now())::integer "
       "where recv_time = 1000001");
  Exec("update smtp_queue set retry_count = 1, last_try_time = extract(epoch from now())::integer "
       "where recv_time = 1000002");

  // Only item 2 changes, from one try to none. Item 1 was not asked for and item 3 has no try to
  // take off.
  ASSERT_TRUE(q.RetryMessage(ctx, Sql("select md5('2')")[0]));
  ASSERT_TRUE(q.RetryMessage(ctx, Sql("select md5('3')")[0])) << "untried: unchanged";
  ASSERT_TRUE(q.RetryMessage(ctx, "ffffffffffffffffffffffffffffffff")) << "missing: succeeds";
  EXPECT_EQ(Sql("select retry_count, last_try_time = 0 from smtp_queue order by recv_time"),
            (Strings{"2/f", "0/t", "0/f"}));

  // Item 1 goes from 2 tries to 1 and gets time 0. Items 2 and 3 are at 0 tries already, so item 3
  // keeps its planted time 1000003.
  ASSERT_TRUE(q.RetryAll(ctx));
  EXPECT_EQ(Sql("select retry_count, last_try_time from smtp_queue order by recv_time"),
            (Strings{"1/0", "0/0", "0/1000003"}));
  // Item 1 is claimed as well although it still has a try counted: its last try time of 0 makes it
  // due.
  EXPECT_THAT(Claim(), ElementsAreArray(Sql("select id from smtp_queue order by recv_time")));
}

TEST_F(PgsqlAdminTest, ClearAllDeletesInPassesWithinOneTransaction) {
  // More than two passes of 1000, so that the loop and the single transaction around it are really
  // used.
  Plant(2500);
  // The clearing statements name only smtp_queue, so these rows show whether the database removes
  // the payloads along with their items.
  Exec("insert into message_payload select id, 'bytes' from smtp_queue");
  Exec("update smtp_queue set retry_count = 1 where recv_time % 5 = 0");  // 500 tried

  // A trigger that refuses one delete: nothing is deleted at all.
  Exec("create function refuse() returns trigger language plpgsql as $$ begin "
       "raise exception 'refused'; end $$");
  // Refuses the last planted item. The passes pick rows in no set order, but whichever pass meets
  // this one, the deletes before it must be undone too.
  Exec("create trigger refuse_one before delete on smtp_queue for each row "
       "when (old.recv_time = 1002500) execute function refuse()");
  auto refused = q.ClearAll(ctx, true);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("refused"));
  EXPECT_EQ(Sql("select (select count(*) from smtp_queue), (select count(*) from message_payload)"),
            Strings{"2500/2500"});
  // Has to go before the next step: 1002500 is a multiple of 5, so the refused item is among the
  // tried ones that ClearAll deletes next.
  Exec("drop trigger refuse_one on smtp_queue");

  // Deletes the 500 tried items only, with their payloads, and leaves 2000 of each.
  ASSERT_TRUE(q.ClearAll(ctx, false));
  EXPECT_EQ(Sql("select (select count(*) from smtp_queue), (select count(*) from message_payload), "
                "(select count(*) from smtp_queue where retry_count > 0)"),
            Strings{"2000/2000/0"});

  ASSERT_TRUE(q.ClearAll(ctx, true));
  EXPECT_EQ(Sql("select (select count(*) from smtp_queue), (select count(*) from message_payload)"),
            Strings{"0/0"});
  ASSERT_TRUE(q.ClearAll(ctx, true)) << "an empty queue";
}

TEST_F(PgsqlAdminTest, ClearMessageDeletesItemBytesAndClaim) {
  // Two recipients make two items, each with its own id.
  const Strings ids = Add(Message("Subject: x\r\n\r\nx\r\n"), {"a@example.com", "b@example.com"});
  // Claiming both items gives each a row in in_progress, so the removal of a claim can be seen
  // below.
  ASSERT_EQ(Claim().size(), 2u);
  ASSERT_TRUE(q.ClearMessage(ctx, ids[1]));
  // string_agg would join leftover ids with a comma, so a single id in each place means that just
  // the other item's rows are gone.
  EXPECT_EQ(Sql("select (select string_agg(id, ',') from smtp_queue), "
                "(select string_agg(smtp_queue_id, ',') from message_payload), "
                "(select string_agg(message_id, ',') from in_progress)"),
            Strings{fmt::format("{0}/{0}/{0}", ids[0])});
  EXPECT_TRUE(q.ClearMessage(ctx, ids[1])) << "a missing item succeeds";
}

TEST_F(PgsqlAdminTest, ModeratedSendersRoundTrip) {
  // Taken before the first id is made, so with a clock that does not go back the id cannot be
  // smaller.
  const auto before = std::chrono::system_clock::now();
  auto id = q.AddModeratedMsgSender(ctx, "Moderated <mod@example.org>");
  ASSERT_TRUE(id) << id.error().Message();
  auto second = q.AddModeratedMsgSender(ctx, "other@example.org");
  ASSERT_TRUE(second);
  // Holds even when the clock has not moved between the two calls, since the generator then adds
  // one.
  EXPECT_GT(*second, *id);
  EXPECT_GE(*id, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
  EXPECT_EQ(Sql("select count(*) from moderated_messages"), Strings{"2"});

  EXPECT_EQ(q.GetModeratedMsg(ctx, *id), "Moderated <mod@example.org>");
  ASSERT_TRUE(q.DeleteModeratedMsg(ctx, *id));
  auto gone = q.GetModeratedMsg(ctx, *id);
  ASSERT_FALSE(gone);
  // The cause can still be recognised under the trace lines, so callers can tell an unknown id
  // from a failed query.
  EXPECT_TRUE(Is(gone.error(), pgdb::ErrNoRows));
  EXPECT_TRUE(common::trace::IsTracedError(gone.error()));
  EXPECT_TRUE(q.DeleteModeratedMsg(ctx, *id)) << "a missing id succeeds";
  EXPECT_EQ(q.GetModeratedMsg(ctx, *second), "other@example.org");
}

TEST_F(PgsqlAdminTest, ImapViewOfAQueuedMessage) {
  // A subject in encoded form and two parts of different types, so the view has to decode the
  // header and split the body.
  const std::string text =
      "From: <sender@example.org>\r\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
      "Content-Type: multipart/mixed; boundary=b1\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfirst part\r\n"
      "--b1\r\nContent-Type: text/html\r\n\r\n<p>second</p>\r\n--b1--\r\n";
  const std::string id = Add(Message(text), {"r@example.com"}).at(0);
  auto rw = q.GetQueueItemReaderWriter(ctx, id);
  ASSERT_TRUE(rw && *rw);
  auto view = q.GetAsImapMessage(ctx, *rw);
  ASSERT_TRUE(view) << view.error().Message();
  auto header = (*view)->GetHeader();
  EXPECT_EQ(header->Get("From"), "<sender@example.org>");
  // The key is in lower case on purpose: the field must be found whatever the case of its name.
  auto subject = header->FieldsByKey("subject");
  ASSERT_TRUE(subject->Next());
  EXPECT_EQ(subject->Text(), "Grüße");
  EXPECT_EQ(header->ContentType().MediaType, "multipart/mixed");
  ASSERT_TRUE((*view)->IsMultipart());
  // Sections count from 1, so 2 is the HTML part.
  auto second = (*view)->GetPartBySectionNum(std::vector<int64_t>{2});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetHeader()->ContentType().MediaType, "text/html");
  EXPECT_EQ(second->GetDecodedText(), "<p>second</p>");

  auto none = q.GetAsImapMessage(ctx, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(Text(none.error()), "no message to show");
}

// Init alone opens nothing, so each of these calls has to report ErrNotOpened instead of using a
// pool that is not there.
TEST(PgsqlAdminNotOpenedTest, OperationsOfAQueueNeverOpenedFail) {
  const Context ctx = Context::Background();
  pgsqlQ q;
  q.Init(ctx);
  EXPECT_TRUE(Is(q.QueueStatus(ctx).error(), ErrNotOpened));
  // The default page passes the page checks, so the error comes from the missing pool.
  EXPECT_TRUE(Is(q.PeekQueueItems(ctx, {}).error(), ErrNotOpened));
  EXPECT_TRUE(Is(q.RetryAll(ctx).error(), ErrNotOpened));
  EXPECT_TRUE(Is(q.ClearAll(ctx, true).error(), ErrNotOpened));
  EXPECT_TRUE(Is(q.ClearMessage(ctx, "x").error(), ErrNotOpened));
  EXPECT_TRUE(Is(q.GetQueueItems(ctx).error(), ErrNotOpened));
  EXPECT_TRUE(Is(q.AddModeratedMsgSender(ctx, "s").error(), ErrNotOpened));
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue::pgsql::fixture
