/*
 * Sets up a queue on a temporary database and gives the tests two ways into it: the queue's own
 * methods, and a separate SQL connection that looks at and changes the rows behind its back. SetUp
 * has to store the settings before it opens the queue, and it opens the SQL connection last, so
 * the SQL helpers work only once it has finished. Items come in either through AddMessage, with a
 * payload, or by a direct insert with fixed ids and times. Helpers that return a value report
 * failures without ending the test and then hand back what they have, often an empty list.
 */
#include "internal/plugins/smtpqueue/pgsql/queue_fixture_test.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/settings/settings.hpp"
#include "internal/types/message.hpp"

namespace vesk::plugins::smtpqueue::pgsql::fixture {

namespace pgdb = common::pgdb;

Strings Rows(pgdb::Querier& db, std::string_view sql) {
  const Context ctx = Context::Background();
  auto rows = db.Query(ctx, sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
  Strings out;
  if (!rows) return out;
  for (size_t i = 0; i < rows->Size(); ++i) {
    std::string line;
    for (int c = 0; c < rows->Columns(); ++c) {
      // Reading each column as an optional string keeps SQL NULL apart from an empty string; a
      // JSON null, by contrast, arrives as the text "null".
      line +=
          (c ? "/" : "") + (*rows)[i].At<std::optional<std::string>>(c).value().value_or("NULL");
    }
    out.push_back(line);
  }
  return out;
}

ConnParams ServerParams(const testsupport::pgtest::TempDatabase& db) {
  const auto& server = db.GetServer();
  return ConnParams{.Host = server.host,
                    .Port = server.port,
                    .Db = db.Name(),
                    .User = server.user,
                    .Pass = server.password,
                    .MaxConn = 4,
                    .MaxQueueItems = 20};
}

// The payload is held by a shared pointer, so copies of the returned message share one payload.
types::QueueMessage Message(std::string_view text, std::string id) {
  types::QueueMessage m;
  m.Payload = std::make_shared<types::Payload>();
  EXPECT_TRUE(m.Payload->WriteAll(text));
  m.IP = "192.0.2.7";
  m.Helo = "client.example.org";
  m.SenderEmail = "sender@example.org";
  m.TLS = true;
  m.ID = std::move(id);
  return m;
}

void QueueTest::SetUp() {
  DatabaseTest::SetUp();
  // A skip or fatal failure in the base class returns only from its own SetUp, so it has to be
  // checked here before the database is used.
  if (IsSkipped() || HasFatalFailure()) return;
  settings::Init();
  q.Init(ctx);
  params = ServerParams(*db);
  ASSERT_TRUE(q.SetSettings(ctx, "", params));
  const std::vector<int64_t> strategy{60, 300};
  ASSERT_TRUE(store->SetIntList(ctx, "SMTPRetryStrategy", strategy));
  ASSERT_TRUE(store->SetInt(ctx, "QueueSendTimeoutSec", 300));
  auto opened = q.Open(ctx);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto conn = pgdb::Conn::Connect(ctx, db->ConnConfig());
  ASSERT_TRUE(conn) << conn.error().Message();
  admin.emplace(std::move(*conn));
}

// The settings are written through q, since both queues read the same store, and must be there
// before the new queue opens. The changed MaxConn stays in the store afterwards, while params
// keeps the original value.
std::unique_ptr<pgsqlQ> QueueTest::OpenAnother(int64_t maxConn) {
  ConnParams p = params;
  p.MaxConn = maxConn;
  EXPECT_TRUE(q.SetSettings(ctx, "", p));
  auto other = std::make_unique<pgsqlQ>();
  other->Init(ctx);
  auto st = other->Open(ctx);
  EXPECT_TRUE(st) << st.error().Message();
  return other;
}

Strings QueueTest::Add(const types::QueueMessage& message, const Strings& recipients) {
  Strings added;
  for (const auto& r : recipients) {
    // AddMessage does not return the new id, so it is found by comparing the table before and
    // after each insert. This holds only while nothing else adds items.
    const auto before = Sql("select id from smtp_queue");
    auto st = q.AddMessage(ctx, r, "", message);
    EXPECT_TRUE(st) << st.error().Message();
    for (const auto& id : Sql("select id from smtp_queue")) {
      if (std::find(before.begin(), before.end(), id) == before.end()) added.push_back(id);
    }
  }
  return added;
}

// Item i has the id md5(i) and the receipt time 1000000 + i, so item 3 is received at 1000003. The
// ids don't sort in that order, which lets a test tell ordering by receipt time from ordering by
// id. Times in January 1970 with an untouched retry count make them all due.
void QueueTest::Plant(int n) {
  Exec(fmt::format(
      "insert into smtp_queue(id, message_id, helo, ip, tls, sender_email, rcpt_email, recv_time, "
      "last_try_time) select md5(i::text), 'm' || i, 'h', '192.0.2.1', false, 's@example.org', "
      "'r' || i || '@example.com', 1000000 + i, 1000000 + i from generate_series(1, {}) i",
      n));
}

void QueueTest::Exec(std::string_view sql) {
  auto r = admin->Exec(ctx, sql);
  // A fatal assertion leaves only this helper; the calling test goes on with its next statement.
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

Strings QueueTest::Claim(pgsqlQ& queue) {
  auto items = queue.GetQueueItems(ctx);
  // Not fatal, as the function returns a value: a failed claim is reported and looks like an empty
  // one to the caller.
  EXPECT_TRUE(items) << items.error().Message();
  Strings ids;
  if (items) {
    for (const auto& item : *items) ids.push_back(item.QId);
  }
  return ids;
}

}  // namespace vesk::plugins::smtpqueue::pgsql::fixture
