// The plug-in object's domain settings, mailbox lists and usage, recovery folder, sent counters and
// global rules on the throwaway PostgreSQL, with the real settings stores: PostgreSQL (with its
// task queue and a registered "delete_messages" handler) and SQLite (no queue).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/errors/error.hpp"
#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailbox_test_fixture.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"
#include "internal/types/jobs.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {
namespace {

namespace fs = std::filesystem;
namespace pgdb = common::pgdb;
using sql::JournalCapture;
using sql::Strings;
using sql::Text;

constexpr std::string_view kDomain = "example.org";
constexpr std::string_view kOther = "other.org";  // listed, same database, no mailbox
// Both addresses are in kDomain, and anna sorts before ivan. Expected mailbox lists and the order
// of the counter reset rely on that.
const std::string kIvan = "ivan@example.org";
const std::string kAnna = "anna@example.org";

// Picks the active settings store, and with it which way ClearRecovery goes: through queued tasks
// or by direct deletion.
enum class Store { PostgreSQL, SQLite };

// GoogleTest builds the test's name from this text, so it must be unique for each value and hold
// nothing but letters, digits and underscores.
std::string StoreName(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::PostgreSQL ? "PostgreSQLSettings" : "SQLiteSettings";
}

// Rules made here share one fixed condition and differ by name, so a list can be checked through
// its names alone.
types::RuleStruct Rule(std::string name) {
  types::RuleStruct r;
  r.Name = std::move(name);
  r.Condition = types::RuleConditionStruct{
      .Op = "and", .Conditions = std::vector<std::vector<std::string>>{{"from", "contains", "x"}}};
  return r;
}

// Joins the names in list order: rules c and a give "c,a", and an empty list gives an empty
// string.
std::string Names(const std::vector<types::RuleStruct>& rules) {
  std::string out;
  for (const auto& r : rules) out += (out.empty() ? "" : ",") + r.Name;
  return out;
}

// Gives each test two throwaway databases, one for mail and one for settings, with both settings
// stores open. A test first calls Use to choose the store, then Mailbox to create mailboxes, then
// Fill to add messages, since each step needs what the one before it made.
class AdminTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Returning here leaves ready false, and the tests look at that flag first and return at once.
    if (!testsupport::pgtest::RequireServer()) return;
    auto mailDb = testsupport::pgtest::TempDatabase::Create("vesk_pg_admin_mail");
    ASSERT_TRUE(mailDb) << mailDb.error().Message();
    mail.emplace(std::move(*mailDb));
    auto settingsDb = testsupport::pgtest::TempDatabase::Create("vesk_pg_admin_settings");
    ASSERT_TRUE(settingsDb) << settingsDb.error().Message();
    settingsData.emplace(std::move(*settingsDb));

