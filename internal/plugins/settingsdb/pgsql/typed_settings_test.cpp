// Typed settings against the test server: the shared table of cases, the value caches (served
// while the server is away, expired after 10 seconds, per node), failures, and reconnects.
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/store_fixture_test.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"
#include "internal/testsupport/settingstable/settingstable.hpp"

namespace vesk::plugins::settingsdb::pgsql {
namespace {

namespace pgdb = common::pgdb;
namespace settingstable = testsupport::settingstable;
namespace trace = common::trace;
using namespace std::chrono_literals;

constexpr std::string_view kWaiting = "previous reconnect attempt failed. waiting reconnect timeout";

std::string text(const Error& err) { return trace::UnTrace(err).Message(); }

class TypedSettingsTest : public StoreTest {
protected:
  // The key's row as plain SQL reads it.
  std::optional<settingstable::Stored> row(std::string_view key) {
    auto rows = admin->Query(ctx, "select str_value, int_value, float_value, bool_value from settings where name = $1",
                             {key});
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows || rows->Empty()) return std::nullopt;
    const pgdb::Row r = (*rows)[0];
    return settingstable::Stored{
        .Strings = r.Get<std::optional<std::vector<std::string>>>("str_value").value(),
        .Ints = r.Get<std::optional<std::vector<int64_t>>>("int_value").value(),
        .Floats = r.Get<std::optional<std::vector<double>>>("float_value").value(),
        .Bool = r.Get<std::optional<bool>>("bool_value").value(),
    };
  }

