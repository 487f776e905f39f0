/*
 * Prepares each store test: SetUp makes a cancellable context and a separate admin pool, NewStore
 * and OpenStore build stores that share that context and the hand-moved clocks, and TearDown ends
 * them. Column and Exec go through the admin pool, so a test can see and change rows without using
 * the store under test. Made stores are kept in a list, so TearDown closes them even when a test
 * drops its pointer.
 */
#include "internal/plugins/settingsdb/pgsql/store_fixture_test.hpp"

#include <thread>

namespace vesk::plugins::settingsdb::pgsql {

namespace pgdb = common::pgdb;
using common::timeutil::Time;

void StoreTest::SetUp() {
  DatabaseTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  std::tie(ctx, cancel) = WithCancel(Context::Background());
  auto pool = pgdb::Pool::New(db->PoolConfig(2));
  ASSERT_TRUE(pool) << pool.error().Message();
  admin.emplace(std::move(*pool));
}

void StoreTest::TearDown() {
  // SetUp returns early on a skipped or failed database, which leaves `cancel` empty. Otherwise
  // cancelling first ends the contexts derived from `ctx`, and Close then needs a fresh context
  // because `ctx` has ended.
  if (cancel) cancel();
  for (const auto& s : stores) (void)s->Close(Context::Background());
  stores.clear();
  admin.reset();
}

std::map<std::string, std::string> StoreTest::Params(std::optional<int> port) const {
  auto params = db->StoreParams();
  if (port) params["Port"] = std::to_string(*port);
  return params;
}

std::shared_ptr<pgsqlSettingsDb> StoreTest::NewStore() {
  auto store = std::make_shared<pgsqlSettingsDb>(
      Clocks{.steady = clock, .wall = [this] { return Time::FromUnix(wallSeconds.load(), 0, wallOffset.load()); }});
  store->Init(ctx);
  stores.push_back(store);
  return store;
}

std::shared_ptr<pgsqlSettingsDb> StoreTest::OpenStore(std::optional<int> port) {
  auto store = NewStore();
  auto st = store->Open(ctx, Params(port));
  // A failed Open is recorded without stopping the test, so callers check HasFailure before they
  // use the store.
  EXPECT_TRUE(st) << st.error().Message();
  return store;
}

std::vector<std::string> StoreTest::Column(const std::string& sql, const pgdb::Params& params) {
  std::vector<std::string> out;
  auto rows = admin->Query(ctx, sql, params);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
  if (!rows) return out;
  for (const auto& row : *rows) out.push_back(row.At<std::optional<std::string>>(0).value().value_or("NULL"));
  return out;
}

void StoreTest::Exec(const std::string& sql, const pgdb::Params& params) {
  auto r = admin->Exec(ctx, sql, params);
  EXPECT_TRUE(r) << sql << ": " << r.error().Message();
}

bool StoreTest::Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void StoreTest::SetWall(int64_t seconds, int32_t offset) {
  wallSeconds = seconds;
  wallOffset = offset;
}

}  // namespace vesk::plugins::settingsdb::pgsql
