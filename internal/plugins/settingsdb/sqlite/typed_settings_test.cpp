// Typed settings: one table of cases run against this store and against the in-memory store that
// keeps a column per type as the PostgreSQL store does, then what only this store shows: stored
// rows, failures, a damaged file and concurrent writers.
#include <fstream>
#include <set>
#include <thread>

#include "internal/plugins/settingsdb/sqlite/store_fixture_test.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::settingsdb::sqlite {
namespace {

// --- The table ------------------------------------------------------------------------------
// Written so that it can move into a table shared by every store: each case is a list of
// operations on one key, and what each kind of store reads back afterwards.

// How a store keeps a key's values: this store holds one list per key whatever the type (a value
// of another type reads as "", 0, 0.0, false); the PostgreSQL store keeps a column per type.
enum class Layout { OneListPerKey, ColumnPerType };

// What the getters must return once a case's steps have run. The single-value getters have no
// fields of their own, because their answers follow from the front of each list; the boolean has
// no list here and is stated directly. A default Reads describes a key without values.
struct Reads {
  std::vector<std::string> strings;
  std::vector<int64_t> ints;
  std::vector<double> floats;
  bool boolean = false;
};

using Step = std::function<Status(const Context&, Plugin&, std::string_view key)>;

// A Contains question and its expected answer.
struct Probe {
  std::string what;
  std::function<bool(const Context&, Plugin&, std::string_view key)> ask;
  bool want;
};

// One row of the table. The steps run in order on one key, and `want` also serves the
// column-per-type store when `wantColumnPerType` is unset. Probes have no second set of answers,
// so a probe may only ask what both layouts answer alike.
struct TypedCase {
  std::string name;
  std::vector<Step> steps;
  Reads want;                              // OneListPerKey
  std::optional<Reads> wantColumnPerType = std::nullopt;  // when the stores answer differently
  std::vector<Probe> probes = {};
};

// The lambda keeps its own copy of the value, because the step runs long after this function has
// returned. The makers below do the same.
Step setString(std::string v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.SetString(c, k, v); };
}
Step setStrings(std::vector<std::string> v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.SetStringList(c, k, v); };
}
Step setInt(int64_t v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.SetInt(c, k, v); };
}
Step setInts(std::vector<int64_t> v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.SetIntList(c, k, v); };
}
Step setFloat(double v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.SetFloat(c, k, v); };
}
Step setFloats(std::vector<double> v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.SetFloatList(c, k, v); };
}
Step setBool(bool v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.SetBool(c, k, v); };
}
Step strAppend(std::string v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.StrListAppend(c, k, v); };
}
Step strExclude(std::string v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.StrListExclude(c, k, v); };
}
Step intAppend(int64_t v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.IntListAppend(c, k, v); };
}
Step intExclude(int64_t v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.IntListExclude(c, k, v); };
}
Step floatAppend(double v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.FloatListAppend(c, k, v); };
}
Step floatExclude(double v) {
  return [v](const Context& c, Plugin& s, std::string_view k) { return s.FloatListExclude(c, k, v); };
}
Step del() {
  return [](const Context& c, Plugin& s, std::string_view k) { return s.Del(c, k); };
}

// The label carries the raw value, so a failed probe shows the blanks and capitals it asked with.
Probe strHas(std::string v, bool want) {
  return {"StrListContains " + v, [v](const Context& c, Plugin& s, std::string_view k) { return s.StrListContains(c, k, v); },
          want};
}
Probe intHas(int64_t v, bool want) {
  return {fmt::format("IntListContains {}", v),
          [v](const Context& c, Plugin& s, std::string_view k) { return s.IntListContains(c, k, v); }, want};
}
Probe floatHas(double v, bool want) {
  return {fmt::format("FloatListContains {}", v),
          [v](const Context& c, Plugin& s, std::string_view k) { return s.FloatListContains(c, k, v); }, want};
}

