// The SQLite settings store "sqliteSettingsDB": every setting of a single node in one database
// file, "settingsdb.sqlite3", in the directory given to Open.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/common/sqlitedb/pool.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"
#include "internal/plugins/settingsdb/proclocks/proclocks.hpp"
#include "internal/plugins/settingsdb/read_pass.hpp"
#include "internal/plugins/settingsdb/sqlite/purge_job.hpp"

namespace vesk::plugins::settingsdb::sqlite {

inline constexpr std::string_view Name = "sqliteSettingsDB";
inline constexpr std::string_view Desc = "SQLite settings database";
inline constexpr int PType = base::PTypeSettingsDB;
// No connection could be taken: the store is not open or closed, or the caller's context ended
// while it waited. Matched with Is.
extern const Error EmptyPoolErr;  // "pool is empty"
// TakeAuthSession found no session with the token. Matched with Is.
extern const Error ErrSessionNotFound;  // "session not found"
// The database is vacuumed on the first operation more than this long after the last vacuum.
inline constexpr int64_t vacuumPeriodSec = 86400;

// The oldest schema whose tables a copy of the settings reads ("names" and "param_values"); a
// source opened with OpenSource must be at least at this version.
inline constexpr int64_t sourceSchemaVersion = 1;

inline constexpr std::string_view dbFileName = "settingsdb.sqlite3";
inline constexpr size_t poolSize = 5;

// What a store takes from its surroundings; tests replace them.
struct Options {
  // The current time: the vacuum guard's clock and the times of the cluster-status document.
  std::function<common::timeutil::Time()> now = [] { return common::timeutil::Time::Now(); };
  // How often the expired login sessions are purged once the store is open.
  std::chrono::milliseconds purgeInterval = std::chrono::hours(1);
};

class listView;

// The store. Every operation may be called from any thread; each one takes its own connection
// from the pool of five. Writes hold the database's write lock for their whole transaction
// (taken up front, waiting up to the busy timeout for another writer), so concurrent writers
// never fail with SQLITE_BUSY part-way.
//
// A database file the process may not write is opened read-only: its schema must be current
// already, and it is never vacuumed nor purged. Nothing but the numbered migrations changes the
// schema.
class sqliteSetingsDb final : public settingsdb::Plugin,
                              public settingsdb::ReadPass,
                              public std::enable_shared_from_this<sqliteSetingsDb> {
public:
  explicit sqliteSetingsDb(Options opts = {});
  ~sqliteSetingsDb() override;

  // --- Base plug-in -----------------------------------------------------------------------
  // Fails with "not implemented": the store has no plug-in settings.
  Status DelSettings(const Context& ctx, std::string_view key) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  // A PathParams holding the data directory of the main configuration.
  Result<base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  // The PathParams of the last Open, whatever the key; an empty record before any Open.
  Result<base::SettingsRecord> GetSettings(const Context& ctx, std::string_view key) override;
  bool Init(const Context& ctx) override;
  // Accepted and ignored.
  Status SetSettings(const Context& ctx, std::string_view key, const base::SettingsRecord& settings) override;

  // A command interface the store once had; always fails with "deprecated".
  Status Do(const Context& ctx, std::string_view command, const std::map<std::string, std::any>& args);

  // --- Opening, checking, closing ------------------------------------------------------------
  // Creates (when missing) "temp.sqlite3" in `dir` with a scratch table, dropped again; the file
  // stays. The other arguments are ignored.
  Status Check(const Context& ctx, std::string_view dir, std::string_view host, std::string_view db,
               std::string_view user, std::string_view password, int port) override;
  // Stops the purge job and closes the pool. A store never opened closes without error.
  Status Close(const Context& ctx) override;
  // Reads only "DatabaseDir" (missing: "global plugin parameter not set"; empty: the working
  // directory), opens the pool, applies the migrations, makes the system row, runs the vacuum
  // guard and starts the hourly session purge, which ends with `ctx` or Close. A database file
  // that exists but is not writable is only read (see the class comment).
  Status Open(const Context& ctx, const std::map<std::string, std::string>& params) override;
  // Opens the existing database in "DatabaseDir" to be copied from, and changes nothing in it,
  // whatever its permissions: the connections are read-only (immutable where its folder is not
  // writable and no other process has the file open), nothing is migrated, vacuumed, purged or
  // added, and writes through the store fail. Fails, before opening anything, when the file is
  // missing, empty or holds no settings (CheckHoldsSettings), and when its schema is older than
  // sourceSchemaVersion or newer than this program knows ("<file> is at schema version ...").
  Status OpenSource(const Context& ctx, const std::map<std::string, std::string>& params);

  // --- Typed settings ------------------------------------------------------------------------
  // One key holds one list of values at a time, whatever its type: a set of any type replaces
  // every value of the key. A value of another type reads as "", 0, 0.0 or false. Failures of
  // reads are returned; the Contains forms answer false and write a DEBUG line.
  Status Del(const Context& ctx, std::string_view name) override;
  Result<bool> GetBool(const Context& ctx, std::string_view name) override;
  Result<double> GetFloat(const Context& ctx, std::string_view name) override;
  Result<std::vector<double>> GetFloatList(const Context& ctx, std::string_view name) override;
  Result<int64_t> GetInt(const Context& ctx, std::string_view name) override;
  Result<std::vector<int64_t>> GetIntList(const Context& ctx, std::string_view name) override;
  Result<std::string> GetString(const Context& ctx, std::string_view name) override;
  Result<std::vector<std::string>> GetStringList(const Context& ctx, std::string_view name) override;
  Status SetBool(const Context& ctx, std::string_view name, bool value) override;
  Status SetFloat(const Context& ctx, std::string_view name, double value) override;
  Status SetFloatList(const Context& ctx, std::string_view name, std::span<const double> values) override;
  Status SetInt(const Context& ctx, std::string_view name, int64_t value) override;
  Status SetIntList(const Context& ctx, std::string_view name, std::span<const int64_t> values) override;
  Status SetString(const Context& ctx, std::string_view name, std::string_view value) override;
  Status SetStringList(const Context& ctx, std::string_view name, std::span<const std::string> values) override;
  Status StrListAppend(const Context& ctx, std::string_view name, std::string_view value) override;
  bool StrListContains(const Context& ctx, std::string_view name, std::string_view value) override;
  Status StrListExclude(const Context& ctx, std::string_view name, std::string_view value) override;
  Status IntListAppend(const Context& ctx, std::string_view name, int64_t value) override;
  bool IntListContains(const Context& ctx, std::string_view name, int64_t value) override;
  Status IntListExclude(const Context& ctx, std::string_view name, int64_t value) override;
  Status FloatListAppend(const Context& ctx, std::string_view name, double value) override;
  bool FloatListContains(const Context& ctx, std::string_view name, double value) override;
  Status FloatListExclude(const Context& ctx, std::string_view name, double value) override;

  // --- Read passes ---------------------------------------------------------------------------
  // One scan of `names` and `param_values`; the typed reads and the Contains forms answer from it
  // until EndReadPass or the next write through this store.
  Status BeginReadPass(const Context& ctx) override;
  void EndReadPass() override;

  // --- Cluster-status document -----------------------------------------------------------------
  // Each setter changes one member of the stored document in place; the others stay.
  Result<ClusterStatusData> GetClusterStatus(const Context& ctx) override;
  Status SetLastRestartTS(const Context& ctx) override;
  Status SetMultiStorageResetTime(const Context& ctx, std::string_view domain) override;
  Status SetRenamingProcesses(const Context& ctx, const RenamingProcesses& rp) override;
  Status SetSettingsDBParams(const Context& ctx, const config::SettingsDB& db) override;

  // --- Ban list and failed-login counters ----------------------------------------------------
  // A new list object over this store: it works on the store's pool of the moment of each call,
  // so it survives a reopen, and fails with "pool is empty" once the store is closed or gone
  // (also when the store is not owned by a shared_ptr, as New makes it). Addresses are compared
  // as given; the list's times are the database's UTC clock in whole seconds, while the
  // clean-up's 60-second gate reads Options.now.
  std::shared_ptr<BanList> GetBanList(const Context& ctx) override;
  std::shared_ptr<FailedAuthList> GetFailedAuthList(const Context& ctx) override;

  // --- Refresh-token sessions --------------------------------------------------------------------
  // Times are stored as Unix seconds and read back in the local zone.
  Result<int64_t> CountAuthSessions(const Context& ctx, std::string_view email) override;
  // A new token from the kernel's random source (its failure fails the call), Options.now as the
  // creation time and 7 calendar days later as the expiry; the returned record has ID 0.
  Result<types::AuthSession> CreateAuthSession(const Context& ctx, std::string_view email,
                                               std::string_view fingerprint, std::string_view passwordCrypted,
                                               bool isAdmin, std::string_view ip) override;
  Status DropAuthSessions(const Context& ctx, std::string_view email) override;
  // Reads and removes the session in one statement, so that of overlapping takes of one token only
  // one gets it; the others, and unknown tokens, fail with "session not found".
  Result<types::AuthSession> TakeAuthSession(const Context& ctx, std::string_view refreshToken) override;
  // Removes the sessions whose expiry lies before Options.now; run every purgeInterval.
  Status DropExpiredAuthSessions(const Context& ctx);

  // --- Named locks, held within this process (locks.cpp): see DistributedLock of Plugin. A
  // waiting caller gives up when its context ends. -----------------------------------------------
  std::tuple<UnlockFunc, Context, bool> DistributedLock(const Context& ctx, std::string_view label) override;
  std::pair<UnlockFunc, Context> WaitDistributedLock(const Context& ctx, std::string_view label) override;

  // --- Background task queue: this store has none; calls succeed and do nothing --------------
  Status DeleteBGTaskFromQueue(const Context& ctx, std::string_view taskId) override;
  Result<std::pair<std::vector<types::BGTask>, int64_t>> GetBGTasksFromQueue(const Context& ctx,
                                                                             const types::Pagination& page) override;
  Status PutBGTasksToQueue(const Context& ctx, std::string_view method, std::string_view moduleId,
                           std::span<const nlohmann::json> data) override;
  Status RegisterBGTaskQueueHandler(const Context& ctx, std::string_view moduleId, std::string_view method,
                                    TaskHandler handler, TaskHandler onDrop, unsigned batchSize) override;
  // 0: nothing is ever queued.
  Result<int64_t> CountTasks(const Context& ctx, std::string_view method, std::string_view moduleId);

private:
  friend class listView;  // the ban list's and counters' way to the pool and the guard
  using Pool = common::sqlitedb::Pool;
  using Conn = common::sqlitedb::Conn;

  // Stops the purge job and closes the pool.
  void shutdown();
  // The current pool; null until Open succeeds and after Close.
  std::shared_ptr<Pool> pool() const;
  // Runs the vacuum guard, then takes a connection for the operation (EmptyPoolErr when none).
  Result<common::sqlitedb::PooledConn> guardedConn(const Context& ctx);
  // Vacuums the database when the last vacuum is more than vacuumPeriodSec old.
  Status settingsDbVacuum(const Context& ctx, Pool& pool);
  // Runs `fn` in a write transaction on a guarded connection.
  Status write(const Context& ctx, const std::function<Status(Conn&)>& fn);

  template <typename T>
  Result<std::vector<T>> readList(const Context& ctx, std::string_view name);
  template <typename T>
  Result<T> readFirst(const Context& ctx, std::string_view name);
  template <typename T>
  Status setList(const Context& ctx, std::string_view name, std::span<const T> values);
  template <typename T>
  Status append(const Context& ctx, std::string_view name, const T& value);
  template <typename T>
  Status exclude(const Context& ctx, std::string_view name, const T& value);
  template <typename T>
  bool contains(const Context& ctx, std::string_view name, const T& value);
  // Runs the one statement of a cluster-status setter in a write transaction.
  Status updateDocument(const Context& ctx, std::string_view sql, const common::sqlitedb::Args& args);
  // The current time as the document stores it: RFC 3339 in whole seconds.
  std::string nowText() const;

  // Every value of every setting, by key, in `seq` order: a read pass's copy of the tables.
  struct StoredValue {
    std::optional<int64_t> intValue;
    std::optional<double> floatValue;
    std::optional<std::string> strValue;
    std::optional<int64_t> boolValue;
  };
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Snapshot = std::unordered_map<std::string, std::vector<StoredValue>, keyHash, std::equal_to<>>;
  std::shared_ptr<const Snapshot> snapshot() const;

  const Options opts_;
  mutable std::mutex mu_;              // guards pool_, readOnly_, snapshot_, cfg_ and job_
  std::shared_ptr<Pool> pool_;
  bool readOnly_ = false;              // the database file is not writable by this process
  std::shared_ptr<const Snapshot> snapshot_;  // set during a read pass
  std::optional<PathParams> cfg_;
  std::unique_ptr<PurgeJob> job_;
  std::mutex vacuumMu_;                // one vacuum at a time in this process
  proclocks::Locks locks_;
};

// Fails unless the database file in `dir` exists and holds at least one setting: "... does not
// exist", "... is empty" or "... holds no settings", naming the file. Creates and changes
// nothing, so a store that is to be read from can be checked before Open would create it.
Status CheckHoldsSettings(const Context& ctx, std::string_view dir);

// The store as the plug-in loader registers it.
std::shared_ptr<settingsdb::Plugin> New(Options opts = {});

}  // namespace vesk::plugins::settingsdb::sqlite
