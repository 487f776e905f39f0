// The PostgreSQL queue against the table of cases both SMTP queues answer, each case on a
// database of its own.
#include <gtest/gtest.h>

#include <list>

#include "internal/common/pgdb/conn.hpp"
#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"
#include "internal/settings/settings.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/testsupport/queuetable/queuetable.hpp"

namespace vesk::plugins::smtpqueue::pgsql {
namespace {

namespace pgdb = common::pgdb;
namespace pgtest = testsupport::pgtest;
namespace queuetable = testsupport::queuetable;

// Runs the shared cases by giving them a factory: each call creates a database, opens a queue on
// it and adds callbacks that change times by SQL. All queues use one settings store, while every
// database and queue is kept until the whole table has run.
TEST(PgsqlQueueTable, SharedQueueTable) {
  if (!pgtest::RequireServer()) return;
  const Context ctx = Context::Background();
  auto store = std::make_shared<testsupport::memsettings::Store>();
  testsupport::memsettings::ScopedActive active(store);
  settings::Init();
  ASSERT_TRUE(store->SetIntList(ctx, "SMTPRetryStrategy", std::vector<int64_t>{60, 300}));

  // A list, so that adding a database does not move the earlier ones. Being declared before the
  // queues, it is also destroyed after them.
  std::list<pgtest::TempDatabase> dbs;  // dropped after the queues below are closed
  std::vector<std::shared_ptr<pgsqlQ>> queues;
  const queuetable::Factory make = [&]() -> queuetable::Subject {
    queuetable::Subject s;
    auto db = pgtest::TempDatabase::Create("vesk_queue_table");
    if (!db) {
      // A fatal assertion can't be used in a function that returns a value, so the failure is
      // recorded and a subject without a queue is returned.
      ADD_FAILURE() << db.error().Message();
      return s;
    }
    const auto& d = dbs.emplace_back(std::move(*db));
    auto q = std::make_shared<pgsqlQ>();
    q->Init(ctx);
    const auto& server = d.GetServer();
    const ConnParams params{.Host = server.host, .Port = server.port, .Db = d.Name(), .User = server.user,
                            .Pass = server.password, .MaxConn = 4, .MaxQueueItems = 20};
    // Each call overwrites the connection settings of the one before in the common store, so the
    // queue must be opened before the factory runs again.
    if (auto st = q->SetSettings(ctx, "", params); !st) {
      ADD_FAILURE() << st.error().Message();
      return s;
    }
    if (auto st = q->Open(ctx); !st) {
      ADD_FAILURE() << st.error().Message();
      return s;
    }
    auto conn = pgdb::Conn::Connect(ctx, d.ConnConfig());
    if (!conn) {
      ADD_FAILURE() << conn.error().Message();
      return s;
    }
    // Both callbacks hold this pointer, so they share one connection and it stays open as long as
    // either of them exists.
    auto admin = std::make_shared<pgdb::Conn>(std::move(*conn));
    // Ages an entry of the duplicate map without waiting: moved back by more than 604800 seconds,
    // a fresh entry is expired and the next lookup purges it. The recipient is matched as given,
    // so it has to be in the lower case in which it is stored.
    s.backdateSeen = [admin, ctx](std::string_view mid, std::string_view rcpt, int64_t seconds) {
      auto n = admin->Exec(ctx, "update id_rcpt_map set time = time - $3::integer where id = $1 and rcpt = $2",
                           {mid, rcpt, seconds});
      EXPECT_TRUE(n) << n.error().Message();
    };
    // Sets the receipt time directly, since items queued within the same second would otherwise
    // have equal times and no certain order.
    s.setRecvTime = [admin, ctx](std::string_view id, int64_t t) {
      auto n = admin->Exec(ctx, "update smtp_queue set recv_time = $2::integer where id = $1", {id, t});
      EXPECT_TRUE(n) << n.error().Message();
    };
    // Keeps the queue alive after the case has dropped its subject, so that it can be closed
    // below.
    queues.push_back(q);
    s.queue = q;
    return s;
  };
  queuetable::RunAll(ctx, make,
                     {.listsAll = false, .missingItemIsError = false, .nullMetaIsEmpty = false, .pageBelowOneIsError = true});
  // Closing the queues ends their use of the databases before those are dropped at the end of the
  // scope.
  for (auto& q : queues) q->Close(ctx);
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue::pgsql
