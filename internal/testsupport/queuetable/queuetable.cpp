/*
 * Holds a table of behaviour checks for SMTP queue plugins, to be run against any implementation.
 * RunAll asks the factory for a new Subject for each case, so a case may assume an empty queue and
 * leave items behind. The queue works with the real time, so cases put times in the past through
 * the retry call or the Subject's hooks instead of waiting. Where implementations may differ, the
 * Expectations flags choose the result to check. The helpers report problems as test failures and
 * return an empty or marked value, so the case can go on.
 */
#include "internal/testsupport/queuetable/queuetable.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "internal/common/trace/trace.hpp"
#include "internal/types/message.hpp"

namespace vesk::testsupport::queuetable {

namespace {

using types::MessageMeta;
using types::Pagination;
using types::QueueItem;
using Strings = std::vector<std::string>;

// A message of two parts: a text and an attachment.
constexpr std::string_view kMultipart =
    "From: Ann <ann@example.org>\r\n"
    "To: bob@example.net\r\n"
    "Subject: Quarterly report\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hello Bob\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAEC\r\n"
    "--b1--\r\n";

constexpr std::string_view kPlain =
    "From: ann@example.org\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "Hello\r\n";

// Accepts an empty error too, so it can be used in a message or comparison without checking first.
std::string Text(const Error& err) { return err ? common::trace::UnTrace(err).Message() : "no error"; }

// Whole seconds, the unit in which the queue's timestamps are compared here.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The payload is held by shared_ptr, so copies of a message share its bytes. A payload that cannot
// be written is recorded as a failure, not returned.
types::QueueMessage Message(std::string_view messageId, std::string_view body) {
  types::QueueMessage m;
  m.Payload = std::make_shared<types::Payload>();
  EXPECT_TRUE(m.Payload->WriteAll(body));
  m.ID = messageId;
  m.Helo = "mx.example.org";
  m.IP = "192.0.2.7";
  m.SenderEmail = "ann@example.org";
  return m;
}

// The items of AllItems by recipient.
std::map<std::string, QueueItem> ByRcpt(const Context& ctx, smtpqueue::Plugin& q) {
  // Recipients within a case must differ: a second item for the same one would replace the first
  // in the map.
  std::map<std::string, QueueItem> out;
  for (auto& item : AllItems(ctx, q)) out[item.RcptEmail] = std::move(item);
  return out;
}

// Names items by recipient because their ids are generated, and sorts them so that the order in
// the queue does not matter. No items give an empty string.
std::string Ids(const std::vector<QueueItem>& items) {
  Strings rcpts;
  for (const auto& i : items) rcpts.push_back(i.RcptEmail);
  std::sort(rcpts.begin(), rcpts.end());
  return fmt::format("{}", fmt::join(rcpts, " "));
}

// The recipients GetQueueItems hands out, sorted.
std::string Claim(const Context& ctx, smtpqueue::Plugin& q) {
  // This call changes the queue: unless the implementation lists all items each time, an item
  // handed out is held back until UpdateQueueRetry releases it. A failed call gives "error", which
  // matches no expected list.
  auto items = q.GetQueueItems(ctx);
  EXPECT_TRUE(items) << Text(items.error());
  return items ? Ids(*items) : "error";
}

// GetQueueItemReaderWriter of an item that is gone.
void ExpectNoItem(const Context& ctx, smtpqueue::Plugin& q, std::string_view id, const Expectations& want) {
  auto rw = q.GetQueueItemReaderWriter(ctx, id);
  // Implementations report a missing item either as an error or as a success with a null reader.
  if (want.missingItemIsError) {
    EXPECT_FALSE(rw) << id;
  } else {
    ASSERT_TRUE(rw) << Text(rw.error());
    EXPECT_EQ(*rw, nullptr) << id;
  }
}

void StoredBytesAreHeaderListingAndMessage(const Context& ctx, const Subject& s, const Expectations&) {
  auto& q = *s.queue;
  auto m = Message("<bytes@example.org>", kMultipart);
  m.TLS = true;
  // The names are expected in this order, not sorted, joined by a comma and a space in one header
  // line.
  m.ListedAt = {"zen.example", "bl.example", "dnsbl.example"};
  // Taken before the first item is added, so each receipt time must lie between this and the time
  // of checking, with one second of slack at both ends.
  const int64_t before = Now();
  ASSERT_TRUE(q.AddMessage(ctx, "bob@example.net", "Received: from mx\r\n", m));
  ASSERT_TRUE(q.AddMessage(ctx, "carol@example.net", "Received: from mx\r\n", m));
  // The same message object is changed and used again. The first two items must keep their listing
  // line and TLS flag, so AddMessage may not depend on the object afterwards.
  m.ListedAt.clear();
  m.TLS = false;
  ASSERT_TRUE(q.AddMessage(ctx, "dave@example.net", "", m));

  auto items = ByRcpt(ctx, q);
  ASSERT_EQ(items.size(), 3u);
  // The order of the stored bytes is the caller's header, then the listing line, then the message
  // itself.
  const std::string listed =
      "Received: from mx\r\nX-Blacklisted-At: zen.example, bl.example, dnsbl.example\r\n" + std::string(kMultipart);
  EXPECT_EQ(ReadItem(ctx, q, items["bob@example.net"].QId), listed);
  EXPECT_EQ(ReadItem(ctx, q, items["carol@example.net"].QId), listed) << "each recipient has its own copy";
  EXPECT_EQ(ReadItem(ctx, q, items["dave@example.net"].QId), kMultipart) << "no listing, no line";

  std::set<std::string> ids;
  for (const auto& [rcpt, item] : items) {
    SCOPED_TRACE(rcpt);
    ids.insert(item.QId);
    // Ids are 32 lower-case hexadecimal digits. The made-up ids in other cases have the same form,
    // so they fail for want of an item and not for their shape.
    EXPECT_EQ(item.QId.size(), 32u);
    EXPECT_EQ(item.QId.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(item.MessageId, "<bytes@example.org>");
    EXPECT_EQ(item.Helo, "mx.example.org");
    EXPECT_EQ(item.Ip, "192.0.2.7");
    EXPECT_EQ(item.Tls, rcpt != "dave@example.net");
    EXPECT_EQ(item.SenderEmail, "ann@example.org");
    EXPECT_EQ(item.RetryCount, 0);
    EXPECT_GE(item.RecvTimestamp, before - 1);
    EXPECT_LE(item.RecvTimestamp, Now() + 1);
    EXPECT_GE(item.LastTryTimestamp, before - 1) << "a new item's last try is its receipt";
    EXPECT_LE(item.LastTryTimestamp, Now() + 1);
    // Meta is filled in only when items are handed out by GetQueueItems, which the next case
    // checks.
    EXPECT_FALSE(item.Meta) << "paging reads no meta";
  }
  EXPECT_EQ(ids.size(), 3u);
}

void ItemsCarryTheirMetaAndRetries(const Context& ctx, const Subject& s, const Expectations& want) {
  auto& q = *s.queue;
  const MessageMeta meta{.IsReply = true, .SmartHost = "relay.example:25", .ModeratedMsgSender = "mod@example.org",
                         .IsCalendarSender = true};
  auto a = Message("<a@example.org>", kPlain);
  a.Meta = meta;
  ASSERT_TRUE(q.AddMessage(ctx, "a@example.net", "", a));
  ASSERT_TRUE(q.AddMessage(ctx, "b@example.net", "", Message("<b@example.org>", kPlain)));

  auto first = q.GetQueueItems(ctx);
  ASSERT_TRUE(first) << Text(first.error());
  ASSERT_EQ(Ids(*first), "a@example.net b@example.net") << "new items are due at once";
  for (const auto& item : *first) {
    if (item.RcptEmail == "a@example.net") {
      EXPECT_EQ(item.Meta, std::optional(meta));
    } else {
      // An item queued without meta comes back either with an empty record or with none, depending
      // on the implementation.
      EXPECT_EQ(item.Meta, want.nullMetaIsEmpty ? std::optional(MessageMeta{}) : std::nullopt) << "queued without meta";
    }
  }
  // The items have just been handed out and are still listed, as handing out does not remove them;
  // at would throw if one were missing.
  const auto items = ByRcpt(ctx, q);
  const std::string idA = items.at("a@example.net").QId, idB = items.at("b@example.net").QId;

  const int64_t now = Now();
  // Sets the retry count and last try and also releases the item for a later hand-out.
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, idA, 1, now));
  auto after = ByRcpt(ctx, q);
  EXPECT_EQ(after["a@example.net"].RetryCount, 1);
  EXPECT_EQ(after["a@example.net"].LastTryTimestamp, now);
  EXPECT_EQ(after["b@example.net"].RetryCount, 0) << "the other item is untouched";
  EXPECT_EQ(after["b@example.net"].LastTryTimestamp, items.at("b@example.net").LastTryTimestamp);

