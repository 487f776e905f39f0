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

#include "internal/common/sqlitedb/pool.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"
#include "internal/plugins/settingsdb/proclocks/proclocks.hpp"

namespace vesk::plugins::settingsdb::sqlite {

inline constexpr std::string_view Name = "sqliteSettingsDB";
inline constexpr std::string_view Desc = "SQLite settings database";
inline constexpr int PType = base::PTypeSettingsDB;
// No connection could be taken: the store is not open or closed, or the caller's context ended
// while it waited. Matched with Is.
extern const Error EmptyPoolErr;  // "pool is empty"
// The database is vacuumed on the first operation more than this long after the last vacuum.
inline constexpr int64_t vacuumPeriodSec = 86400;

inline constexpr std::string_view dbFileName = "settingsdb.sqlite3";
inline constexpr size_t poolSize = 5;

// What a store takes from its surroundings; tests replace them.
struct Options {
  // The current time: the vacuum guard's clock and the times of the cluster-status document.
  std::function<common::timeutil::Time()> now = [] { return common::timeutil::Time::Now(); };
};

// The store. Every operation may be called from any thread; each one takes its own connection
// from the pool of five. Writes hold the database's write lock for their whole transaction
// (taken up front, waiting up to the busy timeout for another writer), so concurrent writers
// never fail with SQLITE_BUSY part-way.
class sqliteSetingsDb final : public settingsdb::Plugin {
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
  // Closes the pool. A store never opened closes without error.
  Status Close(const Context& ctx) override;
  // Reads only "DatabaseDir" (missing: "global plugin parameter not set"; empty: the working
  // directory), opens the pool, applies the migrations, makes the system row and runs the vacuum
  // guard. No session purge runs while the store keeps no sessions.
  Status Open(const Context& ctx, const std::map<std::string, std::string>& params) override;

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

  // --- Cluster-status document -----------------------------------------------------------------
  // Each setter changes one member of the stored document in place; the others stay.
  Result<ClusterStatusData> GetClusterStatus(const Context& ctx) override;
  Status SetLastRestartTS(const Context& ctx) override;
  Status SetMultiStorageResetTime(const Context& ctx, std::string_view domain) override;
  Status SetRenamingProcesses(const Context& ctx, const RenamingProcesses& rp) override;
  Status SetSettingsDBParams(const Context& ctx, const config::SettingsDB& db) override;

  // --- Not built yet: fail with "not implemented" (false, no lists) --------------------------
  std::shared_ptr<BanList> GetBanList(const Context& ctx) override;
  std::shared_ptr<FailedAuthList> GetFailedAuthList(const Context& ctx) override;
  Result<int64_t> CountAuthSessions(const Context& ctx, std::string_view email) override;
  Result<types::AuthSession> CreateAuthSession(const Context& ctx, std::string_view email,
                                               std::string_view fingerprint, std::string_view passwordCrypted,
                                               bool isAdmin, std::string_view ip) override;
  Status DropAuthSessions(const Context& ctx, std::string_view email) override;
  Result<types::AuthSession> TakeAuthSession(const Context& ctx, std::string_view refreshToken) override;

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
  using Pool = common::sqlitedb::Pool;
  using Conn = common::sqlitedb::Conn;

  // Closes the pool.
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

  const Options opts_;
  mutable std::mutex mu_;              // guards pool_ and cfg_
  std::shared_ptr<Pool> pool_;
  std::optional<PathParams> cfg_;
  std::mutex vacuumMu_;                // one vacuum at a time in this process
  proclocks::Locks locks_;
};

// The store as the plug-in loader registers it.
std::shared_ptr<settingsdb::Plugin> New(Options opts = {});

}  // namespace vesk::plugins::settingsdb::sqlite