// With one list per key, an entry shows up in every typed list, as the zero value where the type
// differs, so the three lists of a `want` are equally long: setInts({7, 9, -3}) also reads as
// three empty strings and three 0.0. With a column per type, the other lists stay untouched: after
// strings, a bool and setInt(3), the strings and the true are still there, while the single list
// holds just the 3.
std::vector<TypedCase> typedCases() {
  return {
      {"unset key reads empty", {}, {}, std::nullopt, {strHas("", false), intHas(0, false)}},
      {"SetString trims only surrounding white space",
       {setString(" \t Hello World \n")},
       {{"Hello World"}, {0}, {0.0}, false},
       Reads{{"Hello World"}, {}, {}, false},
       {strHas("helloworld", false)}},
      {"SetString of blanks stores an empty string",
       {setString("   ")},
       {{""}, {0}, {0.0}, false},
       Reads{{""}, {}, {}, false}},
      {"SetStringList normalises entries and drops empty ones",
       {setStrings({"  A b C ", "", "plain", " "})},
       {{"abc", "plain"}, {0, 0}, {0.0, 0.0}, false},
       Reads{{"abc", "plain"}, {}, {}, false},
       {strHas(" A B C", true), strHas("a b c", true), strHas("other", false)}},
      {"SetStringList of nothing leaves no values", {setStrings({"a"}), setStrings({})}, {}, std::nullopt},
      {"SetInt reads as false through GetBool",
       {setInt(5)},
       {{""}, {5}, {0.0}, false},
       Reads{{}, {5}, {}, false},
       {intHas(5, true), intHas(0, false)}},
      {"SetIntList keeps order; GetInt gives the first",
       {setInts({7, 9, -3})},
       {{"", "", ""}, {7, 9, -3}, {0.0, 0.0, 0.0}, false},
       Reads{{}, {7, 9, -3}, {}, false}},
      {"SetFloat", {setFloat(2.5)}, {{""}, {0}, {2.5}, false}, Reads{{}, {}, {2.5}, false}, {floatHas(2.5, true)}},
      {"SetFloatList",
       {setFloats({1.5, -0.25})},
       {{"", ""}, {0, 0}, {1.5, -0.25}, false},
       Reads{{}, {}, {1.5, -0.25}, false}},
      {"SetBool true", {setBool(true)}, {{""}, {0}, {0.0}, true}, Reads{{}, {}, {}, true}},
      {"SetBool false", {setBool(false)}, {{""}, {0}, {0.0}, false}, Reads{{}, {}, {}, false}},
      {"a set of one type replaces the values of the others",
       {setStrings({"a", "b"}), setBool(true), setInt(3)},
       {{""}, {3}, {0.0}, false},
       Reads{{"a", "b"}, {3}, {}, true}},
      {"StrListAppend normalises and keeps duplicates; blanks append nothing",
       {strAppend(" Foo Bar "), strAppend("foobar"), strAppend("   ")},
       {{"foobar", "foobar"}, {0, 0}, {0.0, 0.0}, false},
       Reads{{"foobar", "foobar"}, {}, {}, false},
       {strHas(" FOO bar", true)}},
      {"StrListExclude removes every equal entry",
       {setStrings({"a", "b", "a"}), strExclude(" A "), strExclude("  ")},
       {{"b"}, {0}, {0.0}, false},
       Reads{{"b"}, {}, {}, false},
       {strHas("a", false), strHas("B", true)}},
      {"an entry appended after an exclude comes last",
       {setStrings({"x", "y"}), strExclude("x"), strAppend("z")},
       {{"y", "z"}, {0, 0}, {0.0, 0.0}, false},
       Reads{{"y", "z"}, {}, {}, false}},
      {"IntListAppend makes the key",
       {intAppend(4), intAppend(4)},
       {{"", ""}, {4, 4}, {0.0, 0.0}, false},
       Reads{{}, {4, 4}, {}, false},
       {intHas(4, true), intHas(5, false)}},
      {"appends of another type join the same list",
       {setStrings({"a"}), intAppend(5)},
       {{"a", ""}, {0, 5}, {0.0, 0.0}, false},
       Reads{{"a"}, {5}, {}, false}},
      {"IntListExclude of an absent value or key succeeds", {intExclude(1), setInts({2}), intExclude(1)},
       {{""}, {2}, {0.0}, false}, Reads{{}, {2}, {}, false}},
      {"FloatListAppend and FloatListExclude",
       {floatAppend(1.5), floatAppend(2.5), floatAppend(1.5), floatExclude(1.5)},
       {{""}, {0}, {2.5}, false},
       Reads{{}, {}, {2.5}, false},
       {floatHas(2.5, true), floatHas(1.5, false)}},
      {"Del removes every value", {setInts({1, 2}), setBool(true), del(), del()}, {}, std::nullopt, {intHas(1, false)}},
  };
}

