// Reading a query through a cursor: every row once and in order across batches, and the cursor
// closed and the transaction rolled back on a failure of the callback, the query or the context.
#include "internal/common/pgdb/cursor.hpp"

#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::common::pgdb {
namespace {

class CursorTest : public testsupport::pgtest::PoolTest {
protected:
  void SetUp() override {
    PoolTest::SetUp();
    if (!pool) return;
    ASSERT_TRUE(pool->Exec(ctx, "create table marks(n int)"));
  }

  // The open cursors of the transaction.
  static int64_t openCursors(const Context& c, Tx& tx) {
    auto rows = tx.Query(c, "select count(*) from pg_cursors where name = 'msg_rows'");
    return rows ? (*rows)[0].At<int64_t>(0).value() : -1;
  }
  int64_t marks() {
    auto rows = pool->Query(ctx, "select count(*) from marks");
    return rows ? (*rows)[0].At<int64_t>(0).value() : -1;
  }

  static constexpr std::string_view kRows = "select i, 'row ' || i from generate_series(1, $1::int) as i";
};

TEST_F(CursorTest, EveryRowOnceInOrderAcrossBatches) {
  if (!pool) return;
  for (size_t batch : {size_t{1000}, size_t{333}, size_t{10'000}, size_t{20'000}}) {
    int64_t next = 1;
    auto st = InTx(ctx, *pool, [&](Tx& tx) -> Status {
      auto read = EachRowByCursor(ctx, tx, "msg_rows", kRows, {10'000}, batch, [&](const Row& row) -> Status {
        EXPECT_EQ(row.At<int64_t>(0).value(), next);
        EXPECT_EQ(row.At<std::string>(1).value(), "row " + std::to_string(next));
        ++next;
        return {};
      });
      if (!read) return read;
      EXPECT_EQ(openCursors(ctx, tx), 0);
      // Closed, so the name can be used again in the same transaction.
      return EachRowByCursor(ctx, tx, "msg_rows", kRows, {0}, batch, [](const Row&) -> Status {
        ADD_FAILURE() << "no row expected";
        return {};
      });
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(next, 10'001) << batch;
  }
}

TEST_F(CursorTest, FailuresCloseTheCursorAndRollBack) {
  if (!pool) return;
  const Error stop = NewError("stop here");

  // The callback fails: the cursor is closed at once, and the caller's transaction rolls back.
  int64_t seen = 0;
  auto st = InTx(ctx, *pool, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "insert into marks values (1)"); !r) return Fail(r.error());
    auto read = EachRowByCursor(ctx, tx, "msg_rows", kRows, {10'000}, 100, [&](const Row&) -> Status {
      return ++seen == 250 ? Fail(stop) : Status{};
    });
    EXPECT_EQ(openCursors(ctx, tx), 0);
    return read;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), stop)) << st.error().Message();
  EXPECT_EQ(seen, 250);
  EXPECT_EQ(marks(), 0);

  // The query fails on the server half-way (division by zero at row 5000).
  seen = 0;
  st = InTx(ctx, *pool, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "insert into marks values (1)"); !r) return Fail(r.error());
    return EachRowByCursor(ctx, tx, "msg_rows", "select 1 / (5000 - i) from generate_series(1, $1::int) as i",
                           {10'000}, 1000, [&](const Row&) -> Status {
                             ++seen;
                             return {};
                           });
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(SQLState(st.error()), "22012") << st.error().Message();
  EXPECT_EQ(seen, 4000);
  EXPECT_EQ(marks(), 0);

  // A bad query, and a name that is no plain identifier, fail before any row.
  st = InTx(ctx, *pool, [&](Tx& tx) -> Status {
    return EachRowByCursor(ctx, tx, "msg_rows", "select * from no_such_table", {}, 10,
                           [](const Row&) -> Status { return {}; });
  });
  EXPECT_EQ(SQLState(st.error()), "42P01") << st.error().Message();
  st = InTx(ctx, *pool, [&](Tx& tx) -> Status {
    return EachRowByCursor(ctx, tx, "c; drop table marks", kRows, {1}, 10, [](const Row&) -> Status { return {}; });
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(marks(), 0);

  // The context ends during the walk.
  auto [cctx, cancel] = WithCancel(ctx);
  seen = 0;
  st = InTx(cctx, *pool, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(cctx, "insert into marks values (1)"); !r) return Fail(r.error());
    return EachRowByCursor(cctx, tx, "msg_rows", kRows, {10'000}, 100, [&](const Row&) -> Status {
      if (++seen == 100) cancel();
      return {};
    });
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Message();
  EXPECT_EQ(seen, 100);
  EXPECT_EQ(marks(), 0);
  // The pool's connections are fit for the next statement.
  auto rows = pool->Query(ctx, "select count(*) from pg_cursors where name = 'msg_rows'");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ((*rows)[0].At<int64_t>(0).value(), 0);
}

}  // namespace
}  // namespace vesk::common::pgdb
