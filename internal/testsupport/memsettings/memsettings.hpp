// An in-memory settings store for tests: answers the whole settings-store interface as the real
// stores do (normalisation, list semantics, cluster-status document, ban and failed-login lists,
// sessions, locks), records every call and can be told to fail. Not part of the product.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/plugins/settingsdb/plugin.hpp"
#include "internal/plugins/settingsdb/proclocks/proclocks.hpp"

namespace vesk::testsupport::memsettings {

namespace settingsdb = plugins::settingsdb;

// A typed setting as the store holds it. Like the PostgreSQL store, each type has a column of
// its own: a single value is a list of one, a write sets only its own column, and Del removes
// them all.
struct Row {
  std::optional<std::vector<std::string>> Strings;
  std::optional<std::vector<int64_t>> Ints;
  std::optional<std::vector<double>> Floats;
  std::optional<bool> Bool;

  friend bool operator==(const Row&, const Row&) = default;
};

// One operation called on the store: its name and its key (name, domain, address or label;
// empty for operations without one).
struct Call {
  std::string Op;
  std::string Key;

  friend bool operator==(const Call&, const Call&) = default;
};

// Decides whether an operation fails: asked with the operation's name and key before the
// operation touches any data; a non-null error is the operation's failure.
using Fault = std::function<Error(std::string_view op, std::string_view key)>;

class Store final : public settingsdb::Plugin {
public:
  // `name` is what GetName reports, e.g. "sqliteSettingsDB" to look like the SQLite store.
  explicit Store(std::string name = "memSettingsDB");
  ~Store() override;

  // --- Test controls -----------------------------------------------------------------------
  std::vector<Call> Calls() const;
  void ClearCalls();
  void SetFault(Fault fault);
  // The row of a key; none when nothing is stored under it.
  std::optional<Row> Stored(std::string_view name) const;
  // The cluster-status document as stored text, and a way to store any text (malformed too).
  std::string ClusterStatusText() const;
  void SetClusterStatusText(std::string text);
  // The parameters of the last Open.
  std::map<std::string, std::string> OpenParams() const;

  // --- Base plug-in ----------------------------------------------------------------------
  Status DelSettings(const Context& ctx, std::string_view key) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  Result<plugins::base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  Result<plugins::base::SettingsRecord> GetSettings(const Context& ctx,
                                                    std::string_view key) override;
  bool Init(const Context& ctx) override;
  Status SetSettings(const Context& ctx, std::string_view key,
                     const plugins::base::SettingsRecord& settings) override;