// A store together with the layout its answers are judged by; the two must match. `open` returns
// null when the store can't be set up, which SetUp reports as a failure.
struct StoreUnderTest {
  std::string name;
  Layout layout;
  // A new, open store keeping its data in `dir` when it needs a folder.
  std::function<std::shared_ptr<Plugin>(const Context&, const fs::path& dir)> open;
};

// GoogleTest prints the parameter through this operator; without it, messages would show the
// struct as raw bytes.
std::ostream& operator<<(std::ostream& os, const StoreUnderTest& s) { return os << s.name; }

template <typename T>
T firstOr(const std::vector<T>& v) {
  return v.empty() ? T{} : v.front();
}

// Runs one case on `key` of `store` and compares every read and probe with the expectation.
void runTypedCase(const Context& ctx, Plugin& store, Layout layout, const TypedCase& c, const std::string& key) {
  // Adds the case name to each failure reported below, since the table's cases all run inside one
  // test.
  SCOPED_TRACE(c.name);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    auto st = c.steps[i](ctx, store, key);
    // A failed step leaves only this function, so the reads of this case are skipped but the
    // caller's loop goes on to the next case.
    ASSERT_TRUE(st) << "step " << i << ": " << st.error().Message();
  }
  // The second expectation counts only if the layout asks for it and the case has one.
  // "SetStringList of nothing" has none, so both stores are compared with the same empty Reads.
  const Reads& want = layout == Layout::ColumnPerType && c.wantColumnPerType ? *c.wantColumnPerType : c.want;
  EXPECT_EQ(store.GetStringList(ctx, key).value(), want.strings);
  EXPECT_EQ(store.GetIntList(ctx, key).value(), want.ints);
  EXPECT_EQ(store.GetFloatList(ctx, key).value(), want.floats);
  // From here on the expected values are derived: setInts({7, 9, -3}) must give 7 from GetInt and
  // "" from GetString in either layout.
  EXPECT_EQ(store.GetString(ctx, key).value(), firstOr(want.strings));
  EXPECT_EQ(store.GetInt(ctx, key).value(), firstOr(want.ints));
  EXPECT_EQ(store.GetFloat(ctx, key).value(), firstOr(want.floats));
  EXPECT_EQ(store.GetBool(ctx, key).value(), want.boolean);
  for (const auto& p : c.probes) EXPECT_EQ(p.ask(ctx, store, key), p.want) << p.what;
}

// Gives each store under test a fresh folder and one open instance, which all the cases then
// share.
class TypedSettingsTable : public ::testing::TestWithParam<StoreUnderTest> {
protected:
  void SetUp() override {
    // The process id and a random number keep test processes that run at the same time out of each
    // other's folders.
    dir = fs::temp_directory_path() / fmt::format("vesk-typed-table-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir);
    store = GetParam().open(ctx, dir);
    // A fatal failure here makes GoogleTest skip the test body, so the body may use `store`
    // without checking it.
    ASSERT_TRUE(store);
  }
  void TearDown() override {
    // TearDown runs even after SetUp has failed, when `store` can still be null.
    if (store) {
      EXPECT_TRUE(store->Close(ctx));
    }
    // Lets go of the store before its folder is deleted.
    store.reset();
    fs::remove_all(dir);
  }

  Context ctx = Context::Background();
  fs::path dir;
  std::shared_ptr<Plugin> store;
};

// The cases run one after another in the same store without any clean-up between them. The index
// in the key is what keeps the values of one case out of the next.
TEST_P(TypedSettingsTable, EveryCase) {
  const auto cases = typedCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    // One key per case, in mixed case: keys are compared exactly.
    runTypedCase(ctx, *store, GetParam().layout, cases[i], fmt::format("Table|Case{}|Key", i));
  }
}