  // Waits for the keep-alive write that follows Open, so that it does not mix with a test's own.
  void waitForKeepAlive() {
    ASSERT_TRUE(Eventually([&] {
      return Column("select count(*)::text from settings where name like 'node|lastSeen|%'") ==
             std::vector<std::string>{"1"};
    }));
  }
};

TEST_F(TypedSettingsTest, TableOfTypedOperations) {
  auto store = OpenStore();
  settingstable::RunAll(ctx, {.store = store,
                              .reader = [&] { return OpenStore(); },
                              .stored = [&](std::string_view key) { return row(key); }});
}

TEST_F(TypedSettingsTest, ValuesWrittenOnOneNodeReachTheOtherWhenItsCacheExpires) {
  auto a = OpenStore();
  auto b = OpenStore();
  EXPECT_EQ(b->GetString(ctx, "shared").value(), "");
  EXPECT_EQ(b->GetIntList(ctx, "numbers").value(), std::vector<int64_t>{});
  ASSERT_TRUE(a->SetString(ctx, "shared", "from a"));
  ASSERT_TRUE(a->IntListAppend(ctx, "numbers", 3));
  // b answers from its caches, except Contains, which always asks the database.
  EXPECT_EQ(b->GetString(ctx, "shared").value(), "");
  EXPECT_EQ(b->GetIntList(ctx, "numbers").value(), std::vector<int64_t>{});
  EXPECT_TRUE(b->IntListContains(ctx, "numbers", 3));
  clock->Advance(10s);  // the last instant of the entries
  EXPECT_EQ(b->GetString(ctx, "shared").value(), "");
  clock->Advance(1ms);
  EXPECT_EQ(b->GetString(ctx, "shared").value(), "from a");
  EXPECT_EQ(b->GetIntList(ctx, "numbers").value(), std::vector<int64_t>{3});
}

TEST_F(TypedSettingsTest, ReadsDoNotExtendAnEntry) {
  auto a = OpenStore();
  auto b = OpenStore();
  ASSERT_TRUE(a->SetInt(ctx, "n", 1));
  ASSERT_TRUE(b->SetInt(ctx, "n", 2));
  for (int i = 0; i < 5; ++i) {
    clock->Advance(2s);
    EXPECT_EQ(a->GetInt(ctx, "n").value(), 1);
  }
  clock->Advance(1ms);
  EXPECT_EQ(a->GetInt(ctx, "n").value(), 2);
}

TEST_F(TypedSettingsTest, FailedStatementsReturnErrorsAndLeaveTheCachesAlone) {
  auto store = OpenStore();
  ASSERT_TRUE(store->SetString(ctx, "s", "old"));
  ASSERT_TRUE(store->SetIntList(ctx, "list", std::vector<int64_t>{1}));
  Exec("alter table settings rename to settings_away");
  Exec("insert into settings_away(name, int_value) values ('written meanwhile', '{42}')");

  const Status set = store->SetString(ctx, "s", "new");
  ASSERT_FALSE(set);
  EXPECT_EQ(pgdb::SQLState(set.error()), "42P01") << set.error().Message();
  EXPECT_EQ(store->GetString(ctx, "s").value(), "old");
  EXPECT_FALSE(store->IntListAppend(ctx, "list", 2));
  EXPECT_EQ(store->GetIntList(ctx, "list").value(), std::vector<int64_t>{1});
  const auto read = store->GetInt(ctx, "written meanwhile");
  ASSERT_FALSE(read);
  EXPECT_EQ(pgdb::SQLState(read.error()), "42P01");
  EXPECT_FALSE(store->StrListContains(ctx, "s", "old"));
  EXPECT_FALSE(store->Del(ctx, "s"));

  Exec("alter table settings_away rename to settings");
  // The failed read cached nothing; the failed writes changed nothing.
  EXPECT_EQ(store->GetInt(ctx, "written meanwhile").value(), 42);
  EXPECT_EQ(row("s")->Strings, std::vector<std::string>{"old"});
  EXPECT_EQ(row("list")->Ints, std::vector<int64_t>{1});
}

TEST_F(TypedSettingsTest, OperationsBeforeOpenFail) {
  auto store = NewStore();
  EXPECT_TRUE(Is(ErrorOf(store->GetString(ctx, "k")), ErrNotOpen));
  EXPECT_TRUE(Is(ErrorOf(store->SetInt(ctx, "k", 1)), ErrNotOpen));
  EXPECT_TRUE(Is(ErrorOf(store->Del(ctx, "k")), ErrNotOpen));
  EXPECT_FALSE(store->IntListContains(ctx, "k", 1));
  // A blank value needs no database.
  EXPECT_TRUE(store->StrListAppend(ctx, "k", "  "));
}

TEST_F(TypedSettingsTest, KilledBackendsAreReplaced) {
  auto store = OpenStore();
  ASSERT_TRUE(store->SetString(ctx, "k", "before"));
  waitForKeepAlive();
  Exec("select pg_terminate_backend(pid) from pg_stat_activity where datname = $1 and pid <> pg_backend_pid()",
       {db->Name()});
  ASSERT_TRUE(store->SetString(ctx, "k", "after"));
  EXPECT_EQ(row("k")->Strings, std::vector<std::string>{"after"});
  EXPECT_EQ(store->GetBool(ctx, "uncached").value(), false);
}

// The same run of operations through a batch and one by one, each under its own key prefix:
// the rows, the answers given meanwhile and what the caches hold afterwards must not differ.
TEST_F(TypedSettingsTest, AWriteBatchLeavesWhatSingleWritesLeave) {
  const auto run = [&](pgsqlSettingsDb& store, const std::string& p) {
    std::vector<std::string> answers;
    const auto ok = [&](const Status& st) { answers.push_back(st ? "ok" : text(st.error())); };
    ok(store.SetString(ctx, p + "s", "  padded value "));
    ok(store.SetStringList(ctx, p + "l", std::vector<std::string>{" A b ", "", "c"}));
    ok(store.SetInt(ctx, p + "shared", 7));
    ok(store.SetString(ctx, p + "shared", "text"));
    ok(store.SetIntList(ctx, p + "il", std::vector<int64_t>{3, 1}));
    ok(store.SetFloat(ctx, p + "f", 0.5));
    ok(store.SetFloatList(ctx, p + "fl", std::vector<double>{1.5, -2}));
    ok(store.SetBool(ctx, p + "b", true));
    for (int i = 0; i < 300; ++i) ok(store.SetInt(ctx, fmt::format("{}n|{}", p, i), i));
    for (const char* v : {"Mixed Case", "  ", "second", "mixedcase"}) ok(store.StrListAppend(ctx, p + "grown", v));
    answers.push_back(store.StrListContains(ctx, p + "grown", "MIXED case") ? "in" : "out");
    answers.push_back(store.StrListContains(ctx, p + "grown", "absent") ? "in" : "out");
    ok(store.StrListAppend(ctx, p + "before", "added"));
    ok(store.SetStringList(ctx, p + "reset", std::vector<std::string>{"x"}));
    ok(store.StrListAppend(ctx, p + "reset", "y"));
    ok(store.SetStringList(ctx, p + "reset", std::vector<std::string>{"z"}));
    ok(store.StrListAppend(ctx, p + "reset", "w"));
    answers.push_back(store.GetString(ctx, p + "s").value());
    ok(store.IntListAppend(ctx, p + "il", 5));
    ok(store.SetString(ctx, p + "gone", "soon"));
    ok(store.Del(ctx, p + "gone"));
    // Deletions are collected in order with the sets and the lists around them.
    ok(store.StrListAppend(ctx, p + "dropped", "entry"));
    ok(store.Del(ctx, p + "dropped"));
    ok(store.Del(ctx, p + "never"));
    ok(store.SetInt(ctx, p + "again", 1));
    ok(store.Del(ctx, p + "again"));
    ok(store.SetString(ctx, p + "again", "back"));
    answers.push_back(store.GetInt(ctx, p + "again").value() == 0 ? "int gone" : "int kept");
    ok(store.Del(ctx, p + "before"));
    ok(store.StrListAppend(ctx, p + "before", "fresh"));
    ok(store.SetInt(ctx, p + "last", 1));
    return answers;
  };
  auto single = OpenStore();
  auto batched = OpenStore();
  for (const char* p : {"single|", "batch|"}) Exec("insert into settings(name, str_value) values ($1, '{held}')", {std::string(p) + "before"});

  const auto singleAnswers = run(*single, "single|");
  batched->BeginWriteBatch();
  const auto batchedAnswers = run(*batched, "batch|");
  EXPECT_EQ(Column("select count(*)::text from settings where name = 'batch|last'"), std::vector<std::string>{"0"})
      << "the last sets are still collected";
  ASSERT_TRUE(batched->EndWriteBatch(ctx));
  EXPECT_EQ(batchedAnswers, singleAnswers);

  const std::string dump =
      "select substr(name, length($1) + 1) || ' ' || coalesce(str_value::text, '-') || ' ' || coalesce(int_value::text, '-')"
      " || ' ' || coalesce(float_value::text, '-') || ' ' || coalesce(bool_value::text, '-') from settings"
      " where name like $1 || '%' order by name";
  const auto rows = Column(dump, {"single|"});
  EXPECT_EQ(Column(dump, {"batch|"}), rows);
  EXPECT_EQ(rows.size(), 312u);

  // With the rows gone behind the stores' backs, the stores answer from their caches alone.
  Exec("delete from settings");
  for (const std::string key : {"s", "l", "shared", "il", "f", "fl", "b", "n|0", "n|299", "grown", "before", "reset",
                                "gone", "dropped", "never", "again", "last"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(batched->GetString(ctx, "batch|" + key).value(), single->GetString(ctx, "single|" + key).value());
    EXPECT_EQ(batched->GetStringList(ctx, "batch|" + key).value(), single->GetStringList(ctx, "single|" + key).value());
    EXPECT_EQ(batched->GetInt(ctx, "batch|" + key).value(), single->GetInt(ctx, "single|" + key).value());
    EXPECT_EQ(batched->GetIntList(ctx, "batch|" + key).value(), single->GetIntList(ctx, "single|" + key).value());
    EXPECT_EQ(batched->GetFloatList(ctx, "batch|" + key).value(), single->GetFloatList(ctx, "single|" + key).value());
    EXPECT_EQ(batched->GetBool(ctx, "batch|" + key).value(), single->GetBool(ctx, "single|" + key).value());
  }
}

// A group that fails lands nothing and leaves the caches as they were; the same writes again
// complete it.
TEST_F(TypedSettingsTest, AFailedGroupIsRolledBackWhole) {
  auto store = OpenStore();
  ASSERT_TRUE(store->SetString(ctx, "a", "old"));
  Exec("create function refuse() returns trigger language plpgsql as $$ begin"
       " if new.name = 'boom' then raise exception 'refused'; end if; return new; end $$");
  Exec("create trigger refuse before insert or update on settings for each row execute function refuse()");
  // Fewer sets than a group holds: all of them, and the list, go when the batch ends.
  const auto writeAll = [&]() -> Status {
    store->BeginWriteBatch();
    EXPECT_TRUE(store->StrListAppend(ctx, "list", "entry"));
    for (const char* key : {"a", "boom", "c"}) EXPECT_TRUE(store->SetString(ctx, key, "new"));
    return store->EndWriteBatch(ctx);
  };
  const Status failed = writeAll();
  ASSERT_FALSE(failed);
  EXPECT_EQ(pgdb::SQLState(failed.error()), "P0001") << failed.error().Message();
  EXPECT_EQ(row("a")->Strings, std::vector<std::string>{"old"});
  EXPECT_FALSE(row("c"));
  EXPECT_FALSE(row("list"));
  EXPECT_EQ(store->GetString(ctx, "a").value(), "old");
  EXPECT_EQ(store->GetString(ctx, "c").value(), "");

  Exec("drop trigger refuse on settings");
  ASSERT_TRUE(writeAll());
  for (const char* key : {"a", "boom", "c"}) EXPECT_EQ(row(key)->Strings, std::vector<std::string>{"new"}) << key;
  EXPECT_EQ(row("list")->Strings, std::vector<std::string>{"entry"}) << "the list is written once";
  // Calls from other threads are not collected.
  store->BeginWriteBatch();
  std::jthread([&] { EXPECT_TRUE(store->SetString(ctx, "other thread", "v")); }).join();
  EXPECT_EQ(row("other thread")->Strings, std::vector<std::string>{"v"});
  ASSERT_TRUE(store->EndWriteBatch(ctx));
}

// Several groups go in one send: a failure in the second lands the first whole and nothing of
// the second or third, and no value cached before the send answers for a key it wrote.
TEST_F(TypedSettingsTest, AFailedGroupOfASendKeepsTheGroupsBeforeItOnly) {
  auto store = OpenStore();
  ASSERT_TRUE(store->SetString(ctx, "k0", "old"));
  ASSERT_TRUE(store->SetString(ctx, "k300", "old"));
  Exec("create function refuse() returns trigger language plpgsql as $$ begin"
       " if new.name = 'boom' then raise exception 'refused'; end if; return new; end $$");
  Exec("create trigger refuse before insert or update on settings for each row execute function refuse()");
  store->BeginWriteBatch();
  const size_t sets = 3 * batchGroupSize;
  for (size_t i = 0; i < sets; ++i) {
    const std::string key = i == batchGroupSize + 10 ? "boom" : fmt::format("k{}", i);
    EXPECT_TRUE(store->SetString(ctx, key, "new"));
  }
  const Status failed = store->EndWriteBatch(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(pgdb::SQLState(failed.error()), "P0001") << failed.error().Message();
  EXPECT_EQ(Column("select count(*)::text from settings where name like 'k%' and str_value = '{new}'"),
            std::vector<std::string>{fmt::format("{}", batchGroupSize)});
  EXPECT_EQ(row("k0")->Strings, std::vector<std::string>{"new"});
  EXPECT_EQ(row("k300")->Strings, std::vector<std::string>{"old"});
  EXPECT_FALSE(row(fmt::format("k{}", 2 * batchGroupSize)));
  Exec("update settings set str_value = '{changed}' where name = 'k300'");
  EXPECT_EQ(store->GetString(ctx, "k300").value(), "changed") << "the cached value is forgotten";
}

class ServerAwayTest : public TypedSettingsTest {
protected:
  void SetUp() override {
    TypedSettingsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proxy = std::make_unique<testsupport::tcpproxy::TestProxy>(db->GetServer().host, db->GetServer().port);
    ASSERT_TRUE(proxy->Ok());
    store = OpenStore(proxy->Port());
    waitForKeepAlive();
  }
  // How many times the store dialled during `fn`, counted once the dials it started have landed.
  int dialsDuring(const std::function<void()>& fn) {
    const int before = proxy->Accepted();
    fn();
    std::this_thread::sleep_for(200ms);
    return proxy->Accepted() - before;
  }

  std::unique_ptr<testsupport::tcpproxy::TestProxy> proxy;
  std::shared_ptr<pgsqlSettingsDb> store;
};

TEST_F(ServerAwayTest, CachedReadsAreServedAndReconnectsPauseForFiveSeconds) {
  ASSERT_TRUE(store->SetString(ctx, "cached", "value"));
  proxy->SetDown(true);

  EXPECT_EQ(dialsDuring([&] { EXPECT_EQ(store->GetString(ctx, "cached").value(), "value"); }), 0);
  EXPECT_EQ(dialsDuring([&] { EXPECT_TRUE(store->StrListAppend(ctx, "cached", " ")); }), 0);
  // A miss pings, fails, and tries a new pool, which fails too.
  EXPECT_GE(dialsDuring([&] {
              auto miss = store->GetString(ctx, "other");
              ASSERT_FALSE(miss);
              EXPECT_NE(text(miss.error()), kWaiting);
            }),
            2);
  // Within the next 5 seconds only the current pool is pinged: no new pool.
  clock->Advance(4999ms);
  EXPECT_EQ(dialsDuring([&] {
              auto again = store->GetInt(ctx, "other");
              ASSERT_FALSE(again);
              EXPECT_EQ(text(again.error()), kWaiting);
              EXPECT_EQ(text(ErrorOf(store->SetBool(ctx, "other", true))), kWaiting);
            }),
            2);
  EXPECT_EQ(store->GetString(ctx, "cached").value(), "value");
  clock->Advance(1ms);
  EXPECT_GE(dialsDuring([&] {
              auto later = store->GetInt(ctx, "other");
              ASSERT_FALSE(later);
              EXPECT_NE(text(later.error()), kWaiting);
            }),
            2);

  // The entry written at the start lives 10 seconds, the server or not.
  clock->Advance(4999ms);
  EXPECT_EQ(store->GetString(ctx, "cached").value(), "value");
  clock->Advance(2ms);
  EXPECT_FALSE(store->GetString(ctx, "cached"));

  proxy->SetDown(false);
  clock->Advance(5s);
  EXPECT_EQ(store->GetString(ctx, "cached").value(), "value");
  EXPECT_EQ(store->GetString(ctx, "other").value(), "");
  ASSERT_TRUE(store->SetString(ctx, "other", "written"));
  EXPECT_EQ(row("other")->Strings, std::vector<std::string>{"written"});
}

TEST_F(ServerAwayTest, CancelledCallsNeverReconnect) {
  proxy->SetDown(true);
  auto [cancelled, cancelNow] = WithCancel(ctx);
  cancelNow();
  EXPECT_EQ(dialsDuring([&] { EXPECT_TRUE(Is(ErrorOf(store->GetString(cancelled, "k")), ErrCanceled)); }), 0);
  // No failed attempt was recorded, so the next call tries a new pool at once.
  auto next = store->GetString(ctx, "k");
  ASSERT_FALSE(next);
  EXPECT_NE(text(next.error()), kWaiting);
  EXPECT_EQ(text(ErrorOf(store->GetString(ctx, "k"))), kWaiting);
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::pgsql