  // a waits 60 seconds after its first try; b was handed out and is not released yet.
  EXPECT_EQ(Claim(ctx, q), want.listsAll ? "a@example.net b@example.net" : "");

  // The waiting time depends on the count: 61 seconds pass the 60 after one try, and 301 pass the
  // 300 after two. Both items would stay back without these updates.
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, idA, 1, now - 61));
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, idB, 2, now - 301));
  EXPECT_EQ(Claim(ctx, q), "a@example.net b@example.net") << "both due again and released";

  // Three tries are past the schedule of two delays: a stays but is never handed out again.
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, idA, 3, now - 100000));
  // b is released and due again as a control, so a's absence below comes from its count of 3 and
  // not from a queue that hands out nothing.
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, idB, 2, now - 301));
  EXPECT_EQ(Claim(ctx, q), want.listsAll ? "a@example.net b@example.net" : "b@example.net");
  EXPECT_EQ(ByRcpt(ctx, q).at("a@example.net").RetryCount, 3);

  ASSERT_TRUE(q.UpdateQueueRetry(ctx, std::string(32, 'f'), 1, now)) << "an id without an item changes nothing";
  EXPECT_EQ(AllItems(ctx, q).size(), 2u);
}

void DeletingAnItemTakesItsMessage(const Context& ctx, const Subject& s, const Expectations& want) {
  auto& q = *s.queue;
  // Both items have the same message id but different bytes, so a deletion that went by message id
  // would also take b or its content.
  ASSERT_TRUE(AddText(ctx, q, "a@example.net", "<d@example.org>", kPlain));
  ASSERT_TRUE(AddText(ctx, q, "b@example.net", "<d@example.org>", kMultipart));
  auto items = ByRcpt(ctx, q);
  ASSERT_TRUE(q.DeleteQueueItem(ctx, items["a@example.net"].QId));
  EXPECT_EQ(Ids(AllItems(ctx, q)), "b@example.net");
  // Item and stored message have to go together: the listing no longer shows a, and its reader
  // must be gone as well.
  ExpectNoItem(ctx, q, items["a@example.net"].QId, want);
  EXPECT_EQ(ReadItem(ctx, q, items["b@example.net"].QId), kMultipart);
  EXPECT_TRUE(q.DeleteQueueItem(ctx, std::string(32, 'e'))) << "an id without an item succeeds";
  ExpectNoItem(ctx, q, std::string(32, 'e'), want);

  // ClearMessage has the same effect as DeleteQueueItem, and it too succeeds when there is nothing
  // left to remove.
  ASSERT_TRUE(q.ClearMessage(ctx, items["b@example.net"].QId));
  EXPECT_EQ(Ids(AllItems(ctx, q)), "");
  ExpectNoItem(ctx, q, items["b@example.net"].QId, want);
  EXPECT_TRUE(q.ClearMessage(ctx, items["b@example.net"].QId)) << "clearing it again succeeds";
}