    // The process id and a random number keep runs at the same time from sharing a SQLite
    // directory.
    dir = fs::temp_directory_path() / fmt::format("vesk-pg-admin-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir);
    ASSERT_TRUE(sqliteStore->Open(ctx, {{"DatabaseDir", dir.string()}}));
    pgStore->Init(ctx);
    auto st = pgStore->Open(ctx, settingsData->StoreParams());
    ASSERT_TRUE(st) << st.error().Message();
    // This pool connects straight to the mail database, past the storage object and past any
    // proxy, so it still works when a test cuts the storage's connection.
    auto pool = pgdb::Pool::New(mail->PoolConfig(2));
    ASSERT_TRUE(pool) << pool.error().Message();
    admin.emplace(std::move(*pool));
    // The record of migrated mailboxes outlives a test, while each test gets a new database under
    // the same addresses. Without this, a mailbox prepared earlier could pass for migrated in a
    // database that has none of its tables.
    for (const auto& address : {kIvan, kAnna}) migrate::migratedState().DeleteMigrated(tools::GetPrefix(address));
    // Set last, so an assertion that fails anywhere above also leaves the flag false.
    ready = true;
  }
  // GoogleTest runs this even after SetUp stopped early, so it has to cope with members that were
  // never filled.
  void TearDown() override {
    // The active store is a global setting, so it is detached before the stores behind it are
    // closed.
    settingsdb::Settings.Set(nullptr);
    (void)sqliteStore->Close(ctx);
    (void)pgStore->Close(ctx);
    for (const auto& address : {kIvan, kAnna}) migrate::migratedState().DeleteMigrated(tools::GetPrefix(address));
    // The path is still empty when SetUp returned before making the directory.
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Makes the store active, writes the two domains' records into it (the mail database reached
  // at `port`, the server's own when not given) and initialises the storage object.
  void Use(Store kind, std::optional<int> port = std::nullopt, bool withHandler = true) {
    // PostgreSQL tests need a registered handler before anything can be queued; passing
    // withHandler as false leaves it out to provoke the queueing error.
    if (kind == Store::PostgreSQL) {
      settingsdb::Settings.Set(pgStore);
      if (withHandler) {
        // The store's clock never moves, so the handler never runs and the queue can be read back.
        auto st = pgStore->RegisterBGTaskQueueHandler(
            ctx, "mailstorage", "delete_messages",
            [](const Context&, const types::BGTask&) -> Status { return Fail(NewError("must not run")); },
            nullptr, 10);
        ASSERT_TRUE(st) << st.error().Message();
      }
    } else {
      // This store has no task queue, so there is no handler to register.
      settingsdb::Settings.Set(sqliteStore);
    }
    // Both domains get the same parameters and so the same mail database, which lets a test see
    // whether an operation on one touches the other's rows.
    for (const auto domain : {kDomain, kOther}) {
      auto st = settings::Set(ctx, sdbPluginRoot, domain, Params(port));
      ASSERT_TRUE(st) << st.error().Message();
    }
    // Comes after the active store has been set and the domain records written, so the storage
    // object starts with its settings in place.
    ASSERT_TRUE(storage.Init(ctx));
  }

  // Values differ from one another, such as 1024, 50 and 80, so that an operation reading the
  // wrong key gives a visibly wrong answer.
  StorageParams Params(std::optional<int> port) const {
    const auto& s = mail->GetServer();
    StorageParams p = settings::EmptyParams();
    p.AccessKey = "KeyA";
    p.Host = s.host;
    p.Port = port.value_or(s.port);
    p.MboxesDb = mail->Name();
    p.User = s.user;
    p.Pass = s.password;
    p.MaxConn = 4;
    p.DefaultUserQuota = 1024;
    p.TrashAdditionalQuota = 50;
    p.QuotaNotifyThreshold = 80;
    p.RecoveryEnabled = true;
    p.SmartHost = types::SmartHost{.Host = "relay.example.org", .Port = 587, .User = "relay", .Pass = "secret"};
    // Recovery is left empty on purpose: the expected name "__RECOVERY__" then comes from the
    // default and not from this record.
    p.IMAPDefaultFolders = {{"Archive", "Archive"}, {"Drafts", "Drafts"}, {"Junk", "Junk"},
                            {"Sent", "Sent"},       {"Trash", "Trash"},   {"Recovery", ""}};
    return p;
  }

  // A registered mailbox with its tables, flags and the folders INBOX and `folders`.
  void Mailbox(const std::string& address, const Strings& folders = {}) {
    const std::string prefix = tools::GetPrefix(address);
    // Registration goes to the main database, hence the empty prefix; the later statements work on
    // the mailbox's own tables.
    auto main = storagePools.Get(ctx, kDomain, "");
    ASSERT_TRUE(main) << main.error().Message();
    // A failed assertion ends this helper but not its caller, so calls are wrapped in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(sql::RegisterMbox(ctx, **main, kDomain, address, prefix, "KeyA"));
    // Has to precede the flags and folders below, which are written into the mailbox's prefixed
    // tables.
    ASSERT_TRUE(storage.PrepareInbox(ctx, kDomain, address));
    ASSERT_TRUE(sql::CreateDefaultFlags(ctx, storagePools, kDomain, prefix));
    ASSERT_TRUE(sql::AddFolder(ctx, storagePools, kDomain, prefix, "INBOX", false));
    for (const auto& f : folders) ASSERT_TRUE(sql::AddFolder(ctx, storagePools, kDomain, prefix, f, false));
  }
  // `n` live messages of `size` bytes appended to the folder.
  void Fill(const std::string& address, std::string_view folder, int n, int size) {
    const std::string p = tools::GetPrefix(address);
    // Numbering continues from the folder's highest uid and num, or from 0 when it is empty: three
    // messages get 1 to 3, and two more would get 4 and 5. The subqueries see the table as it was
    // before the insert, so the maximum stays fixed while g counts up.
    Exec(fmt::format("insert into \"{0}_message\"(folder_id, date, size, uid, num) select f.id, 1000 + g, {3}, "
                     "coalesce((select max(uid) from \"{0}_message\" where folder_id = f.id), 0) + g, "
                     "coalesce((select max(num) from \"{0}_message\" where folder_id = f.id), 0) + g "
                     "from \"{0}_folder\" f, generate_series(1, {2}) g where f.name = '{1}' order by g",
                     p, folder, n, size));
    // Adds a flag row for messages that have none yet, so a second Fill does not duplicate the
    // rows of the first.
    Exec(fmt::format("insert into \"{0}_message_flag\"(message_id) select id from \"{0}_message\" "
                     "where id not in (select message_id from \"{0}_message_flag\")",
                     p));
    // Plain inserts do not keep the folder counters, so they are recomputed here for the mailbox's
    // folders. Three messages in INBOX give msg_count 3 and uid_next 4; an empty folder gets 0 and
    // 1.
    Exec(fmt::format("update \"{0}_folder\" f set msg_count = (select count(*) from \"{0}_message\" "
                     "where folder_id = f.id and not deleted), uid_next = coalesce((select max(uid) + 1 from "
                     "\"{0}_message\" where folder_id = f.id), 1)",
                     p));
  }

  // A failing statement ends this helper and marks the test failed, but the calling test goes on
  // to its next line.
  void Exec(const std::string& sql) {
    auto r = admin->Exec(ctx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // The first column of the first row ("none" without a row), as psql would show it.
  std::string One(const std::string& sql) {
    auto rows = admin->Query(ctx, sql);
    // An error is returned as text, so the caller's comparison fails and shows the database's
    // message.
    if (!rows) return "error: " + rows.error().Message();
    if (rows->Empty()) return "none";
    // A null value reads "NULL", which keeps it apart from "none" for a missing row and from an
    // empty string.
    return (*rows)[0].At<std::optional<std::string>>(0).value().value_or("NULL");
  }
  // Builds the quoted name of one of the mailbox's tables; the quotes keep the prefix exactly as
  // derived, whatever characters and case it has.
  std::string Of(const std::string& address, std::string_view table) {
    return fmt::format("\"{}_{}\"", tools::GetPrefix(address), table);
  }
  // The tasks of the PostgreSQL store's queue, oldest first.
  std::vector<types::BGTask> Tasks() {
    // One page of 100 tasks is read, so a test that queued more would not see the rest.
    types::Pagination page;
    page.PageNum = 1;
    page.PageSize = 100;
    // Asks the PostgreSQL store whichever store is active. With SQLite active, an empty answer
    // therefore shows that nothing leaked into the other queue.
    auto tasks = pgStore->GetBGTasksFromQueue(ctx, page);
    EXPECT_TRUE(tasks) << tasks.error().Message();
    // A failed read has been recorded by the expectation above; the empty list just lets the test
    // carry on.
    return tasks ? tasks->first : std::vector<types::BGTask>{};
  }

  bool ready = false;
  // The storage's pools are made on the process's root context.
  Context ctx = WithValue(Context::Background(), common::helpers::kIsRootContextKey, true);
  // Members are destroyed in reverse order, so both databases outlive the pools and the storage
  // object declared below them.
  std::optional<testsupport::pgtest::TempDatabase> mail;
  std::optional<testsupport::pgtest::TempDatabase> settingsData;
  fs::path dir;
  // Must stay above pgStore, whose initialiser copies this pointer: members are initialised in the
  // order of their declaration.
  std::shared_ptr<testsupport::manualclock::ManualClock> clock =
      std::make_shared<testsupport::manualclock::ManualClock>();
  std::shared_ptr<settingsdb::sqlite::sqliteSetingsDb> sqliteStore =
      std::make_shared<settingsdb::sqlite::sqliteSetingsDb>();
  std::shared_ptr<settingsdb::pgsql::pgsqlSettingsDb> pgStore =
      std::make_shared<settingsdb::pgsql::pgsqlSettingsDb>(settingsdb::pgsql::Clocks{.steady = clock, .wall = {}});
  std::optional<pgdb::Pool> admin;  // the test's own look at the mail database
  pgStorage storage;
  pool::Pool storagePools{sdbPluginRoot};  // the test's own registry, for the fixture's statements
};

// --- Every operation through the interface -----------------------------------------------------

class AdminOperationsTest : public AdminTest, public ::testing::WithParamInterface<Store> {};

// One row: the operation through the interface, its answer as text ("error: <text>" on failure),
// and what psql or the store then shows, when the operation changes something.
struct OpCase {
  std::string name;
  // Takes the plug-in interface rather than the concrete class, so the call goes through the
  // virtual operation.
  std::function<std::string(Plugin&)> run;
  std::string want;
  // Left null for operations that change nothing; wantChecked is compared only when this is set.
  std::function<std::string()> check = nullptr;
  std::string wantChecked = "";
};

// The type has to be named at the call: a lambda is no std::function, so T cannot be deduced from
// the second argument.
template <typename T>
std::string Answer(const Result<T>& r, const std::function<std::string(const T&)>& show) {
  if (!r) return "error: " + Text(r.error());
  return show(*r);
}
// Chosen for operations that return a status without a value; success reads "ok".
std::string Answer(const Status& st) { return st ? "ok" : "error: " + Text(st.error()); }
std::string Num(const int64_t& v) { return std::to_string(v); }

TEST_P(AdminOperationsTest, EachOperationGivesItsAnswerOnAPreparedDomain) {
  if (!ready) return;
  Use(GetParam());
  ASSERT_NO_FATAL_FAILURE(Mailbox(kIvan, {"__RECOVERY__"}));
  ASSERT_NO_FATAL_FAILURE(Mailbox(kAnna));
  // Sizes are chosen so that sums cannot be confused: 3 times 100 is 300 bytes in INBOX, and 2
  // times 7 is 14 in the recovery folder.
  Fill(kIvan, "INBOX", 3, 100);
  Fill(kIvan, "__RECOVERY__", 2, 7);
  // No message is deleted, so an answer of 4 can come from nowhere but the folder's stored
  // counter.
  Exec(fmt::format("update {} set deleted_count = 4 where name = 'INBOX'", Of(kIvan, "folder")));
  // Leaves one active and one archived mailbox, which GetMboxCount must report as "1 1" and
  // GetMailboxes must still list.
  Exec(fmt::format("update mailboxes set archived = true where email = '{}'", kAnna));
  // Only the ClearRecovery row expects something different for the two stores.
  const bool queue = GetParam() == Store::PostgreSQL;
  Plugin& p = storage;
  const std::vector<types::RuleStruct> rules{Rule("first"), Rule("second")};

  // Rows run in this order on one domain and build on each other: the hide flag, the counters and
  // the rules are written by one row and read back by a following one. Moving a row can change
  // what later rows should expect.
  const std::vector<OpCase> cases = {
      {"GetDefaultQuota", [&](Plugin& s) { return Answer<int64_t>(s.GetDefaultQuota(ctx, kDomain), Num); }, "1024"},
      {"GetTrashAdditionalQuota",
       [&](Plugin& s) { return Answer<int64_t>(s.GetTrashAdditionalQuota(ctx, kDomain), Num); }, "50"},
      {"GetQuotaThreshold", [&](Plugin& s) { return Answer<int64_t>(s.GetQuotaThreshold(ctx, kDomain), Num); },
       "80"},
      {"GetSmartHost",
       [&](Plugin& s) {
         return Answer<std::optional<types::SmartHost>>(s.GetSmartHost(ctx, kDomain), [](const auto& h) {
           return h ? fmt::format("{}:{} {}/{}", h->Host, h->Port, h->User, h->Pass) : "none";
         });
       },
       "relay.example.org:587 relay/secret"},
      {"GetHost", [&](Plugin& s) { return Answer<std::string>(s.GetHost(ctx, kDomain), [](auto& h) { return h; }); },
       mail->GetServer().host},
      {"IsRecoveryEnabled",
       [&](Plugin& s) {
         return Answer<bool>(s.IsRecoveryEnabled(ctx, kDomain), [](const bool& b) { return b ? "true" : "false"; });
       },
       "true"},
      {"GetRecoveryName",
       [&](Plugin& s) { return Answer<std::string>(s.GetRecoveryName(ctx, kDomain), [](auto& n) { return n; }); },
       "__RECOVERY__"},
      {"GetSharedFolderRoot",
       [&](Plugin& s) { return Answer<std::string>(s.GetSharedFolderRoot(ctx, kDomain), [](auto& n) { return n; }); },
       "Общие папки"},
      {"GetSystemFolders",
       [&](Plugin& s) {
         // The recovery folder stands between Junk and Sent because the order follows the roles,
         // where Recovery comes after Junk. By name, "__RECOVERY__" would come last.
         return Answer<std::vector<std::string>>(s.GetSystemFolders(ctx, kDomain),
                                                 [](auto& l) { return fmt::format("{}", fmt::join(l, ",")); });
       },
       "INBOX,Archive,Drafts,Junk,__RECOVERY__,Sent,Trash"},
      {"GetMailboxes",
       [&](Plugin& s) {
         // Shows the addresses in list order, then the number that comes with the page.
         return Answer<Page<types::Mbox>>(s.GetMailboxes(ctx, kDomain, "", types::Pagination{}), [](auto& page) {
           std::string out;
           for (const auto& mb : page.first) out += mb.Email + (mb.Archived ? "(archived) " : " ");
           return out + std::to_string(page.second);
         });
       },
       "anna@example.org(archived) ivan@example.org 2"},
      {"GetMboxCount",
       [&](Plugin& s) {
         return Answer<MboxCount>(s.GetMboxCount(ctx, kDomain),
                                  [](auto& c) { return fmt::format("{} {}", c.Active, c.Archived); });
       },
       "1 1"},
      {"GetMboxInfo",
       [&](Plugin& s) {
         // The recovery folder's two messages are in neither the message count nor the used bytes;
         // they appear as the 14 recovery bytes alone.
         return Answer<MboxInfo>(s.GetMboxInfo(ctx, kDomain, kIvan), [](auto& i) {
           return fmt::format("{} {} {}", i.MsgCount, i.UsedBytes, i.RecoveryBytes);
         });
       },
       "3 300 14"},
      {"GetDeletedMsgCount",
       [&](Plugin& s) { return Answer<uint64_t>(s.GetDeletedMsgCount(ctx, kDomain, "ivan", "INBOX"),
                                                [](auto& n) { return std::to_string(n); }); },
       "4"},
      {"SetRecoveryHide", [&](Plugin& s) { return Answer(s.SetRecoveryHide(ctx, kDomain, kIvan, true)); }, "ok",
       [&] { return One(fmt::format("select hide::text from {} where name = '__RECOVERY__'", Of(kIvan, "folder"))); },
       "true"},
      {"GetRecoveryHide",
       [&](Plugin& s) {
         return Answer<bool>(s.GetRecoveryHide(ctx, kDomain, kIvan), [](const bool& b) { return b ? "true" : "false"; });
       },
       "true"},
      {"ClearRecovery", [&](Plugin& s) { return Answer(s.ClearRecovery(ctx, kDomain, kIvan)); }, "ok",
       [&] {
         // With a queue both rows remain, marked deleted, and their two ids fit in one task: "2 of
         // 2 queued 1". Without one the rows are gone at once: "0 of 0 queued 0".
         return One(fmt::format("select count(*) filter (where m.deleted) || ' of ' || count(*) from {} m join {} f "
                                "on f.id = m.folder_id where f.name = '__RECOVERY__'",
                                Of(kIvan, "message"), Of(kIvan, "folder"))) +
                " queued " + std::to_string(queue ? Tasks().size() : 0);
       },
       queue ? "2 of 2 queued 1" : "0 of 0 queued 0"},
      {"IncDailySentMsgCount", [&](Plugin& s) { return Answer(s.IncDailySentMsgCount(ctx, kDomain, kIvan, 2, 3)); },
       "ok",
       [&] { return One(fmt::format("select internal_count || ' ' || external_count from {}",
                                    Of(kIvan, "daily_sent_msg_count"))); },
       "2 3"},
      {"GetInternalDailySentMsgCount",
       [&](Plugin& s) { return Answer<int64_t>(s.GetInternalDailySentMsgCount(ctx, kDomain, kIvan), Num); }, "2"},
      {"GetExternalDailySentMsgCount",
       [&](Plugin& s) { return Answer<int64_t>(s.GetExternalDailySentMsgCount(ctx, kDomain, kIvan), Num); }, "3"},
      {"ResetDailySentMsgCount", [&](Plugin& s) { return Answer(s.ResetDailySentMsgCount(ctx, kDomain)); }, "ok",
       [&] { return One(fmt::format("select internal_count || ' ' || external_count from {}",
                                    Of(kIvan, "daily_sent_msg_count"))); },
       "0 0"},
      {"SaveGlobalRules", [&](Plugin& s) { return Answer(s.SaveGlobalRules(ctx, kDomain, rules)); }, "ok",
       [&] { return One("select string_agg(domain || ':' || (rule::jsonb->>'Name'), ',' order by id) from global_rules"); },
       "example.org:first,example.org:second"},
      {"GetParsedGlobalRules",
       [&](Plugin& s) { return Answer<std::vector<types::RuleStruct>>(s.GetParsedGlobalRules(ctx, kDomain), Names); },
       "first,second"},
      {"SaveOutgoingGlobalRules",
       [&](Plugin& s) { return Answer(s.SaveOutgoingGlobalRules(ctx, kDomain, std::span(rules).subspan(1))); }, "ok",
       [&] { return One("select string_agg(rule::jsonb->>'Name', ',' order by id) from outgoing_global_rules"); },
       "second"},
      {"GetParsedOutgoingGlobalRules",
       [&](Plugin& s) {
         return Answer<std::vector<types::RuleStruct>>(s.GetParsedOutgoingGlobalRules(ctx, kDomain), Names);
       },
       "second"},
  };
  for (const auto& c : cases) {
    // Adds the operation's name to any failure message, since all rows share the same assertion
    // lines.
    SCOPED_TRACE(c.name);
    const std::string got = c.run(p);
    // Checked separately so that an operation the storage class does not provide is plain to see
    // and not taken for a wrong value.
    EXPECT_NE(got, "error: not implemented");
    EXPECT_EQ(got, c.want);
    if (c.check) {
      // Looks at the database or the queue after the operation has run, so a call that says "ok"
      // but changes nothing is caught.
      EXPECT_EQ(c.check(), c.wantChecked);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, AdminOperationsTest, ::testing::Values(Store::PostgreSQL, Store::SQLite),
                         StoreName);

// --- Domain settings ---------------------------------------------------------------------------

TEST_F(AdminTest, DomainSettingsEdgeCases) {
  if (!ready) return;
  Use(Store::SQLite);
  // Direct access to the active store lets the test write single keys that settings::Set would not
  // leave in such a state.
  auto store = settingsdb::Settings.Get();
  const std::string nowhere = "nowhere.org";
  // A key is the plug-in root, the domain and the setting's name joined by bars.
  const std::string key = sdbPluginRoot + "|" + nowhere + "|";

  // A domain not listed: "unknown domain", even with its keys stored; the threshold has no list test.
  ASSERT_TRUE(store->SetInt(ctx, key + "DefaultUserQuota", 5));
  ASSERT_TRUE(store->SetInt(ctx, key + "TrashAdditionalQuota", 5));
  ASSERT_TRUE(store->SetString(ctx, key + "SmartHost|Host", "relay"));
  EXPECT_EQ(Text(storage.GetDefaultQuota(ctx, nowhere).error()), "unknown domain");
  EXPECT_EQ(Text(storage.GetTrashAdditionalQuota(ctx, nowhere).error()), "unknown domain");
  EXPECT_EQ(Text(storage.GetSmartHost(ctx, nowhere).error()), "unknown domain");
  EXPECT_EQ(Text(storage.GetHost(ctx, nowhere).error()), "unknown domain");
  // An empty optional means the key is not written at all, which is a different case from a stored
  // zero.
  struct Threshold {
    std::optional<int64_t> stored;
    int64_t want;
  };
  // The unset case has to come first, because the other two write the key and nothing removes it
  // again.
  for (const auto& [stored, want] : {Threshold{std::nullopt, 90}, Threshold{0, 90}, Threshold{70, 70}}) {
    if (stored) {
      ASSERT_TRUE(store->SetInt(ctx, key + "QuotaNotifyThreshold", *stored));
    }
    EXPECT_EQ(storage.GetQuotaThreshold(ctx, nowhere), want) << stored.value_or(-1);
  }

  // No relay host: none, without error.
  ASSERT_TRUE(store->SetString(ctx, sdbPluginRoot + "|other.org|SmartHost|Host", ""));
  auto noRelay = storage.GetSmartHost(ctx, kOther);
  ASSERT_TRUE(noRelay) << noRelay.error().Message();
  // A successful empty answer is how a caller tells "no relay" from a failed lookup.
  EXPECT_EQ(*noRelay, std::nullopt);

  // The recovery name is stored once when unset; names come back in modified UTF-7, except the
  // shared root's.
  const std::string recoveryKey = sdbPluginRoot + "|other.org|Recovery";
  ASSERT_TRUE(store->SetString(ctx, recoveryKey, ""));
  EXPECT_EQ(storage.GetRecoveryName(ctx, kOther), "__RECOVERY__");
  // Shows that the getter itself wrote the default, which the next call then finds in the store.
  EXPECT_EQ(store->GetString(ctx, recoveryKey), "__RECOVERY__");
  EXPECT_EQ(storage.GetRecoveryName(ctx, kOther), "__RECOVERY__");
  ASSERT_TRUE(store->SetString(ctx, recoveryKey, "Удалённые"));
  EXPECT_EQ(storage.GetRecoveryName(ctx, kOther), "&BCMENAQwBDsEUQQ9BD0ESwQ1-");
  // The encoding is applied to the answer alone; the stored name stays readable text.
  EXPECT_EQ(store->GetString(ctx, recoveryKey), "Удалённые");
  EXPECT_EQ(storage.GetSharedFolderRoot(ctx, kOther), "Общие папки");
  ASSERT_TRUE(store->SetString(ctx, sdbPluginRoot + "|other.org|SharedRoot", "Общее"));
  EXPECT_EQ(storage.GetSharedFolderRoot(ctx, kOther), "Общее");

  ASSERT_TRUE(store->SetString(ctx, sdbPluginRoot + "|other.org|Trash", "Корзина"));
  // An emptied role must still take a place in the list, which the empty string in the expected
  // result shows.
  ASSERT_TRUE(store->SetString(ctx, sdbPluginRoot + "|other.org|Junk", ""));
  auto folders = storage.GetSystemFolders(ctx, kOther);
  ASSERT_TRUE(folders) << folders.error().Message();
  // INBOX and six roles make seven, with the empty Junk counted.
  ASSERT_EQ(folders->size(), 7u);
  EXPECT_EQ(folders->front(), "INBOX");
  // The roles after INBOX are sorted before comparing, so this check does not depend on their
  // order.
  Strings rest(folders->begin() + 1, folders->end());
  std::ranges::sort(rest);
  EXPECT_EQ(rest, (Strings{"", "&BBoEPgRABDcEOAQ9BDA-", "&BCMENAQwBDsEUQQ9BD0ESwQ1-", "Archive", "Drafts", "Sent"}));

  // The record read by GetHost gives a domain without an access key a new one, stored.
  ASSERT_TRUE(store->SetString(ctx, sdbPluginRoot + "|other.org|AccessKey", ""));
  EXPECT_EQ(storage.GetHost(ctx, kOther), mail->GetServer().host);
  // A failed or missing read becomes an empty string of size 0 and fails the comparison instead of
  // throwing.
  EXPECT_EQ(store->GetString(ctx, sdbPluginRoot + "|other.org|AccessKey").value_or("").size(), 8u);
}

// --- Recovery ----------------------------------------------------------------------------------

TEST_F(AdminTest, ClearRecoveryQueuesTasksOfAtMostAThousandIds) {
  if (!ready) return;
  Use(Store::PostgreSQL);
  ASSERT_NO_FATAL_FAILURE(Mailbox(kIvan, {"__RECOVERY__"}));
  // Two full tasks of 1000 and a remainder of 500 cover both the limit and the last, shorter task.
  Fill(kIvan, "__RECOVERY__", 2500, 10);
  Fill(kIvan, "INBOX", 3, 10);
  // Taken before the call, so the queued ids are compared with what the folder held and not with
  // what the call left.
  const std::string ids = One(fmt::format("select string_agg(m.id::text, ',' order by m.id) from {} m join {} f on "
                                          "f.id = m.folder_id where f.name = '__RECOVERY__'",
                                          Of(kIvan, "message"), Of(kIvan, "folder")));

  // The address in another case reaches the same mailbox; the tasks carry it lower-cased.
  ASSERT_TRUE(storage.ClearRecovery(ctx, kDomain, "Ivan@Example.ORG"));
  // The tasks in the order of their ids.
  std::map<uint64_t, types::DeleteMessagesTask> tasks;
  for (const auto& t : Tasks()) {
    EXPECT_EQ(t.Method, "delete_messages");
    EXPECT_EQ(t.ModuleID, "mailstorage");
    types::DeleteMessagesTask task;
    ASSERT_TRUE(task.Unmarshal(t.Data)) << t.Data;
    // Guards the call to front below, which needs a list with at least one id.
    ASSERT_TRUE(task.MessagesIds && !task.MessagesIds->empty()) << t.Data;
    // Keying by the first id sorts the tasks by their ids, whatever order the queue returns them
    // in.
    tasks[task.MessagesIds->front()] = task;
  }
  ASSERT_EQ(tasks.size(), 3u);
  std::vector<size_t> sizes;
  Strings queued;
  for (const auto& [first, t] : tasks) {
    EXPECT_EQ(t.Email, kIvan);
    EXPECT_EQ(t.Folder, "__RECOVERY__");
    // The messages are in the recovery folder already, so the tasks must remove them and not move
    // them there once more.
    EXPECT_FALSE(t.MoveToRecovery);
    sizes.push_back(t.MessagesIds->size());
    for (const auto id : *t.MessagesIds) queued.push_back(std::to_string(id));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  // Joining the tasks in key order must give the folder's original list exactly, which rules out
  // an id lost, repeated or out of place.
  EXPECT_EQ(fmt::format("{}", fmt::join(queued, ",")), ids);
  // The rows stay, marked, for the tasks; the other folders are untouched.
  EXPECT_EQ(One(fmt::format("select string_agg(f.name || ':' || m.deleted || ':' || m.n, ' ' order by f.name) from "
                            "(select folder_id, deleted, count(*) as n from {} group by 1, 2) m join {} f on "
                            "f.id = m.folder_id",
                            Of(kIvan, "message"), Of(kIvan, "folder"))),
            "INBOX:false:3 __RECOVERY__:true:2500");
  // The folder already counts as empty for a client, although its 2500 rows still wait for the
  // tasks.
  EXPECT_EQ(One(fmt::format("select msg_count from {} where name = '__RECOVERY__'", Of(kIvan, "folder"))), "0");
}

TEST_F(AdminTest, ClearRecoveryWithoutAQueueDeletesAtOnce) {
  if (!ready) return;
  Use(Store::SQLite);
  ASSERT_NO_FATAL_FAILURE(Mailbox(kIvan, {"__RECOVERY__"}));
  Fill(kIvan, "__RECOVERY__", 2500, 10);
  Fill(kIvan, "INBOX", 3, 10);
  ASSERT_TRUE(storage.ClearRecovery(ctx, kDomain, kIvan));
  // One entry is printed for each remaining row, so three INBOX entries and nothing else mean that
  // the recovery rows are gone, not just marked.
  EXPECT_EQ(One(fmt::format("select string_agg(f.name || ':' || m.deleted, ' ') from {} m join {} f on "
                            "f.id = m.folder_id",
                            Of(kIvan, "message"), Of(kIvan, "folder"))),
            "INBOX:false INBOX:false INBOX:false");
  EXPECT_TRUE(Tasks().empty());
}

TEST_F(AdminTest, ClearRecoveryEndsAtTheFirstQueueingFailure) {
  if (!ready) return;
  // Without the handler the PostgreSQL store refuses the task, which makes queueing fail without
  // disturbing the database.
  Use(Store::PostgreSQL, std::nullopt, /*withHandler=*/false);
  ASSERT_NO_FATAL_FAILURE(Mailbox(kIvan, {"__RECOVERY__"}));
  Fill(kIvan, "__RECOVERY__", 5, 10);
  auto st = storage.ClearRecovery(ctx, kDomain, kIvan);
  ASSERT_FALSE(st);
  // The store's own message must come through unchanged, naming both the method and the module.
  EXPECT_EQ(Text(st.error()),
            "task handler for method \"delete_messages\" not registered by module with id \"mailstorage\"");
  EXPECT_TRUE(Tasks().empty());
}

// --- Sent counters -----------------------------------------------------------------------------

TEST_F(AdminTest, ResetStopsAtTheFirstFailureInAddressOrder) {
  if (!ready) return;
  Use(Store::SQLite);
  EXPECT_TRUE(storage.ResetDailySentMsgCount(ctx, kOther));  // no mailboxes: nothing to do

  const std::string zoe = "zoe@example.org";
  // SetUp and TearDown forget just ivan and anna, so this third address is cleared by hand here
  // and again at the end.
  migrate::migratedState().DeleteMigrated(tools::GetPrefix(zoe));
  for (const auto& address : {kAnna, kIvan, zoe}) {
    ASSERT_NO_FATAL_FAILURE(Mailbox(address));
    // The counters are raised before the trigger exists, since it would refuse later updates of
    // ivan's row.
    ASSERT_TRUE(storage.IncDailySentMsgCount(ctx, kDomain, address, 1, 1));
  }
  Exec("create function refuse() returns trigger language plpgsql as $$ begin raise exception 'refused'; end $$");
  // The trigger sits on ivan's table alone, so the reset works for anna, fails for ivan and never
  // gets to zoe.
  Exec(fmt::format("create trigger refuse before update on {} for each row execute function refuse()",
                   Of(kIvan, "daily_sent_msg_count")));
  auto st = storage.ResetDailySentMsgCount(ctx, kDomain);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("refused"), std::string::npos) << st.error().Message();
  Strings counts;
  for (const auto& address : {kAnna, kIvan, zoe}) {
    counts.push_back(Answer<int64_t>(storage.GetExternalDailySentMsgCount(ctx, kDomain, address), Num));
  }
  // In the order anna, ivan, zoe: reset, refused, not reached. A reset that carried on after the
  // failure would give 0 for zoe.
  EXPECT_EQ(counts, (Strings{"0", "1", "1"}));
  migrate::migratedState().DeleteMigrated(tools::GetPrefix(zoe));
}

// --- Global rules ------------------------------------------------------------------------------

TEST_F(AdminTest, GlobalRulesKeepTheirOrderAndTheirDomain) {
  if (!ready) return;
  Use(Store::SQLite);
  // The names are not in alphabetical order, so a result sorted by name would not match.
  const std::vector<types::RuleStruct> three{Rule("c"), Rule("a"), Rule("b")};
  ASSERT_TRUE(storage.SaveGlobalRules(ctx, kDomain, three));
  ASSERT_TRUE(storage.SaveGlobalRules(ctx, kOther, std::span(three).first(1)));
  ASSERT_TRUE(storage.SaveOutgoingGlobalRules(ctx, kDomain, std::span(three).last(1)));
  auto read = storage.GetParsedGlobalRules(ctx, kDomain);
  ASSERT_TRUE(read) << read.error().Message();
  // Compares whole rules, conditions included, and so checks the round trip through the stored
  // JSON as well as the order.
  EXPECT_EQ(*read, three);
  EXPECT_EQ(Names(*storage.GetParsedOutgoingGlobalRules(ctx, kDomain)), "b");

  // A second save replaces; an empty one clears its domain only.
  ASSERT_TRUE(storage.SaveGlobalRules(ctx, kDomain, std::span(three).first(2)));
  EXPECT_EQ(Names(*storage.GetParsedGlobalRules(ctx, kDomain)), "c,a");
  // An empty list runs the delete with no inserts after it.
  ASSERT_TRUE(storage.SaveGlobalRules(ctx, kDomain, {}));
  EXPECT_EQ(Names(*storage.GetParsedGlobalRules(ctx, kDomain)), "");
  EXPECT_EQ(Names(*storage.GetParsedGlobalRules(ctx, kOther)), "c");
  EXPECT_EQ(Names(*storage.GetParsedOutgoingGlobalRules(ctx, kDomain)), "b");
  EXPECT_EQ(Names(*storage.GetParsedOutgoingGlobalRules(ctx, kOther)), "");

  // A stored row that does not decode is skipped with a DEBUG line.
  JournalCapture journal;
  // Written past the storage object, because its own encoder would not produce a Name that is a
  // number.
  Exec("insert into global_rules(rule, domain) values ('{\"Name\": 5}', 'other.org'), "
       "('{\"Name\": \"d\"}', 'other.org')");
  EXPECT_EQ(Names(*storage.GetParsedGlobalRules(ctx, kOther)), "c,d");
  const Strings lines = journal.Lines();
  // One line for two inserted rows: the readable rule d must not be reported.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[DEBUG] json: cannot unmarshal number 5 into text at Name", 0), 0u) << lines[0];

  // A rule that cannot be encoded fails the save before any statement: the old rules stay, and
  // a domain whose database does not exist gives the encoding error, not the connection's.
  auto bad = three;
  // These bytes are not valid UTF-8, which JSON text requires. The rule stands second, so encoding
  // starts well and fails part way through the list.
  bad[1].Name = "\xff\xfe";
  auto st = storage.SaveGlobalRules(ctx, kOther, bad);
  ASSERT_FALSE(st);
  EXPECT_NE(Text(st.error()).find("rule cannot be encoded"), std::string::npos) << Text(st.error());
  EXPECT_EQ(Names(*storage.GetParsedGlobalRules(ctx, kOther)), "c,d");
  auto broken = Params(std::nullopt);
  // The database named here does not exist, so reaching for a connection first would give a
  // different error from the one expected.
  broken.MboxesDb = mail->Name() + "_missing";
  ASSERT_TRUE(settings::Set(ctx, sdbPluginRoot, "broken.example", broken));
  st = storage.SaveOutgoingGlobalRules(ctx, "broken.example", bad);
  ASSERT_FALSE(st);
  EXPECT_NE(Text(st.error()).find("rule cannot be encoded"), std::string::npos) << Text(st.error());
}

TEST_F(AdminTest, ARulesReadCutMidResultIsAnError) {
  if (!ready) return;
  // The storage's traffic goes through this proxy so that it can be cut, while the test's own pool
  // connects to the server directly.
  testsupport::tcpproxy::TestProxy proxy(mail->GetServer().host, mail->GetServer().port);
  ASSERT_TRUE(proxy.Ok());
  Use(Store::SQLite, proxy.Port());
  ASSERT_TRUE(storage.GetParsedGlobalRules(ctx, kDomain));  // connects and prepares the schema

  // Two large rows reach the client at once; the third is held back by the server, and the
  // connection is cut while the client waits for it.
  const std::string big(100000, 'x');
  std::vector<types::RuleStruct> rules{Rule("a" + big), Rule("b" + big), Rule("c")};
  ASSERT_TRUE(storage.SaveGlobalRules(ctx, kDomain, rules));
  // The real table moves aside so that a view can take its name, and the plug-in's select runs
  // with its text unchanged.
  Exec("alter table global_rules rename to global_rules_data");
  // The three saved rules are the first rows of a new table and have ids 1 to 3. The first two are
  // returned at once, and the third sleeps five seconds, which leaves time for the cut.
  Exec("create function slow_rule(id bigint, rule text) returns text volatile language plpgsql as $$ begin "
       "if id > 2 then perform pg_sleep(5); end if; return rule; end $$");
  Exec("create view global_rules as select id, slow_rule(id, rule) as rule, domain from global_rules_data");

  // The read blocks until the cut, so it runs on its own thread while this one watches the server.
  auto read = std::async(std::launch::async, [&] { return storage.GetParsedGlobalRules(ctx, kDomain); });
  // Cut once the server has sent the first rows and sleeps before the third.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Asks over the direct connection whether a rules query is asleep in the server; the sleep
  // begins at the third row, so by then the first two have been produced.
  while (One("select count(*) from pg_stat_activity where wait_event = 'PgSleep' and "
             "query like 'select rule from global_rules where domain%'") != "1") {
    // Limits the wait to 20 seconds, so a read that never reaches the sleep fails the test instead
    // of hanging it.
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the read never reached the third row";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  proxy.SetDown(true);
  auto got = read.get();
  // A read that ignored the cut would succeed here with the two rows already received, and the
  // message prints that count.
  ASSERT_FALSE(got) << "a list of " << got->size() << " rules";
  EXPECT_TRUE(common::trace::IsTracedError(got.error()));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2
