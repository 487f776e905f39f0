// The settings-store interface: what the SQLite and PostgreSQL settings stores answer, with the
// ban and failed-login list interfaces and the task-handler and progress function types.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/settingsdb/records.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::settingsdb {

// Handles one queued background task; also the handler run when a task is dropped.
using TaskHandler = std::function<Status(const Context& ctx, const types::BGTask& task)>;

// Reports the progress of a long task: percent done and, on failure, the error text.
using SetProgressFunc =
    std::function<Status(const Context& ctx, double percent, std::string_view errorText)>;

// Releases a named lock taken by DistributedLock or WaitDistributedLock; only the first call
// counts.
using UnlockFunc = std::function<void()>;

// The context an operation answers with when it took no lock: one that has ended already, so that
// work started under it stops at once.
inline Context NotHeldContext() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  return ctx;
}

// The banned client addresses of one store.
class BanList {
public:
  virtual ~BanList() = default;

  // Bans the address, or restarts its ban now when it is banned already.
  virtual Status BanOrUpdateBanTime(const Context& ctx, std::string_view ip) = 0;
  // Removes bans older than ttlSeconds; removes nothing and succeeds while another clean of the
  // process runs or within 60 seconds of the last clean.
  virtual Status CleanExpired(const Context& ctx, int64_t ttlSeconds) = 0;
  // The banned addresses that contain `search` (all when empty), newest first, one page (page 0
  // is the first page too), and the number of all banned addresses whatever the search.
  virtual Result<std::pair<std::vector<std::string>, int64_t>> GetBannedPage(
      const Context& ctx, std::string_view search, int64_t pageNum, int64_t pageSize) = 0;
  virtual Result<bool> IsBanned(const Context& ctx, std::string_view ip) = 0;
  virtual Status UnBan(const Context& ctx, std::string_view ip) = 0;
  // Removes the bans of the addresses that contain `substring`, only those of that page of the
  // newest-first order when pageNum is above 0.
  virtual Status UnBanContains(const Context& ctx, std::string_view substring, int64_t pageNum,
                               int64_t pageSize) = 0;
};

// The failed-login counters of one store.
class FailedAuthList {
public:
  virtual ~FailedAuthList() = default;

  // Removes counters whose last failed attempt is older than ttlSeconds; the same 60-second rule
  // as the ban list, with a record of its own.
  virtual Status CleanExpired(const Context& ctx, int64_t ttlSeconds) = 0;
  // Counts one more failed login of the address; the new count (1 for the first).
  virtual Result<int64_t> IncreaseCount(const Context& ctx, std::string_view ip) = 0;
  virtual Status Remove(const Context& ctx, std::string_view ip) = 0;
};