void SeenPairsLastSevenDays(const Context& ctx, const Subject& s, const Expectations&) {
  auto& q = *s.queue;
  // A failed lookup returns false but also records a failure, so an error cannot pass for "not
  // seen" in the checks that expect false.
  auto seen = [&](std::string_view mid, std::string_view rcpt) {
    auto r = q.IsSeen(ctx, mid, rcpt);
    EXPECT_TRUE(r) << Text(r.error());
    return r.value_or(false);
  };
  EXPECT_FALSE(seen("<m1@x>", "bob@example.net"));
  ASSERT_TRUE(q.MarkAsSeen(ctx, "<m1@x>", "Bob@Example.NET"));
  EXPECT_TRUE(seen("<m1@x>", "bob@example.net")) << "the recipient is stored lower-cased";
  EXPECT_TRUE(seen("<m1@x>", "BOB@EXAMPLE.NET")) << "and looked up lower-cased";
  EXPECT_FALSE(seen("<M1@x>", "bob@example.net")) << "the message id keeps its case";
  EXPECT_FALSE(seen("<m2@x>", "bob@example.net"));
  EXPECT_FALSE(seen("<m1@x>", "carol@example.net"));

  // The first letter is outside ASCII, so lower-casing only A to Z would leave it unchanged and
  // the lookup below would miss.
  ASSERT_TRUE(q.MarkAsSeen(ctx, "<m3@x>", "ÄNN@Example.org"));
  EXPECT_TRUE(seen("<m3@x>", "änn@example.org")) << "Unicode lower case";

  // Moves the stored time back by the given seconds: six days are still within the seven.
  s.backdateSeen("<m1@x>", "bob@example.net", 6 * 86400);
  EXPECT_TRUE(seen("<m1@x>", "bob@example.net")) << "six days old";
  ASSERT_TRUE(q.MarkAsSeen(ctx, "<m1@x>", "bob@example.net")) << "marking again is no error";
  // The shifts add up to 6 + 2 = 8 days, past the limit. Had the second marking renewed the entry,
  // it would be two days old and still seen.
  s.backdateSeen("<m1@x>", "bob@example.net", 2 * 86400);
  EXPECT_FALSE(seen("<m1@x>", "bob@example.net")) << "marking again did not renew it; eight days old";
  // This pair was not moved back, so it shows that ageing applies to single pairs.
  EXPECT_TRUE(seen("<m3@x>", "änn@example.org"));
}