  // --- Settings store --------------------------------------------------------------------
  Status Check(const Context& ctx, std::string_view dir, std::string_view host,
               std::string_view db, std::string_view user, std::string_view password,
               int port) override;
  Status Close(const Context& ctx) override;
  Result<int64_t> CountAuthSessions(const Context& ctx, std::string_view email) override;
  Result<types::AuthSession> CreateAuthSession(const Context& ctx, std::string_view email,
                                               std::string_view fingerprint,
                                               std::string_view passwordCrypted, bool isAdmin,
                                               std::string_view ip) override;
  Status Del(const Context& ctx, std::string_view name) override;
  Status DeleteBGTaskFromQueue(const Context& ctx, std::string_view taskId) override;
  std::tuple<settingsdb::UnlockFunc, Context, bool> DistributedLock(const Context& ctx,
                                                                    std::string_view label) override;
  Status DropAuthSessions(const Context& ctx, std::string_view email) override;
  Status FloatListAppend(const Context& ctx, std::string_view name, double value) override;
  bool FloatListContains(const Context& ctx, std::string_view name, double value) override;
  Status FloatListExclude(const Context& ctx, std::string_view name, double value) override;
  Result<std::pair<std::vector<types::BGTask>, int64_t>> GetBGTasksFromQueue(
      const Context& ctx, const types::Pagination& page) override;
  std::shared_ptr<settingsdb::BanList> GetBanList(const Context& ctx) override;
  Result<bool> GetBool(const Context& ctx, std::string_view name) override;
  Result<settingsdb::ClusterStatusData> GetClusterStatus(const Context& ctx) override;
  std::shared_ptr<settingsdb::FailedAuthList> GetFailedAuthList(const Context& ctx) override;
  Result<double> GetFloat(const Context& ctx, std::string_view name) override;
  Result<std::vector<double>> GetFloatList(const Context& ctx, std::string_view name) override;
  Result<int64_t> GetInt(const Context& ctx, std::string_view name) override;
  Result<std::vector<int64_t>> GetIntList(const Context& ctx, std::string_view name) override;
  Result<std::string> GetString(const Context& ctx, std::string_view name) override;
  Result<std::vector<std::string>> GetStringList(const Context& ctx,
                                                 std::string_view name) override;
  Status IntListAppend(const Context& ctx, std::string_view name, int64_t value) override;
  bool IntListContains(const Context& ctx, std::string_view name, int64_t value) override;
  Status IntListExclude(const Context& ctx, std::string_view name, int64_t value) override;
  Status Open(const Context& ctx, const std::map<std::string, std::string>& params) override;
  Status PutBGTasksToQueue(const Context& ctx, std::string_view method, std::string_view moduleId,
                           std::span<const nlohmann::json> data) override;
  Status RegisterBGTaskQueueHandler(const Context& ctx, std::string_view moduleId,
                                    std::string_view method, settingsdb::TaskHandler handler,
                                    settingsdb::TaskHandler onDrop, unsigned batchSize) override;
  Status SetBool(const Context& ctx, std::string_view name, bool value) override;
  Status SetFloat(const Context& ctx, std::string_view name, double value) override;
  Status SetFloatList(const Context& ctx, std::string_view name,
                      std::span<const double> values) override;
  Status SetInt(const Context& ctx, std::string_view name, int64_t value) override;
  Status SetIntList(const Context& ctx, std::string_view name,
                    std::span<const int64_t> values) override;
  Status SetLastRestartTS(const Context& ctx) override;
  Status SetMultiStorageResetTime(const Context& ctx, std::string_view domain) override;
  Status SetRenamingProcesses(const Context& ctx,
                              const settingsdb::RenamingProcesses& rp) override;
  Status SetSettingsDBParams(const Context& ctx, const config::SettingsDB& db) override;
  Status SetString(const Context& ctx, std::string_view name, std::string_view value) override;
  Status SetStringList(const Context& ctx, std::string_view name,
                       std::span<const std::string> values) override;
  Status StrListAppend(const Context& ctx, std::string_view name,
                       std::string_view value) override;
  bool StrListContains(const Context& ctx, std::string_view name,
                       std::string_view value) override;
  Status StrListExclude(const Context& ctx, std::string_view name,
                        std::string_view value) override;
  Result<types::AuthSession> TakeAuthSession(const Context& ctx,
                                             std::string_view refreshToken) override;
  std::pair<settingsdb::UnlockFunc, Context> WaitDistributedLock(const Context& ctx,
                                                                 std::string_view label) override;

  // The call log with the fault hook and the ban and failed-login lists; each is shared with the
  // objects the store hands out (list objects), which may outlive the store.
  struct Control;
  struct Lists;

private:
  // Records the call and asks the fault hook; the error to fail with, or null.
  Error Enter(std::string_view op, std::string_view key) const;
  // Changes the cluster-status document with `change` as a JSON object, failing like a database
  // statement when the stored text is not a JSON object.
  Status ChangeDocument(const std::function<void(nlohmann::json&)>& change);

  template <typename T>
  Result<std::vector<T>> ReadColumn(std::string_view op, std::string_view name,
                                    std::optional<std::vector<T>> Row::*column) const;
  template <typename T>
  Status WriteColumn(std::string_view op, std::string_view name,
                     std::optional<std::vector<T>> Row::*column, std::vector<T> values);
  template <typename T>
  Status AppendColumn(std::string_view op, std::string_view name,
                      std::optional<std::vector<T>> Row::*column, T value);
  template <typename T>
  Status ExcludeColumn(std::string_view op, std::string_view name,
                       std::optional<std::vector<T>> Row::*column, const T& value);
  template <typename T>
  bool ColumnContains(std::string_view op, std::string_view name,
                      std::optional<std::vector<T>> Row::*column, const T& value) const;

  const std::string name_;
  std::shared_ptr<Control> control_;
  mutable std::mutex mu_;
  std::map<std::string, Row, std::less<>> rows_;
  std::string clusterStatus_ = "{}";
  std::map<std::string, std::string> openParams_;
  std::map<std::string, types::AuthSession> sessions_;  // by refresh token
  int64_t nextSessionID_ = 1;
  std::shared_ptr<Lists> lists_;
  settingsdb::proclocks::Locks locks_;
};

// Makes a store the active settings store for its lifetime and restores the one active before.
class ScopedActive {
public:
  explicit ScopedActive(std::shared_ptr<settingsdb::Plugin> store);
  ~ScopedActive();
  ScopedActive(const ScopedActive&) = delete;
  ScopedActive& operator=(const ScopedActive&) = delete;

private:
  std::shared_ptr<settingsdb::Plugin> previous_;
};

}  // namespace vesk::testsupport::memsettings