// Runs the table once per store. The last argument turns the store's name into the test's suffix,
// so a name may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Stores, TypedSettingsTable,
    ::testing::Values(
        StoreUnderTest{"SQLite", Layout::OneListPerKey,
                       [](const Context& ctx, const fs::path& dir) -> std::shared_ptr<Plugin> {
                         // Init has to succeed before Open is tried; a failure of either gives
                         // null.
                         auto s = New();
                         if (!s->Init(ctx) || !s->Open(ctx, {{"DatabaseDir", dir.string()}})) return nullptr;
                         return s;
                       }},
        StoreUnderTest{"InMemoryColumnPerType", Layout::ColumnPerType,
                       [](const Context& ctx, const fs::path&) -> std::shared_ptr<Plugin> {
                         // This store gets neither the folder nor any settings, as it keeps its
                         // data in memory.
                         auto s = std::make_shared<testsupport::memsettings::Store>();
                         if (!s->Init(ctx) || !s->Open(ctx, {})) return nullptr;
                         return s;
                       }}),
    [](const auto& info) { return info.param.name; });

// --- What only this store shows -------------------------------------------------------------

TEST_F(SQLiteStoreTest, KeysAreCaseSensitive) {
  openStore();
  ASSERT_TRUE(store->SetString(ctx, "Key", "upper"));
  ASSERT_TRUE(store->SetString(ctx, "key", "lower"));
  EXPECT_EQ(store->GetString(ctx, "Key").value(), "upper");
  EXPECT_EQ(store->GetString(ctx, "key").value(), "lower");
  // Deleting a key that differs only in case must succeed and still remove neither of the two.
  ASSERT_TRUE(store->Del(ctx, "KEY"));
  EXPECT_EQ(rows("SELECT name FROM names ORDER BY name"), (std::vector<std::string>{"Key", "key"}));
}

// Looks at the rows themselves, because the getters can't show positions or tell a NULL from a
// zero value.
TEST_F(SQLiteStoreTest, RowsCarryOnlyTheirOwnTypeAndTheirPositions) {
  openStore();
  // " X y " is stored as "xy" and the empty entry takes no position, so xy gets 0 and z gets 1.
  ASSERT_TRUE(store->SetStringList(ctx, "s", std::vector<std::string>{" X y ", "", "z"}));
  // Removing xy must not renumber the rest: z stays at 1, and the w appended next goes to 2.
  ASSERT_TRUE(store->StrListExclude(ctx, "s", "xy"));
  ASSERT_TRUE(store->StrListAppend(ctx, "s", "w"));
  ASSERT_TRUE(store->SetBool(ctx, "b", true));
  ASSERT_TRUE(store->SetFloat(ctx, "f", 0.5));
  ASSERT_TRUE(store->IntListAppend(ctx, "i", -2));
  // An empty set still leaves the name behind, just as excluding the last value does for "gone"
  // below.
  ASSERT_TRUE(store->SetStringList(ctx, "empty", std::vector<std::string>{}));
  ASSERT_TRUE(store->SetStringList(ctx, "gone", std::vector<std::string>{"a"}));
  ASSERT_TRUE(store->StrListExclude(ctx, "gone", "a"));
  // The LEFT JOIN keeps names that have no values, which appear as a row of NULLs. In the other
  // rows, only the column of the value's own type is filled.
  EXPECT_EQ(rows("SELECT names.name, seq, int_value, float_value, str_value, bool_value FROM names "
                 "LEFT JOIN param_values ON name_id = names.id ORDER BY names.name, seq"),
            (std::vector<std::string>{"b/0/NULL/NULL/NULL/1", "empty/NULL/NULL/NULL/NULL/NULL", "f/0/NULL/0.5/NULL/NULL",
                                      "gone/NULL/NULL/NULL/NULL/NULL", "i/0/-2/NULL/NULL/NULL", "s/1/NULL/NULL/z/NULL",
                                      "s/2/NULL/NULL/w/NULL"}));
  // Deleting a key must take its values along; the query counts values whose name no longer
  // exists.
  ASSERT_TRUE(store->Del(ctx, "s"));
  EXPECT_EQ(rows("SELECT count(*) FROM param_values WHERE name_id NOT IN (SELECT id FROM names)"),
            std::vector<std::string>{"0"});
}