void StatusCountsNewAndTriedItems(const Context& ctx, const Subject& s, const Expectations&) {
  auto& q = *s.queue;
  auto status = q.QueueStatus(ctx);
  ASSERT_TRUE(status) << Text(status.error());
  // An empty queue gives zeros and not an error.
  EXPECT_EQ(*status, (smtpqueue::QueueCounts{0, 0, 0}));
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(AddText(ctx, q, fmt::format("u{}@example.net", i), "<s@x>", kPlain));
  }
  auto items = ByRcpt(ctx, q);
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, items["u1@example.net"].QId, 1, Now()));
  // Four tries still make one tried item: the counts are of items, not of tries.
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, items["u2@example.net"].QId, 4, Now()));
  status = q.QueueStatus(ctx);
  ASSERT_TRUE(status) << Text(status.error());
  // In order: all items, those never tried, and those tried at least once, so 5 = 3 + 2.
  EXPECT_EQ(*status, (smtpqueue::QueueCounts{5, 3, 2}));
}

void PagesComeInReceiptOrderAndSearchMatchesBothAddresses(const Context& ctx, const Subject& s,
                                                          const Expectations& want) {
  auto& q = *s.queue;
  for (int i = 1; i <= 25; ++i) {
    auto m = Message("<p@x>", kPlain);
    // The eight multiples of 3 up to 24 get the searched sender. The odd ones (3, 9, 15, 21) are
    // written in other letter case, so a case-sensitive search would find only four.
    m.SenderEmail = i % 3 == 0 ? (i % 2 ? "J.SMITH@Mail.COM" : "j.smith@mail.com") : "ann@example.org";
    ASSERT_TRUE(q.AddMessage(ctx, fmt::format("user{:02}@example.net", i), "", m));
  }
  // Far enough back that all the receipt times set below are in the past.
  const int64_t base = Now() - 1000;
  for (const auto& [rcpt, item] : ByRcpt(ctx, q)) {
    // Receipt order opposite to the recipients' numbers.
    s.setRecvTime(item.QId, base + 100 - std::stoi(rcpt.substr(4, 2)));
  }
  auto users = [](std::initializer_list<int> numbers) {
    Strings out;
    for (int n : numbers) out.push_back(fmt::format("user{:02}@example.net", n));
    return out;
  };
  // Counts down and includes both ends, so range(25, 16) is ten names.
  auto range = [](int from, int to) {
    Strings out;
    for (int n = from; n >= to; --n) out.push_back(fmt::format("user{:02}@example.net", n));
    return out;
  };
  struct Row {
    Pagination page;
    Strings rcpts;  // in order
    int64_t total;
  };
  // The total counts all matches, whatever the page: page 4 of size 10 is empty and still reports
  // 25. "Smith  COM", page 2 of size 3, gives the fourth to sixth of eight matches: 15, 12, 9.
  // "user2" is found in the recipients user20 to user25, so six, while "smith com" is found in the
  // senders. A search of blanks only counts as no search.
  const std::vector<Row> rows = {
      {{"", 1, 10}, range(25, 16), 25},
      {{"", 2, 10}, range(15, 6), 25},
      {{"", 3, 10}, range(5, 1), 25},
      {{"", 4, 10}, {}, 25},
      {{"", 1, 0}, range(25, 1), 25},
      {{"", 3, 0}, range(25, 1), 25},  // no limit: the page number does not matter
      {{"smith com", 1, 0}, users({24, 21, 18, 15, 12, 9, 6, 3}), 8},
      {{"Smith  COM", 2, 3}, users({15, 12, 9}), 8},
      {{"com smith", 1, 0}, {}, 0},  // the words in their order
      {{"user2", 1, 4}, users({25, 24, 23, 22}), 6},
      {{"   ", 1, 5}, range(25, 21), 25},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message, as all rows share the same checks.
    SCOPED_TRACE(fmt::format("search \"{}\" page {} size {}", row.page.Search, row.page.PageNum, row.page.PageSize));
    auto got = q.PeekQueueItems(ctx, row.page);
    ASSERT_TRUE(got) << Text(got.error());
    Strings rcpts;
    for (const auto& item : got->first) rcpts.push_back(item.RcptEmail);
    // Compared without sorting, because the order is part of what is checked.
    EXPECT_EQ(rcpts, row.rcpts);
    EXPECT_EQ(got->second, row.total);
  }
  auto below = q.PeekQueueItems(ctx, {"", 0, 10});
  // For page 0 an implementation either refuses the call or answers with page 1.
  if (want.pageBelowOneIsError) {
    EXPECT_FALSE(below);
  } else {
    ASSERT_TRUE(below) << Text(below.error());
    Strings rcpts;
    for (const auto& item : below->first) rcpts.push_back(item.RcptEmail);
    EXPECT_EQ(rcpts, range(25, 16)) << "the first page";
    EXPECT_EQ(below->second, 25);
  }
}

