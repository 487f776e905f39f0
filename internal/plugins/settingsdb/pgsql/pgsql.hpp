// The PostgreSQL settings store "pgsqlSettingsDB": typed settings behind short-lived per-process
// value caches, the cluster-status document and a node keep-alive, over one database that several
// nodes may share.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/errors/errors.hpp"
#include "internal/common/pgdb/param.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/common/pgdb/reconnect.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/settingsdb/pgsql/locks/locks.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"
#include "internal/plugins/settingsdb/records.hpp"
#include "internal/plugins/settingsdb/write_batch.hpp"
#include "lapsekeep/cache.hpp"

namespace vesk::plugins::settingsdb::pgsql {

inline constexpr std::string_view Name = "pgsqlSettingsDB";
inline constexpr std::string_view Desc = "PostgreSQL settings database";
inline constexpr int PType = base::PTypeSettingsDB;

// After a failed reconnect no new attempt is made for this long.
inline constexpr std::chrono::seconds reconnectSeconds = common::pgdb::kReconnectAfter;
// How long a value read or written on this node is answered from its cache.
inline constexpr std::chrono::seconds cacheTTL{10};
// How many collected sets of a write batch go in one transaction, and how many such groups are
// sent at once.
inline constexpr size_t batchGroupSize = 256;
inline constexpr size_t batchGroupsPerSend = 8;
// How often an open store announces its node ("node|lastSeen|<node id>").
inline constexpr std::chrono::seconds keepAliveInterval{180};
// How often an open store removes expired login sessions.
inline constexpr std::chrono::seconds sessionPurgeInterval{3600};

// An operation that needs the database was called before an Open made a pool.
extern const Error ErrNotOpen;
// "not implemented": DelSettings.
using common::errors::ErrNotImplemented;

// The clocks a store reads; tests pass clocks they move by hand.
struct Clocks {
  // Expiry of the value caches, the reconnect pause and the waits of the background tasks.
  // Null: the steady clock.
  std::shared_ptr<const lapsekeep::Clock> steady;
  // The times the store writes (keep-alive, cluster-status times, the session purge's limit).
  // Empty: the current local time.
  std::function<common::timeutil::Time()> wall;
};

// The pool the store connects with for a parameter record, made from the record's fields: at
// most MaxConn connections, max(MaxConn / 10, 1) kept open, idle ones above that closed after
// 10 s, a health check every 5 s, TLS asked for first ("prefer"), dials bounded by 10 s.
common::pgdb::PoolConfig MakePoolConfig(const ConnParams& params);

class listView;

// The store. Every operation may be called from any thread. Uncached operations first make sure
// the pool works, replacing it when it does not ("ping"); after a failed replacement, callers get
// "previous reconnect attempt failed. waiting reconnect timeout" for 5 seconds instead of a new
// attempt.
class pgsqlSettingsDb final : public settingsdb::Plugin,
                              public settingsdb::WriteBatch,
                              public std::enable_shared_from_this<pgsqlSettingsDb> {
public:
  explicit pgsqlSettingsDb(Clocks clocks = {});
  ~pgsqlSettingsDb() override;
  pgsqlSettingsDb(const pgsqlSettingsDb&) = delete;
  pgsqlSettingsDb& operator=(const pgsqlSettingsDb&) = delete;

  // --- Base plug-in: identity and plug-in settings --------------------------------------------
  // Fails with "not implemented" (no trace lines): the store keeps no plug-in settings.
  Status DelSettings(const Context& ctx, std::string_view key) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  // A ConnParams: "localhost", 5432, "vesk_settings", "postgres", no password, 40 connections.
  Result<base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  // The ConnParams of the last Open (as far as its checks got); an empty record before any Open.
  // The key is ignored.
  Result<base::SettingsRecord> GetSettings(const Context& ctx, std::string_view key) override;
  // Copies the node identifier and starts the value caches' expiry loops, which run until `ctx`
  // ends. Opens no database; true.
  bool Init(const Context& ctx) override;
  // Accepted and ignored.
  Status SetSettings(const Context& ctx, std::string_view key,
                     const base::SettingsRecord& settings) override;
  // A command interface the store once had; always fails with the traced "deprecated".
  Status Do(const Context& ctx, std::string_view command, const std::map<std::string, std::any>& args);

  // --- Connection and schema -----------------------------------------------------------------
  // Uses host, database, user, password and port (the directory is ignored) with a pool of one
  // connection to create and drop the table "foo_bar" in one transaction. The store is untouched.
  Status Check(const Context& ctx, std::string_view dir, std::string_view host, std::string_view db,
               std::string_view user, std::string_view password, int port) override;
  // Checks "Host", "Port" (1..65535), "Db", "User", "Pass" and "MaxConn" (at least 1) in that
  // order, replaces the pool (closing the previous one), applies the schema migrations and starts
  // the keep-alive and the hourly session purge, which run until `ctx` ends or Close. A second
  // Open replaces the first one's pool and background tasks.
  Status Open(const Context& ctx, const std::map<std::string, std::string>& params) override;
  // The bound on every round trip of the pools that the next Open makes (ConnConfig's
  // answerTimeout); 0, the default, leaves them bounded by their callers' contexts and the TCP
  // keepalives. The settings-migration command sets it; the mail server does not.
  void SetAnswerTimeout(std::chrono::milliseconds timeout);
  // Stops the keep-alive and the session purge, waits for them, and closes the pool. Later
  // operations that need the database fail with ErrNotOpen until the next Open. Always succeeds.
  Status Close(const Context& ctx) override;

  // --- Typed settings ------------------------------------------------------------------------
  // Writes run in a transaction of their own, sent with its BEGIN and COMMIT at once, then put
  // the stored form into their type's cache (and drop the key from the cache of the other shape
  // of the same column); reads are answered from their type's cache for 10 seconds after it was
  // filled by a read or a write on this node, then read the database again. The Contains forms
  // always ask the database and answer false on any failure. Del removes the key from every
  // cache. Sets, Del and reads skip the ping when the pool answered within the last second, and
  // then run once more after a reconnect should the connection turn out broken; appends and
  // excludes, which must not run twice, always ping first.
  Status Del(const Context& ctx, std::string_view name) override;
  Result<bool> GetBool(const Context& ctx, std::string_view name) override;
  Result<double> GetFloat(const Context& ctx, std::string_view name) override;
  Result<std::vector<double>> GetFloatList(const Context& ctx, std::string_view name) override;
  Result<int64_t> GetInt(const Context& ctx, std::string_view name) override;
  Result<std::vector<int64_t>> GetIntList(const Context& ctx, std::string_view name) override;
  Result<std::string> GetString(const Context& ctx, std::string_view name) override;
  Result<std::vector<std::string>> GetStringList(const Context& ctx,
                                                 std::string_view name) override;
  Status SetBool(const Context& ctx, std::string_view name, bool value) override;
  Status SetFloat(const Context& ctx, std::string_view name, double value) override;
  Status SetFloatList(const Context& ctx, std::string_view name,
                      std::span<const double> values) override;
  Status SetInt(const Context& ctx, std::string_view name, int64_t value) override;
  Status SetIntList(const Context& ctx, std::string_view name,
                    std::span<const int64_t> values) override;
  Status SetString(const Context& ctx, std::string_view name, std::string_view value) override;
  Status SetStringList(const Context& ctx, std::string_view name,
                       std::span<const std::string> values) override;
  Status FloatListAppend(const Context& ctx, std::string_view name, double value) override;
  bool FloatListContains(const Context& ctx, std::string_view name, double value) override;
  Status FloatListExclude(const Context& ctx, std::string_view name, double value) override;
  Status IntListAppend(const Context& ctx, std::string_view name, int64_t value) override;
  bool IntListContains(const Context& ctx, std::string_view name, int64_t value) override;
  Status IntListExclude(const Context& ctx, std::string_view name, int64_t value) override;
  Status StrListAppend(const Context& ctx, std::string_view name, std::string_view value) override;
  bool StrListContains(const Context& ctx, std::string_view name, std::string_view value) override;
  Status StrListExclude(const Context& ctx, std::string_view name, std::string_view value) override;

  // --- Write batches (typed_settings.cpp) -----------------------------------------------------
  // The sets, deletions and string-list appends of the calling thread are collected, in order;
  // each group of batchGroupSize of them goes in one transaction with its BEGIN and COMMIT, up to
  // batchGroupsPerSend groups on one round trip (the server works on the first while the rest
  // are still sent), and only then reaches the caches; after a failed send no cached value is
  // kept, as the groups before the failing one have landed. A string list appended to is read
  // from the database once and written whole once, when the batch ends or the key is used
  // otherwise, and its Contains is answered from that copy. Every other operation on the thread first sends what is collected.
  void BeginWriteBatch() override;
  Status EndWriteBatch(const Context& ctx) override;

  // --- Cluster-status document ----------------------------------------------------------------
  // One statement each on the current pool, without the reconnect check. Times are the wall
  // clock's, in whole seconds.
  Result<ClusterStatusData> GetClusterStatus(const Context& ctx) override;
  Status SetLastRestartTS(const Context& ctx) override;
  Status SetMultiStorageResetTime(const Context& ctx, std::string_view domain) override;
  Status SetRenamingProcesses(const Context& ctx, const RenamingProcesses& rp) override;
  Status SetSettingsDBParams(const Context& ctx, const config::SettingsDB& db) override;

  // --- Ban list and failed-login counters ----------------------------------------------------
  // A new list object over this store, made without a ping: it works on the store's pool of the
  // moment of each call, so it survives a reconnect, and fails with ErrNotOpen while the store
  // has no pool or once the store is gone (also when the store is not owned by a shared_ptr, as
  // New makes it). Each write runs in a transaction of its own, reads run on the pool; none
  // pings. The lists' times are the database's; the clean-up's 60-second gate reads the wall
  // clock.
  std::shared_ptr<BanList> GetBanList(const Context& ctx) override;
  std::shared_ptr<FailedAuthList> GetFailedAuthList(const Context& ctx) override;

  // --- Cluster locks (cluster_locks.cpp): leases shared by every node on the database, see
  // locks/locks.hpp. Both first ping; a failed ping or take is a DEBUG line and no lock. A lock
  // is refused for more than 5 s after its last refresh, also to this process. ----------------
  std::tuple<UnlockFunc, Context, bool> DistributedLock(const Context& ctx, std::string_view label) override;
  // Tries once a second, the first time a second after the call.
  std::pair<UnlockFunc, Context> WaitDistributedLock(const Context& ctx, std::string_view label) override;

  // --- Refresh-token sessions (one statement each on the current pool, without a ping) ---------
  Result<int64_t> CountAuthSessions(const Context& ctx, std::string_view email) override;
  // A new token from the kernel's random source (its failure fails the call), the wall clock's
  // now as the returned creation time (the stored one is the database's) and 7 calendar days
  // later in the local zone as the expiry; the returned record has ID 0.
  Result<types::AuthSession> CreateAuthSession(const Context& ctx, std::string_view email,
                                               std::string_view fingerprint,
                                               std::string_view passwordCrypted, bool isAdmin,
                                               std::string_view ip) override;
  Status DropAuthSessions(const Context& ctx, std::string_view email) override;
  // Reads and removes the session in one statement, so that of overlapping takes of one token
  // only one gets it; the others, and unknown tokens, fail with pgdb::ErrNoRows. A token that
  // is not UUID text fails with the server's error.
  Result<types::AuthSession> TakeAuthSession(const Context& ctx,
                                             std::string_view refreshToken) override;

  // --- Background task queue (tasks.cpp), shared by every node on the database: each
  // registered pair is worked off every second (on the store's clock) by a processor thread that
  // ends with the registration context or the store. Statements run after a ping. ------------
  // Reads the task, deletes it, then runs its pair's on-drop handler, whose error is returned.
  // An unknown id gives the no-row error.
  Status DeleteBGTaskFromQueue(const Context& ctx, std::string_view taskId) override;
  Result<std::pair<std::vector<types::BGTask>, int64_t>> GetBGTasksFromQueue(
      const Context& ctx, const types::Pagination& page) override;
  Status PutBGTasksToQueue(const Context& ctx, std::string_view method, std::string_view moduleId,
                           std::span<const nlohmann::json> data) override;
  Status RegisterBGTaskQueueHandler(const Context& ctx, std::string_view moduleId,
                                    std::string_view method, TaskHandler handler,
                                    TaskHandler onDrop, unsigned batchSize) override;

  // Removes the login sessions whose expiry lies before the wall clock's now; run every hour
  // while the store is open.
  Status DropExpiredAuthSessions(const Context& ctx);

  // The number of queued tasks of (method, moduleId), after a ping.
  Result<int64_t> CountTasks(const Context& ctx, std::string_view method, std::string_view moduleId);

private:
  friend class listView;  // the ban list's and counters' way to the pool and the wall clock

  // --- Connection (connection.cpp) ---
  std::shared_ptr<common::pgdb::Pool> currentPool() const;
  // Makes sure the current pool answers, replacing it when it does not (see the class comment).
  Status ping(const Context& ctx);

  // --- Background tasks (background.cpp) ---
  void startBackground(const Context& ctx);
  void stopBackground();
  void keepAliveLoop(const Context& ctx, const std::string& nodeId);
  void setLastSeen(const Context& ctx, const std::string& nodeId);
  void sessionPurgeLoop(const Context& ctx);
  common::timeutil::Time wallNow() const;

  // --- Typed settings (typed_settings.cpp) ---
  template <typename T>
  lapsekeep::Cache<T>& cache();
  // Drops the key from the cache of the other shape of T's column (a single value or a list).
  template <typename T>
  void forgetOtherShape(std::string_view name);
  // Runs the statements in one transaction sent at once; `idempotent`: they may run again after
  // a connection error (see ReconnectingPool::Run), so a recently used pool is not pinged first.
  Status write(const Context& ctx, std::vector<common::pgdb::Statement> stmts, bool idempotent);
  // Runs one statement on the pool (no ping when recently used).
  Result<common::pgdb::Rows> query(const Context& ctx, std::string_view sql, common::pgdb::Params params);
  template <typename T>
  Status set(const Context& ctx, std::string_view name, std::string_view sql, T value);
  // The cache update of a set of T, once it has landed.
  template <typename T>
  void cacheSet(std::string_view name, T value);
  // The cache update of a deletion: the key leaves every cache.
  void forget(std::string_view name);
  template <typename T>
  Result<T> get(const Context& ctx, std::string_view name, std::string_view sql);
  enum class ListChange { Append, Exclude };
  template <typename T>
  Status listChange(const Context& ctx, std::string_view name, const T& value, ListChange change,
                    std::string_view sql, std::string_view listSql);
  bool contains(const Context& ctx, std::string_view name, std::string_view sql,
                common::pgdb::Param value);

  // --- Write batches (typed_settings.cpp) ---
  // Whether the calling thread collects its writes.
  bool batching() const;
  // A set (or deletion) collected for its group; sends the group when it is full.
  Status batchSet(const Context& ctx, std::string_view name, common::pgdb::Statement stmt,
                  std::function<void()> cacheUpdate);
  // Sends the collected sets in groups; a failing group is dropped with its error, and so is
  // everything after it.
  Status flushBatch(const Context& ctx);
  // Runs statements that hold their own transactions, all sent at once (no ping when the pool
  // answered recently; once more after a connection error).
  Status writeGroups(const Context& ctx, std::span<const common::pgdb::Statement> stmts);
  // Every cache forgets every key.
  void forgetAll();
  // Moves a string list collected for the key into the sets.
  void settleList(std::string_view name);
  // Settles the key's list and sends everything collected: before any other operation.
  Status batchBarrier(const Context& ctx, std::string_view name);
  Status batchAppend(const Context& ctx, std::string_view name, std::string value);

  struct BatchedSet {
    common::pgdb::Statement stmt;
    std::function<void()> cacheUpdate;
  };
  std::atomic<std::thread::id> batchOwner_{};
  // Touched only by the owner thread.
  std::vector<BatchedSet> batchSets_;
  std::vector<std::string> batchListOrder_;  // keys of batchLists_ in the order first appended to
  std::map<std::string, std::vector<std::string>, std::less<>> batchLists_;

  // --- Cluster status (cluster_status.cpp) ---
  Status updateClusterStatus(const Context& ctx, std::string_view sql,
                             const common::pgdb::Params& params);

  const std::shared_ptr<const lapsekeep::Clock> clock_;
  const std::function<common::timeutil::Time()> wall_;

  // The pool in use, replaced by Open, a reconnect and Close; a new pool is migrated.
  common::pgdb::ReconnectingPool conn_;

  mutable std::mutex paramsMu_;  // guards the fields below
  std::optional<ConnParams> cfg_;  // the parameters of the last Open
  std::chrono::milliseconds answerTimeout_{0};
  std::string nodeId_;             // from the system configuration, copied by Init

  const std::unique_ptr<lapsekeep::Cache<std::string>> stringCache_;
  const std::unique_ptr<lapsekeep::Cache<std::vector<std::string>>> stringListCache_;
  const std::unique_ptr<lapsekeep::Cache<int64_t>> intCache_;
  const std::unique_ptr<lapsekeep::Cache<std::vector<int64_t>>> intListCache_;
  const std::unique_ptr<lapsekeep::Cache<double>> floatCache_;
  const std::unique_ptr<lapsekeep::Cache<std::vector<double>>> floatListCache_;
  const std::unique_ptr<lapsekeep::Cache<bool>> boolCache_;

  // The keep-alive and the session purge of the last Open, ended together by their context.
  std::mutex backgroundMu_;
  CancelFunc stopTasks_;
  std::vector<std::jthread> tasks_;

  // --- Background task queue (tasks.cpp) ---
  void processTasks(const Context& ctx, const std::string& method, const std::string& moduleId,
                    const TaskHandler& handler, unsigned batchSize);
  // One cycle's transaction: takes up to batchSize unlocked tasks, handles them and deletes the
  // handled ones, or records the failures.
  Status handleTaskBatch(const Context& ctx, const std::string& method, const std::string& moduleId,
                         const TaskHandler& handler, unsigned batchSize);
  // Ends every processor and waits for it; run by the destructor before anything they use goes.
  void stopTaskProcessors();

  std::mutex taskMu_;  // guards the fields below
  std::map<std::string, TaskHandler, std::less<>> taskHandlers_;        // by "method|moduleID"
  std::map<std::string, TaskHandler, std::less<>> taskOnDropHandlers_;  // by "method|moduleID"
  std::vector<CancelFunc> stopProcessors_;
  std::vector<std::jthread> processors_;  // one per registered pair

  // The held cluster locks and their refresh threads (cluster_locks.cpp).
  std::unique_ptr<locks::Leases> leases_;
};

// A new, empty store, as the plug-in loader creates it.
std::shared_ptr<settingsdb::Plugin> New();

}  // namespace vesk::plugins::settingsdb::pgsql