TEST_F(SQLiteStoreTest, FailedSetKeepsTheOldValues) {
  openStore();
  ASSERT_TRUE(store->SetStringList(ctx, "k", std::vector<std::string>{"old1", "old2"}));
  // The trigger accepts position 0 and refuses position 1, so the set fails when part of the new
  // list has already been accepted. It is created after the first set, which would otherwise fail
  // as well.
  exec("CREATE TRIGGER second_fails BEFORE INSERT ON param_values WHEN NEW.seq = 1 "
       "BEGIN SELECT RAISE(ABORT, 'second insert refused'); END");
  auto st = store->SetStringList(ctx, "k", std::vector<std::string>{"new1", "new2"});
  ASSERT_FALSE(st);
  // Makes sure the set failed because of the trigger and not for some other reason.
  EXPECT_NE(st.error().Message().find("second insert refused"), std::string::npos) << st.error().Message();
  // The old list must come back whole, which shows that the set is undone as a unit: no new1, and
  // no old value missing.
  EXPECT_EQ(store->GetStringList(ctx, "k").value(), (std::vector<std::string>{"old1", "old2"}));
}

TEST_F(SQLiteStoreTest, BlankAppendAndExcludeTouchNoDatabase) {
  // The store is not open: any database access would fail with "pool is empty".
  EXPECT_TRUE(store->StrListAppend(ctx, "k", " \t "));
  EXPECT_TRUE(store->StrListExclude(ctx, "k", "   "));
  // The counterpart of the two calls above: a value that isn't blank does need the database, so
  // the closed store must refuse it.
  EXPECT_FALSE(store->StrListAppend(ctx, "k", "x"));
}