void RetryTakesOneTryOffAndMakesItemsDue(const Context& ctx, const Subject& s, const Expectations&) {
  auto& q = *s.queue;
  for (const auto* rcpt : {"a@example.net", "b@example.net", "c@example.net"}) {
    ASSERT_TRUE(AddText(ctx, q, rcpt, "<r@x>", kPlain));
  }
  const auto before = ByRcpt(ctx, q);
  const std::string idA = before.at("a@example.net").QId, idB = before.at("b@example.net").QId,
                    idC = before.at("c@example.net").QId;
  const int64_t now = Now();
  // a starts with two tries, b with one and c with none, so each step below shows a count above
  // one, a count of one and an untried item.
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, idA, 2, now));
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, idB, 1, now));

  // Maps the recipient's first letter to its retry count and last try, so one comparison covers
  // the whole queue.
  auto tries = [&] {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (const auto& [rcpt, item] : ByRcpt(ctx, q)) out[rcpt.substr(0, 1)] = {item.RetryCount, item.LastTryTimestamp};
    return out;
  };
  // c's original time is kept because retrying must leave an untried item as it is.
  const int64_t lastC = before.at("c@example.net").LastTryTimestamp;
  using Tries = std::map<std::string, std::pair<int64_t, int64_t>>;
  ASSERT_TRUE(q.RetryAll(ctx));
  // One try comes off each tried item, a from 2 to 1 and b from 1 to 0, and their last try becomes
  // 0, so long ago that any waiting time has passed.
  EXPECT_EQ(tries(), (Tries{{"a", {1, 0}}, {"b", {0, 0}}, {"c", {0, lastC}}}));
  ASSERT_TRUE(q.RetryMessage(ctx, idA));
  // Only the named item changes: a goes from 1 to 0.
  EXPECT_EQ(tries(), (Tries{{"a", {0, 0}}, {"b", {0, 0}}, {"c", {0, lastC}}}));
  ASSERT_TRUE(q.RetryMessage(ctx, idA)) << "an item never tried";
  ASSERT_TRUE(q.RetryMessage(ctx, idC));
  ASSERT_TRUE(q.RetryMessage(ctx, std::string(32, 'd'))) << "an id without an item";
  ASSERT_TRUE(q.RetryAll(ctx));
  // None of the last four calls changed anything; in particular no count fell below 0.
  EXPECT_EQ(tries(), (Tries{{"a", {0, 0}}, {"b", {0, 0}}, {"c", {0, lastC}}}));
}