// A settings store: typed settings under plain string keys, the ban and failed-login lists, the
// cluster-status document, login sessions, named locks and a background task queue.
//
// "Unset" means no value was ever stored under the name, or it was removed: an unset setting reads
// as "", 0, false or an empty list, without an error. String values are normalised on write as
// normalize.hpp gives. Operations whose result is a boolean (the Contains forms, Init) or a list
// object report no failure. Every operation may be called from any thread.
class Plugin : public base::Plugin {
public:
  // Whether a store of this kind can be created at the given place (a scratch table is made and
  // dropped there); the SQLite store uses only `dir`, the PostgreSQL store the rest. The store
  // object itself is not changed.
  virtual Status Check(const Context& ctx, std::string_view dir, std::string_view host,
                       std::string_view db, std::string_view user, std::string_view password,
                       int port) = 0;
  // Stops the store's background work and releases its connections.
  virtual Status Close(const Context& ctx) = 0;
  virtual Result<int64_t> CountAuthSessions(const Context& ctx, std::string_view email) = 0;
  // Stores a new login session with a new random refresh token and its expiry.
  virtual Result<types::AuthSession> CreateAuthSession(const Context& ctx, std::string_view email,
                                                       std::string_view fingerprint,
                                                       std::string_view passwordCrypted,
                                                       bool isAdmin, std::string_view ip) = 0;
  // Removes the setting whatever its type.
  virtual Status Del(const Context& ctx, std::string_view name) = 0;
  // (DelSettings: a settings store has no plug-in settings; fails with "not implemented".)
  // Removes one queued task, then runs the drop handler of its method and module, if any. An id
  // without a task is an error; a store without a task queue does nothing.
  virtual Status DeleteBGTaskFromQueue(const Context& ctx, std::string_view taskId) = 0;
  // One attempt to take the named lock: {unlock, lock context, true} when taken; {empty, an ended
  // context, false} when it is held elsewhere or the store failed. The lock context, a child of
  // `ctx` that the holder works under, ends when the lock is released (unlock, or `ctx` ending)
  // and, on a store that several nodes share, as soon as the store can no longer be sure that the
  // lock is still held.
  virtual std::tuple<UnlockFunc, Context, bool> DistributedLock(const Context& ctx,
                                                                std::string_view label) = 0;
  virtual Status DropAuthSessions(const Context& ctx, std::string_view email) = 0;
  // Appends, also when the list holds the value already.
  virtual Status FloatListAppend(const Context& ctx, std::string_view name, double value) = 0;
  virtual bool FloatListContains(const Context& ctx, std::string_view name, double value) = 0;
  // Removes every element equal to the value.
  virtual Status FloatListExclude(const Context& ctx, std::string_view name, double value) = 0;
  // One page of the queued tasks in the order of creation (page 0: all), and the number of all
  // queued tasks. A store without a task queue yields no tasks and 0.
  virtual Result<std::pair<std::vector<types::BGTask>, int64_t>> GetBGTasksFromQueue(
      const Context& ctx, const types::Pagination& page) = 0;
  virtual std::shared_ptr<BanList> GetBanList(const Context& ctx) = 0;
  virtual Result<bool> GetBool(const Context& ctx, std::string_view name) = 0;
  // The document as stored; a fresh store yields the empty document.
  virtual Result<ClusterStatusData> GetClusterStatus(const Context& ctx) = 0;
  // (GetDesc, GetEmptySettings: a ConnParams or PathParams record.)
  virtual std::shared_ptr<FailedAuthList> GetFailedAuthList(const Context& ctx) = 0;
  virtual Result<double> GetFloat(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<double>> GetFloatList(const Context& ctx, std::string_view name) = 0;
  virtual Result<int64_t> GetInt(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<int64_t>> GetIntList(const Context& ctx, std::string_view name) = 0;
  // (GetName, GetPType: 4, GetSettings: the record the store was opened with, key ignored.)
  virtual Result<std::string> GetString(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<std::string>> GetStringList(const Context& ctx,
                                                         std::string_view name) = 0;
  // (Init: prepares the object, opens no database, true.)
  virtual Status IntListAppend(const Context& ctx, std::string_view name, int64_t value) = 0;
  virtual bool IntListContains(const Context& ctx, std::string_view name, int64_t value) = 0;
  virtual Status IntListExclude(const Context& ctx, std::string_view name, int64_t value) = 0;
  // Opens the store with its parameter record's fields written as text under the field names
  // ("Host", "Port", "Db", "User", "Pass", "MaxConn"; or "DatabaseDir"), brings its schema up to
  // date and starts its background work.
  virtual Status Open(const Context& ctx, const std::map<std::string, std::string>& params) = 0;
  // Queues one task per datum for the handler of (method, moduleId), each stored as its JSON
  // text; a null datum is stored as empty data. No data: nothing. A store without a task queue
  // does nothing.
  virtual Status PutBGTasksToQueue(const Context& ctx, std::string_view method,
                                   std::string_view moduleId,
                                   std::span<const nlohmann::json> data) = 0;
  // Registers the handlers of (moduleId, method) (note the order) and starts working off its
  // queued tasks, at most batchSize at a time; `onDrop` may be empty. A second registration of
  // the same pair fails. A store without a task queue does nothing.
  virtual Status RegisterBGTaskQueueHandler(const Context& ctx, std::string_view moduleId,
                                            std::string_view method, TaskHandler handler,
                                            TaskHandler onDrop, unsigned batchSize) = 0;
  virtual Status SetBool(const Context& ctx, std::string_view name, bool value) = 0;
  virtual Status SetFloat(const Context& ctx, std::string_view name, double value) = 0;
  virtual Status SetFloatList(const Context& ctx, std::string_view name,
                              std::span<const double> values) = 0;
  virtual Status SetInt(const Context& ctx, std::string_view name, int64_t value) = 0;
  virtual Status SetIntList(const Context& ctx, std::string_view name,
                            std::span<const int64_t> values) = 0;
  // Sets "last_restart_ts" of the cluster-status document to now.
  virtual Status SetLastRestartTS(const Context& ctx) = 0;
  // Sets the domain's member of "domain_multistorage_reset_time" to now; the others stay.
  virtual Status SetMultiStorageResetTime(const Context& ctx, std::string_view domain) = 0;
  // Replaces "renaming_processes" of the document; the other members stay.
  virtual Status SetRenamingProcesses(const Context& ctx, const RenamingProcesses& rp) = 0;
  // (SetSettings: accepted and ignored.)
  // Replaces "settingsdb_params" of the document.
  virtual Status SetSettingsDBParams(const Context& ctx, const config::SettingsDB& db) = 0;
  // Stores the value trimmed of surrounding white space.
  virtual Status SetString(const Context& ctx, std::string_view name, std::string_view value) = 0;
  // Replaces the whole list with its normalised form, in the given order.
  virtual Status SetStringList(const Context& ctx, std::string_view name,
                               std::span<const std::string> values) = 0;
  // Normalises the value; an empty result does nothing; else appends it, also when present.
  virtual Status StrListAppend(const Context& ctx, std::string_view name,
                               std::string_view value) = 0;
  // Normalises the value; whether the list holds it.
  virtual bool StrListContains(const Context& ctx, std::string_view name,
                               std::string_view value) = 0;
  // Normalises the value; an empty result does nothing; else removes every equal entry.
  virtual Status StrListExclude(const Context& ctx, std::string_view name,
                                std::string_view value) = 0;
  // The session of the token, removed so that a token serves once; a token without a session
  // is an error. The expiry time is not consulted.
  virtual Result<types::AuthSession> TakeAuthSession(const Context& ctx,
                                                     std::string_view refreshToken) = 0;
  // Waits until the named lock is taken and returns its unlock function and lock context (as
  // DistributedLock); an empty function and an ended context when the wait ended because `ctx`
  // ended or the store failed.
  virtual std::pair<UnlockFunc, Context> WaitDistributedLock(const Context& ctx,
                                                             std::string_view label) = 0;
};

}  // namespace vesk::plugins::settingsdb