// A damaged file must not read as unset settings: the migration would copy empty values.
TEST_F(SQLiteStoreTest, ReadsOfADamagedFileFail) {
  openStore();
  ASSERT_TRUE(store->SetStringList(ctx, "k", std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(store->SetInt(ctx, "n", 7));
  // Closing lets SQLite move what is in the write-ahead log into the main file, where the test is
  // about to write. The check on the -wal file below confirms it.
  ASSERT_TRUE(store->Close(ctx));
  // The root page is where SQLite starts every search of the table, so damage there affects reads
  // of any key.
  const auto root = rows("SELECT rootpage FROM sqlite_master WHERE name = 'param_values'");
  const auto pageSize = rows("PRAGMA page_size");
  ASSERT_EQ(root.size(), 1u);
  ASSERT_FALSE(fs::exists(dir / "settingsdb.sqlite3-wal") && fs::file_size(dir / "settingsdb.sqlite3-wal") > 0)
      << "the pages must be in the main file";
  {
    // Opening for both reading and writing keeps the file's contents; output mode alone would
    // empty it. The enclosing block closes the stream, so the bytes are written out before the
    // store opens again.
    std::fstream f(dbPath(), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from 1, so page 5 with a page size of 4096 would start at byte 16384.
    f.seekp((std::stoll(root[0]) - 1) * std::stoll(pageSize[0]));
    // These bytes overwrite the page's header. Its first byte gives the page type, and 0xff is not
    // a valid one, so SQLite reports corruption instead of finding an empty table.
    const std::string garbage(64, '\xff');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  openStore();
  auto list = store->GetStringList(ctx, "k");
  ASSERT_FALSE(list) << "read " << list->size() << " values from a damaged table";
  // SQLite's message for a corrupt file is "database disk image is malformed".
  EXPECT_NE(list.error().Message().find("malformed"), std::string::npos) << list.error().Message();
  // These checks test whether the read succeeded, not the value: a 0 or "" returned as a success
  // would look like an unset key.
  EXPECT_FALSE(store->GetInt(ctx, "n"));
  EXPECT_FALSE(store->GetString(ctx, "k"));
  EXPECT_FALSE(store->GetBool(ctx, "k"));
  EXPECT_FALSE(store->GetFloatList(ctx, "k"));
  // "a" was stored above, so a working read would answer true.
  EXPECT_FALSE(store->StrListContains(ctx, "k", "a"));
}

// Five threads writing and reading at once, through two store objects on one file as two
// processes would, while the daily vacuum falls due: no BUSY errors, no lost or doubled writes.
TEST_F(SQLiteStoreTest, ConcurrentWritersNeitherFailNorLoseWrites) {
  openStore();
  // A second store object on the same file, so that writers meet across objects as well as within
  // one.
  auto other = newStore();
  ASSERT_TRUE(open(*other));
  // Two periods ahead is past the due time for both stores, whichever of them gets there first.
  now += 2 * vacuumPeriodSec;  // the first operations vacuum while the others write

  constexpr int kThreads = 5;
  constexpr int kRounds = 40;
  std::vector<std::string> failures;
  std::mutex mu;
  // Threads only collect messages here, under the lock; the main thread reports them after all
  // have finished.
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  {
    // A jthread joins when destroyed, so the end of this block waits for every thread. After that,
    // `failures` can be read without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while the threads are running.
      threads.emplace_back([&, t] {
        // Threads 0, 2 and 4 share one store object, and 1 and 3 the other.
        sqliteSetingsDb& s = t % 2 == 0 ? *store : *other;
        // Only this thread writes this key, so reading it back must give exactly what was just
        // set.
        const std::string own = fmt::format("own|{}", t);
        for (int r = 0; r < kRounds; ++r) {
          // Unique across threads as long as there are at most 1000 rounds: thread 3 in round 7
          // writes 3007. The count of distinct values below relies on it.
          const int64_t v = t * 1000 + r;
          if (auto st = s.IntListAppend(ctx, "shared", v); !st) fail(st.error().Message());
          if (auto st = s.SetIntList(ctx, own, std::vector<int64_t>{v, v + 1}); !st) fail(st.error().Message());
          auto got = s.GetIntList(ctx, own);
          if (!got) fail(got.error().Message());
          else if (*got != std::vector<int64_t>{v, v + 1}) fail(fmt::format("{} read back wrong", own));
          // An append must be visible to the thread that made it as soon as the call returns.
          if (!s.IntListContains(ctx, "shared", v)) fail(fmt::format("{} missing from shared", v));
          if (auto st = s.StrListAppend(ctx, "words", fmt::format("w{}", v)); !st) fail(st.error().Message());
        }
      });
    }
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(failures.empty());

  auto shared = store->GetIntList(ctx, "shared");
  ASSERT_TRUE(shared);
  // 5 threads times 40 rounds make 200 entries. Size alone isn't enough: one lost and one doubled
  // append would still give 200, but only 199 distinct values.
  EXPECT_EQ(shared->size(), size_t{kThreads * kRounds});
  std::set<int64_t> distinct(shared->begin(), shared->end());
  EXPECT_EQ(distinct.size(), size_t{kThreads * kRounds});
  // Positions must run from 0 to 199 without gaps or repeats, giving "200/0/199". Two appends that
  // took the same next position would lower the distinct count.
  EXPECT_EQ(rows("SELECT count(DISTINCT seq), min(seq), max(seq) FROM param_values "
                 "WHERE name_id = (SELECT id FROM names WHERE name = 'shared')"),
            std::vector<std::string>{fmt::format("{}/0/{}", kThreads * kRounds, kThreads * kRounds - 1)});
  EXPECT_EQ(store->GetStringList(ctx, "words")->size(), size_t{kThreads * kRounds});
  // The recorded time equals the advanced clock, which shows that the vacuum did fall due during
  // the run.
  EXPECT_EQ(rows("SELECT vacuum_time FROM system"), std::vector<std::string>{std::to_string(now.load())});
  EXPECT_TRUE(other->Close(ctx));
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::sqlite