void ClearAllRemovesTriedItemsOrEverything(const Context& ctx, const Subject& s, const Expectations& want) {
  auto& q = *s.queue;
  for (const auto* rcpt : {"a@example.net", "b@example.net", "c@example.net"}) {
    ASSERT_TRUE(AddText(ctx, q, rcpt, "<c@x>", kPlain));
  }
  auto items = ByRcpt(ctx, q);
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, items["a@example.net"].QId, 1, Now()));
  ASSERT_TRUE(q.UpdateQueueRetry(ctx, items["b@example.net"].QId, 2, Now()));
  // With false only items that have been tried are removed, whatever their count, so a and b go.
  ASSERT_TRUE(q.ClearAll(ctx, false));
  EXPECT_EQ(Ids(AllItems(ctx, q)), "c@example.net");
  ExpectNoItem(ctx, q, items["a@example.net"].QId, want);
  ExpectNoItem(ctx, q, items["b@example.net"].QId, want);
  // The remaining item must keep its bytes too, so the clean-up may remove only the messages of
  // the items it deletes.
  EXPECT_EQ(ReadItem(ctx, q, items["c@example.net"].QId), kPlain);
  ASSERT_TRUE(q.ClearAll(ctx, false)) << "nothing tried left";
  EXPECT_EQ(Ids(AllItems(ctx, q)), "c@example.net");

  ASSERT_TRUE(AddText(ctx, q, "d@example.net", "<c@x>", kPlain));
  // With true untried items go as well; c and d have never been tried.
  ASSERT_TRUE(q.ClearAll(ctx, true));
  EXPECT_EQ(AllItems(ctx, q).size(), 0u);
  ExpectNoItem(ctx, q, items["c@example.net"].QId, want);
  auto status = q.QueueStatus(ctx);
  ASSERT_TRUE(status) << Text(status.error());
  EXPECT_EQ(*status, (smtpqueue::QueueCounts{0, 0, 0}));
  EXPECT_TRUE(q.ClearAll(ctx, true)) << "clearing an empty queue";
}

