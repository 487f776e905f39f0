// A PostgreSQL queue opened on a database of its own, with its settings in an in-memory store
// (SMTPRetryStrategy [60, 300], MaxQueueItems 20, QueueSendTimeoutSec 300), an administrator's
// connection to look at and change the rows by SQL, and helpers to queue messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/pgdb/conn.hpp"
#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/types/queue.hpp"

namespace vesk::plugins::smtpqueue::pgsql::fixture {

using Strings = std::vector<std::string>;

// The rows of a query, columns joined by "/", NULL as "NULL"; a failing query fails the test.
Strings Rows(common::pgdb::Querier& db, std::string_view sql);

// The settings of a queue on `db` as the test server's superuser: MaxConn 4, MaxQueueItems 20.
ConnParams ServerParams(const testsupport::pgtest::TempDatabase& db);

// A message with `text` (header, empty line, body) as its payload.
types::QueueMessage Message(std::string_view text, std::string id = "msg-1@example.com");

class QueueTest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override;

  // A queue object of its own (another node) on the same database and settings, opened.
  std::unique_ptr<pgsqlQ> OpenAnother(int64_t maxConn = 4);
  // Queues `message` for each recipient and returns the new items' ids in insert order.
  Strings Add(const types::QueueMessage& message, const Strings& recipients);
  // Plants `n` items by SQL (no payload), recipients "r<i>@example.com", received one second
  // apart in that order, all due.
  void Plant(int n);
  // Runs a statement on the administrator's connection (the test fails when it fails).
  void Exec(std::string_view sql);
  Strings Sql(std::string_view sql) { return Rows(*admin, sql); }
  // The claimed items' ids in the order handed out; a failed claim fails the test.
  Strings Claim(pgsqlQ& queue);
  Strings Claim() { return Claim(q); }

  const Context ctx = Context::Background();
  std::shared_ptr<testsupport::memsettings::Store> store =
      std::make_shared<testsupport::memsettings::Store>();
  testsupport::memsettings::ScopedActive active{store};
  pgsqlQ q;
  ConnParams params;
  std::optional<common::pgdb::Conn> admin;
};

}  // namespace vesk::plugins::smtpqueue::pgsql::fixture
