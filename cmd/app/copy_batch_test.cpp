// The copy steps into a real PostgreSQL store, with the target collecting its writes in groups
// (as the command runs them) and with every write sent alone: both targets must end up holding
// the same rows, and their value caches the same values.
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/app/app.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/settings/settings.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/testsupport/seed/seed.hpp"

namespace vesk::cmd::app {
namespace {

namespace fs = std::filesystem;
namespace pgdb = common::pgdb;
using testsupport::pgtest::TempDatabase;

// Every row of the target's settings, each column as text, by key (the keep-alive row, which
// carries the time of the run, left out).
std::map<std::string, std::string> Dump(const TempDatabase& db) {
  std::map<std::string, std::string> d;
  auto pool = pgdb::Pool::New(db.PoolConfig(1));
  EXPECT_TRUE(pool);
  if (!pool) return d;
  const auto st = pool->EachRow(
      Context::Background(),
      "select name, coalesce(str_value::text, 'NULL') || ' ' || coalesce(int_value::text, 'NULL') || ' ' ||"
      " coalesce(float_value::text, 'NULL') || ' ' || coalesce(bool_value::text, 'NULL') as v from settings"
      " where name not like 'node|lastSeen|%'",
      {}, [&](const pgdb::Row& row) -> Status {
        d[row.Get<std::string>("name").value()] = row.Get<std::string>("v").value();
        return {};
      });
  EXPECT_TRUE(st) << st.error().Message();
  return d;
}

// What a store answers for the key through each typed read.
std::string Answers(const Context& ctx, plugins::settingsdb::Plugin& store, const std::string& key) {
  const auto text = [](const auto& r) { return r ? fmt::format("{}", *r) : std::string("error"); };
  return fmt::format("{} {} {} {} {} {} {}", text(store.GetString(ctx, key)), text(store.GetStringList(ctx, key)),
                     text(store.GetInt(ctx, key)), text(store.GetIntList(ctx, key)), text(store.GetFloat(ctx, key)),
                     text(store.GetFloatList(ctx, key)), text(store.GetBool(ctx, key)));
}

class CopyBatchTest : public testsupport::pgtest::DatabaseTest {
protected:
  void TearDown() override {
    for (auto& store : stores) (void)store->Close(ctx);
    plugins::settingsdb::Settings.Set(nullptr);
    SourceSettings.reset();
    TargetSettings.reset();
    if (!dataDir.empty()) fs::remove_all(dataDir);
    DatabaseTest::TearDown();
  }

  // Runs the five copy steps into a new store on `target`, each step wrapped by `wrap`.
  std::shared_ptr<plugins::settingsdb::pgsql::pgsqlSettingsDb> CopyInto(const TempDatabase& target,
                                                                       StepFunc (*wrap)(StepFunc)) {
    auto store = std::make_shared<plugins::settingsdb::pgsql::pgsqlSettingsDb>(
        plugins::settingsdb::pgsql::Clocks{.steady = clock, .wall = {}});
    store->Init(ctx);
    stores.push_back(store);
    const Status opened = store->Open(ctx, target.StoreParams());
    EXPECT_TRUE(opened) << opened.error().Message();
    TargetSettings = store;
    for (auto* step : {copyGeneralSettings, copyLists, copyQueue, copyUserDBs, copyMailstorages}) {
      const Status st = wrap(step)(ctx);
      EXPECT_TRUE(st) << st.error().Message();
    }
    return store;
  }

  const Context ctx = Context::Background();
  std::shared_ptr<testsupport::manualclock::ManualClock> clock = std::make_shared<testsupport::manualclock::ManualClock>();
  std::vector<std::shared_ptr<plugins::settingsdb::pgsql::pgsqlSettingsDb>> stores;
  fs::path dataDir;
};

TEST_F(CopyBatchTest, GroupedWritesLeaveWhatSingleWritesLeave) {
  settings::Init();
  dataDir = fs::temp_directory_path() / fmt::format("vesk-copy-batch-{}", getpid());
  fs::create_directories(dataDir);
  // More greylist entries than one group holds, and enough sources and domains that their lists
  // are appended to many times.
  const Status seeded = testsupport::seed::SeedSource(
      ctx, {.dataDir = dataDir.string(), .greylistEntries = 300, .mailDomains = 12, .userdbSources = 12});
  ASSERT_TRUE(seeded) << seeded.error().Message();
  SourceSettings = plugins::settingsdb::Settings.Get();

  auto single = TempDatabase::Create("vesk_copy_single");
  ASSERT_TRUE(single) << single.error().Message();
  auto one = CopyInto(*single, WithSourceReadPass);
  auto grouped = CopyInto(*db, CopyPass);

  const auto rows = Dump(*db);
  ASSERT_GT(rows.size(), 700u);
  EXPECT_EQ(rows, Dump(*single));

  // The caches: with every row gone behind the stores' backs, what each store still answers is
  // what it holds in its caches.
  std::map<std::string, std::string> cachedOne, cachedGrouped;
  for (const auto* target : {&*single, &*db}) {
    auto pool = pgdb::Pool::New(target->PoolConfig(1));
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->Exec(ctx, "delete from settings"));
  }
  for (const auto& [key, value] : rows) {
    cachedOne[key] = Answers(ctx, *one, key);
    cachedGrouped[key] = Answers(ctx, *grouped, key);
  }
  EXPECT_EQ(cachedGrouped, cachedOne);
}

}  // namespace
}  // namespace vesk::cmd::app