void ModeratedSendersLiveUntilDeleted(const Context& ctx, const Subject& s, const Expectations&) {
  auto& q = *s.queue;
  auto id = q.AddModeratedMsgSender(ctx, "mod@example.org");
  ASSERT_TRUE(id) << Text(id.error());
  auto id2 = q.AddModeratedMsgSender(ctx, "other@example.org");
  ASSERT_TRUE(id2) << Text(id2.error());
  // Ids come from the time, and these two calls follow each other closely, so the queue must keep
  // them apart.
  EXPECT_NE(*id, *id2);
  // 1'600'000'000 seconds is a moment in September 2020. The int64_t is needed because the
  // product, 1.6e18, would overflow int; it also rules out ids in seconds, milliseconds or
  // microseconds.
  EXPECT_GT(*id, int64_t{1'600'000'000} * 1'000'000'000) << "the Unix time in nanoseconds";
  // A failed lookup turns into "error" and fails the comparison, where reading the value directly
  // would not be allowed.
  EXPECT_EQ(q.GetModeratedMsg(ctx, *id).value_or("error"), "mod@example.org");
  EXPECT_EQ(q.GetModeratedMsg(ctx, *id2).value_or("error"), "other@example.org");
  ASSERT_TRUE(q.DeleteModeratedMsg(ctx, *id));
  EXPECT_FALSE(q.GetModeratedMsg(ctx, *id)) << "an id without a sender is an error";
  // Deleting one sender must leave the other in place.
  EXPECT_EQ(q.GetModeratedMsg(ctx, *id2).value_or("error"), "other@example.org");
  EXPECT_TRUE(q.DeleteModeratedMsg(ctx, *id)) << "deleting again succeeds";
}

void QueuedMessagesShowAsImapMessages(const Context& ctx, const Subject& s, const Expectations&) {
  auto& q = *s.queue;
  auto m = Message("<v@x>", kMultipart);
  m.ListedAt = {"zen.example"};
  ASSERT_TRUE(q.AddMessage(ctx, "bob@example.net", "", m));
  const auto items = AllItems(ctx, q);
  ASSERT_EQ(items.size(), 1u);
  auto rw = q.GetQueueItemReaderWriter(ctx, items[0].QId);
  // Two things are checked: that the call succeeded and that the reader it returned is not null.
  ASSERT_TRUE(rw && *rw) << (rw ? "no reader" : Text(rw.error()));

  auto view = q.GetAsImapMessage(ctx, *rw);
  ASSERT_TRUE(view) << Text(view.error());
  auto header = (*view)->GetHeader();
  EXPECT_EQ(header->Get("Subject"), "Quarterly report");
  EXPECT_EQ(header->Get("X-Blacklisted-At"), "zen.example") << "the stored listing line leads the header";
  EXPECT_TRUE((*view)->IsMultipart());
  // Section numbers count from 1, so {2} is the second part, the attachment.
  const int64_t second[] = {2};
  auto attachment = (*view)->GetPartBySectionNum(second);
  ASSERT_TRUE(attachment);
  // The part is found, but its type is application/octet-stream, so asking for its text is an
  // error.
  EXPECT_EQ(Text(attachment->GetDecodedText().error()), "not a text");

  // The view read the source once; moved back, a new view starts again.
  ASSERT_EQ((*view)->SeekBody(0, common::message::SeekStart).value_or(-1), 0);
  // Views made from one reader share its position, so without the move back this one would start
  // where the first stopped.
  auto again = q.GetAsImapMessage(ctx, *rw);
  ASSERT_TRUE(again) << Text(again.error());
  const int64_t first[] = {1};
  auto text = (*again)->GetPartBySectionNum(first);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->GetDecodedText().value_or("error"), "Hello Bob");
  const int64_t fifth[] = {5};
  // The second view has read the source as well, so it is moved back once more before the third
  // view is made.
  ASSERT_EQ((*again)->SeekBody(0, common::message::SeekStart).value_or(-1), 0);
  EXPECT_FALSE(q.GetAsImapMessage(ctx, *rw).value()->GetPartBySectionNum(fifth)) << "no fifth part";
  // The reader is closed only after the last view, since the views read through it.
  EXPECT_TRUE((*rw)->Close());

  // Implementations that give a null reader for a missing item may have it passed on to here, so
  // null must lead to an error and not a crash.
  EXPECT_FALSE(q.GetAsImapMessage(ctx, nullptr)) << "no source, as for an item that is gone";
}

}  // namespace

// Adds no header and no listing, so ReadItem returns exactly the body given here.
Status AddText(const Context& ctx, smtpqueue::Plugin& q, std::string_view rcpt, std::string_view messageId,
               std::string_view body) {
  return q.AddMessage(ctx, rcpt, "", Message(messageId, body));
}

std::vector<QueueItem> AllItems(const Context& ctx, smtpqueue::Plugin& q) {
  // Page size 0 means no limit, so one call returns the whole queue.
  auto page = q.PeekQueueItems(ctx, {"", 1, 0});
  EXPECT_TRUE(page) << Text(page.error());
  if (!page) return {};
  // Without limit or search the reported total has to match the number of items returned, so each
  // use of this helper checks it again.
  EXPECT_EQ(page->second, static_cast<int64_t>(page->first.size()));
  return std::move(page->first);
}

std::string ReadItem(const Context& ctx, smtpqueue::Plugin& q, std::string_view itemId) {
  auto rw = q.GetQueueItemReaderWriter(ctx, itemId);
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded here and
  // the next line returns before the reader is used.
  EXPECT_TRUE(rw && *rw) << itemId << ": " << (rw ? "no reader" : Text(rw.error()));
  if (!rw || !*rw) return "";
  auto bytes = (*rw)->ReadAll();
  EXPECT_TRUE(bytes) << Text(bytes.error());
  // Closed even when reading failed, so the reader is not left open.
  EXPECT_TRUE((*rw)->Close());
  return bytes.value_or("");
}

const std::vector<Case>& Cases() {
  // A local static is built at the first call, so tests registered during static initialisation
  // can use it from other source files. A new case runs in RunAll only when it is listed here.
  static const std::vector<Case> cases = {
      {"StoredBytesAreHeaderListingAndMessage", StoredBytesAreHeaderListingAndMessage},
      {"ItemsCarryTheirMetaAndRetries", ItemsCarryTheirMetaAndRetries},
      {"DeletingAnItemTakesItsMessage", DeletingAnItemTakesItsMessage},
      {"SeenPairsLastSevenDays", SeenPairsLastSevenDays},
      {"StatusCountsNewAndTriedItems", StatusCountsNewAndTriedItems},
      {"PagesComeInReceiptOrderAndSearchMatchesBothAddresses", PagesComeInReceiptOrderAndSearchMatchesBothAddresses},
      {"RetryTakesOneTryOffAndMakesItemsDue", RetryTakesOneTryOffAndMakesItemsDue},
      {"ClearAllRemovesTriedItemsOrEverything", ClearAllRemovesTriedItemsOrEverything},
      {"ModeratedSendersLiveUntilDeleted", ModeratedSendersLiveUntilDeleted},
      {"QueuedMessagesShowAsImapMessages", QueuedMessagesShowAsImapMessages},
  };
  return cases;
}

void RunAll(const Context& ctx, const Factory& make, const Expectations& want) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and destroyed at the end of the round, before the next one is made.
    const Subject s = make();
    if (!s.queue) {
      // Recorded without leaving the loop, so the other cases still get their turn.
      ADD_FAILURE() << "no queue";
      continue;
    }
    // A failed ASSERT returns only from the case itself, so the cases after it still run.
    c.run(ctx, s, want);
  }
}

}  // namespace vesk::testsupport::queuetable
