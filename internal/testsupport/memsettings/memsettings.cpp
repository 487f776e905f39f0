/*
 * Keeps typed settings, the cluster-status document and login sessions in maps and strings guarded
 * by one mutex, and answers the settings plug-in interface from them. Each interface operation
 * first passes through Enter, which logs it and asks the fault hook, and only then takes the mutex
 * and touches data. The typed getters and setters are thin wrappers that pick a Row column by
 * member pointer and share five column templates. The document setters share ChangeDocument in the
 * same way. Ban and failed-login lists live in a separate shared state but use the same log and
 * hook. The test controls bypass Enter, so looking at the store leaves no trace in the log.
 */
#include "internal/testsupport/memsettings/memsettings.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/normalize.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/memsettings/control.hpp"

namespace vesk::testsupport::memsettings {

namespace trace = common::trace;
using common::timeutil::Time;
using nlohmann::json;

// The call is logged before the hook is asked, so failed operations appear in the log too. The
// hook is copied under the lock and run after its release: it may call Calls, SetFault or another
// store operation without deadlocking on this mutex. A hook replaced meanwhile still finishes the
// call that had copied it.
Error Store::Control::Enter(std::string_view op, std::string_view key) {
  Fault f;
  {
    std::lock_guard lock(mu);
    calls.push_back(Call{std::string(op), std::string(key)});
    f = fault;
  }
  // With no hook set the result is a null error, which callers read as permission to go on.
  return f ? f(op, key) : Error();
}

Store::Store(std::string name)
    : name_(std::move(name)),
      control_(std::make_shared<Control>()),
      lists_(std::make_shared<Lists>()) {
  // Sharing one Control puts the calls made on list objects into the same log, in order with the
  // store's own, and under the same fault hook.
  lists_->control = control_;
}

Store::~Store() = default;

// The active store is read before Set replaces it. Nested scopes must end in reverse order, or an
// outer one would restore its store while an inner one is still in use.
ScopedActive::ScopedActive(std::shared_ptr<settingsdb::Plugin> store)
    : previous_(settingsdb::Settings.Get()) {
  settingsdb::Settings.Set(std::move(store));
}

ScopedActive::~ScopedActive() { settingsdb::Settings.Set(std::move(previous_)); }

// --- Test controls ---------------------------------------------------------------------------

std::vector<Call> Store::Calls() const {
  // The log is copied under the lock, so the caller's vector stays unchanged by later calls.
  std::lock_guard lock(control_->mu);
  return control_->calls;
}

void Store::ClearCalls() {
  std::lock_guard lock(control_->mu);
  control_->calls.clear();
}

void Store::SetFault(Fault fault) {
  std::lock_guard lock(control_->mu);
  // An empty function switches faults off again.
  control_->fault = std::move(fault);
}

std::optional<Row> Store::Stored(std::string_view name) const {
  std::lock_guard lock(mu_);
  // The map compares with std::less<>, so a string_view is looked up without building a string.
  const auto it = rows_.find(name);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

std::string Store::ClusterStatusText() const {
  std::lock_guard lock(mu_);
  return clusterStatus_;
}

void Store::SetClusterStatusText(std::string text) {
  std::lock_guard lock(mu_);
  // The text is stored unparsed. A malformed one shows up later, as an error from GetClusterStatus
  // or from any of the document setters.
  clusterStatus_ = std::move(text);
}

std::map<std::string, std::string> Store::OpenParams() const {
  std::lock_guard lock(mu_);
  return openParams_;
}

Error Store::Enter(std::string_view op, std::string_view key) const {
  return control_->Enter(op, key);
}

// --- Base plug-in ----------------------------------------------------------------------------

Status Store::DelSettings(const Context&, std::string_view key) {
  if (Error e = Enter("DelSettings", key)) return Fail(e);
  // Fails in either case, with the hook's error or with NotImplemented, and removes nothing.
  return Fail(trace::NotImplemented());
}

Result<std::string> Store::GetDesc(const Context&) {
  if (Error e = Enter("GetDesc", "")) return Fail(e);
  return "In-memory settings database";
}

Result<plugins::base::SettingsRecord> Store::GetEmptySettings(const Context&) {
  if (Error e = Enter("GetEmptySettings", "")) return Fail(e);
  return plugins::base::SettingsRecord(std::map<std::string, std::string>{});
}

Result<std::string> Store::GetName(const Context&) {
  if (Error e = Enter("GetName", "")) return Fail(e);
  return name_;
}

Result<int> Store::GetPType(const Context&) {
  if (Error e = Enter("GetPType", "")) return Fail(e);
  return plugins::base::PTypeSettingsDB;
}

Result<plugins::base::SettingsRecord> Store::GetSettings(const Context&, std::string_view key) {
  if (Error e = Enter("GetSettings", key)) return Fail(e);
  std::lock_guard lock(mu_);
  // The key only reaches the log and the hook; the record holds the parameters of the last
  // successful Open, or none before it.
  return plugins::base::SettingsRecord(openParams_);
}

bool Store::Init(const Context&) {
  // The hook's error has no way out through a bool result and is dropped, so Init returns true
  // even under a fault.
  Enter("Init", "");
  return true;
}

Status Store::SetSettings(const Context&, std::string_view key,
                          const plugins::base::SettingsRecord&) {
  if (Error e = Enter("SetSettings", key)) return Fail(e);
  // The settings are accepted but not kept, so GetSettings goes on returning the parameters from
  // Open.
  return {};
}

// --- Opening and checking --------------------------------------------------------------------

Status Store::Check(const Context&, std::string_view dir, std::string_view, std::string_view,
                    std::string_view, std::string_view, int) {
  // Of the connection details only the directory is passed on to the log and the hook.
  if (Error e = Enter("Check", dir)) return Fail(e);
  return {};
}

Status Store::Close(const Context&) {
  if (Error e = Enter("Close", "")) return Fail(e);
  // Closing leaves the data in place: settings and sessions can still be read afterwards, also
  // after another Open.
  return {};
}

Status Store::Open(const Context&, const std::map<std::string, std::string>& params) {
  if (Error e = Enter("Open", "")) return Fail(e);
  std::lock_guard lock(mu_);
  // Replaces the earlier parameters as a whole, with no merging. A fault above leaves them as they
  // were.
  openParams_ = params;
  return {};
}

// --- Typed settings --------------------------------------------------------------------------

template <typename T>
Result<std::vector<T>> Store::ReadColumn(std::string_view op, std::string_view name,
                                         std::optional<std::vector<T>> Row::*column) const {
  if (Error e = Enter(op, name)) return Fail(e);
  std::lock_guard lock(mu_);
  const auto it = rows_.find(name);
  // A missing row and a column that was not set both read as an empty list, not as an error. After
  // SetInt("a", 5), GetStringList("a") succeeds with no elements.
  if (it == rows_.end() || !(it->second.*column)) return std::vector<T>{};
  return *(it->second.*column);
}

template <typename T>
Status Store::WriteColumn(std::string_view op, std::string_view name,
                          std::optional<std::vector<T>> Row::*column, std::vector<T> values) {
  if (Error e = Enter(op, name)) return Fail(e);
  std::lock_guard lock(mu_);
  // Creates the row only when it is missing, so the other columns of an existing one survive:
  // SetInt("a", 5) followed by SetString("a", "x") leaves both values. Writing an empty list still
  // sets the column, which Stored shows as an empty list and not as an absent one.
  auto it = rows_.try_emplace(std::string(name)).first;
  it->second.*column = std::move(values);
  return {};
}

template <typename T>
Status Store::AppendColumn(std::string_view op, std::string_view name,
                           std::optional<std::vector<T>> Row::*column, T value) {
  if (Error e = Enter(op, name)) return Fail(e);
  std::lock_guard lock(mu_);
  // Adds to whatever the column holds, including a single value, and keeps duplicates. SetInt of 5
  // and then an append of 6 gives {5, 6}, from which GetInt still reads 5.
  auto& col = rows_.try_emplace(std::string(name)).first->second.*column;
  if (!col) col.emplace();
  col->push_back(std::move(value));
  return {};
}

template <typename T>
Status Store::ExcludeColumn(std::string_view op, std::string_view name,
                            std::optional<std::vector<T>> Row::*column, const T& value) {
  if (Error e = Enter(op, name)) return Fail(e);
  std::lock_guard lock(mu_);
  const auto it = rows_.find(name);
  // Removes every equal element: excluding 3 from {3, 5, 3} leaves {5}. A missing row is not
  // created, and a column that becomes empty stays set. Floats are compared exactly, so a NaN is
  // not removed.
  if (it != rows_.end() && (it->second.*column)) std::erase(*(it->second.*column), value);
  return {};
}

template <typename T>
bool Store::ColumnContains(std::string_view op, std::string_view name,
                           std::optional<std::vector<T>> Row::*column, const T& value) const {
  // A fault cannot be told from an absent value here, since the result is a plain bool.
  if (Enter(op, name)) return false;
  std::lock_guard lock(mu_);
  const auto it = rows_.find(name);
  if (it == rows_.end() || !(it->second.*column)) return false;
  return std::ranges::find(*(it->second.*column), value) != (it->second.*column)->end();
}

namespace {

// The first element of a column, or the zero value.
template <typename T>
Result<T> First(Result<std::vector<T>> values) {
  if (!values) return Fail(values.error());
  if (values->empty()) return T{};
  // A list of several values read as a single one yields its first: {4, 9} reads as 4.
  return values->front();
}

}  // namespace

Status Store::Del(const Context&, std::string_view name) {
  if (Error e = Enter("Del", name)) return Fail(e);
  std::lock_guard lock(mu_);
  // The row is found first and erased by iterator, which lets the lookup take the string_view as
  // it is. A missing name is a success.
  if (const auto it = rows_.find(name); it != rows_.end()) rows_.erase(it);
  return {};
}

Result<bool> Store::GetBool(const Context&, std::string_view name) {
  if (Error e = Enter("GetBool", name)) return Fail(e);
  std::lock_guard lock(mu_);
  const auto it = rows_.find(name);
  // The row is looked at only when it exists; a missing row and an unset Bool both read as false.
  return it != rows_.end() && it->second.Bool.value_or(false);
}

Status Store::SetBool(const Context&, std::string_view name, bool value) {
  if (Error e = Enter("SetBool", name)) return Fail(e);
  std::lock_guard lock(mu_);
  rows_[std::string(name)].Bool = value;
  return {};
}

Result<double> Store::GetFloat(const Context&, std::string_view name) {
  // Reads the same column as GetFloatList but logs its own name, so a fault hook can fail one and
  // not the other. The other single-value getters over a list work alike.
  return First(ReadColumn("GetFloat", name, &Row::Floats));
}

Result<std::vector<double>> Store::GetFloatList(const Context&, std::string_view name) {
  return ReadColumn("GetFloatList", name, &Row::Floats);
}

Status Store::SetFloat(const Context&, std::string_view name, double value) {
  // The new list of one replaces the column, so a longer list stored before is lost.
  return WriteColumn("SetFloat", name, &Row::Floats, std::vector<double>{value});
}

Status Store::SetFloatList(const Context&, std::string_view name, std::span<const double> values) {
  return WriteColumn("SetFloatList", name, &Row::Floats,
                     std::vector<double>(values.begin(), values.end()));
}

Status Store::FloatListAppend(const Context&, std::string_view name, double value) {
  return AppendColumn("FloatListAppend", name, &Row::Floats, value);
}

bool Store::FloatListContains(const Context&, std::string_view name, double value) {
  return ColumnContains("FloatListContains", name, &Row::Floats, value);
}

Status Store::FloatListExclude(const Context&, std::string_view name, double value) {
  return ExcludeColumn("FloatListExclude", name, &Row::Floats, value);
}

Result<int64_t> Store::GetInt(const Context&, std::string_view name) {
  return First(ReadColumn("GetInt", name, &Row::Ints));
}

Result<std::vector<int64_t>> Store::GetIntList(const Context&, std::string_view name) {
  return ReadColumn("GetIntList", name, &Row::Ints);
}

Status Store::SetInt(const Context&, std::string_view name, int64_t value) {
  return WriteColumn("SetInt", name, &Row::Ints, std::vector<int64_t>{value});
}

Status Store::SetIntList(const Context&, std::string_view name, std::span<const int64_t> values) {
  return WriteColumn("SetIntList", name, &Row::Ints,
                     std::vector<int64_t>(values.begin(), values.end()));
}

Status Store::IntListAppend(const Context&, std::string_view name, int64_t value) {
  return AppendColumn("IntListAppend", name, &Row::Ints, value);
}

bool Store::IntListContains(const Context&, std::string_view name, int64_t value) {
  return ColumnContains("IntListContains", name, &Row::Ints, value);
}

Status Store::IntListExclude(const Context&, std::string_view name, int64_t value) {
  return ExcludeColumn("IntListExclude", name, &Row::Ints, value);
}

Result<std::string> Store::GetString(const Context&, std::string_view name) {
  return First(ReadColumn("GetString", name, &Row::Strings));
}

Result<std::vector<std::string>> Store::GetStringList(const Context&, std::string_view name) {
  return ReadColumn("GetStringList", name, &Row::Strings);
}

Status Store::SetString(const Context&, std::string_view name, std::string_view value) {
  // Normalised before storing, so GetString returns the normalised text, which may differ from
  // what was passed in.
  return WriteColumn("SetString", name, &Row::Strings,
                     std::vector<std::string>{settingsdb::NormalizeString(value)});
}

Status Store::SetStringList(const Context&, std::string_view name,
                            std::span<const std::string> values) {
  return WriteColumn("SetStringList", name, &Row::Strings,
                     settingsdb::NormalizeStringList(values));
}

Status Store::StrListAppend(const Context&, std::string_view name, std::string_view value) {
  // Normalising comes first because it may leave nothing to add, and that decides which path is
  // taken. Each path calls Enter exactly once, so the log holds one entry either way.
  std::string entry = settingsdb::NormalizeListEntry(value);
  if (entry.empty()) {
    Enter("StrListAppend", name);  // logged, but an empty value reaches no data and cannot fail
    return {};
  }
  return AppendColumn("StrListAppend", name, &Row::Strings, std::move(entry));
}

bool Store::StrListContains(const Context&, std::string_view name, std::string_view value) {
  // The value searched for is normalised like the appended entries; otherwise a value could be
  // missed in a list it was added to.
  return ColumnContains("StrListContains", name, &Row::Strings,
                        settingsdb::NormalizeListEntry(value));
}

Status Store::StrListExclude(const Context&, std::string_view name, std::string_view value) {
  const std::string entry = settingsdb::NormalizeListEntry(value);
  if (entry.empty()) {
    // An error from the hook is ignored here, as in StrListAppend: with nothing to exclude the
    // operation succeeds.
    Enter("StrListExclude", name);
    return {};
  }
  return ExcludeColumn("StrListExclude", name, &Row::Strings, entry);
}

// --- Cluster-status document -----------------------------------------------------------------

namespace {

// Now as the stores write it into the document: whole seconds, the local zone offset.
std::string DocumentTimeNow() {
  const Time now = settingsdb::Now();
  // The time is rebuilt from the whole seconds with a zero fraction, while the offset is carried
  // over so that the text keeps the local zone.
  return Time::FromUnix(now.Unix(), 0, now.OffsetSeconds()).FormatRFC3339Nano();
}

}  // namespace

Status Store::ChangeDocument(const std::function<void(json&)>& change) {
  // The lock covers the reading, the change and the writing back, so concurrent changes do not
  // overwrite each other. The callback therefore must not call store methods that take this mutex.
  std::lock_guard lock(mu_);
  auto doc = settingsdb::ParseJSON(clusterStatus_);
  if (!doc) return Fail(trace::Trace(doc.error()));
  // Text such as [] or 5 is valid JSON but has no members to set, so it fails before the callback
  // runs.
  if (!doc->is_object()) return Fail(trace::Error("malformed JSON"));
  try {
    change(*doc);
    // The callback works on a parsed copy, and the stored text is replaced only once dump has
    // succeeded. An exception from either, such as dump meeting invalid UTF-8, leaves the old
    // document intact.
    clusterStatus_ = doc->dump();
  } catch (const json::exception& e) {
    return Fail(trace::Error(e.what()));
  }
  return {};
}

Result<settingsdb::ClusterStatusData> Store::GetClusterStatus(const Context&) {
  if (Error e = Enter("GetClusterStatus", "")) return Fail(e);
  std::lock_guard lock(mu_);
  // The view points into clusterStatus_, so the lock has to be held until decoding is done.
  auto status = settingsdb::DecodeClusterStatus(std::string_view(clusterStatus_));
  if (!status) return Fail(trace::Trace(status.error()));
  return status;
}

Status Store::SetLastRestartTS(const Context&) {
  if (Error e = Enter("SetLastRestartTS", "")) return Fail(e);
  // The time is taken while the lambda is built, before ChangeDocument locks. The member is added
  // or replaced and the rest of the document is kept.
  return ChangeDocument([now = DocumentTimeNow()](json& doc) { doc["last_restart_ts"] = now; });
}

Status Store::SetMultiStorageResetTime(const Context&, std::string_view domain) {
  if (Error e = Enter("SetMultiStorageResetTime", domain)) return Fail(e);
  return ChangeDocument([&, now = DocumentTimeNow()](json& doc) {
    json& reset = doc["domain_multistorage_reset_time"];
    // Indexing a missing member inserts null, which becomes an object here. Later domains are
    // added beside the earlier ones: after calls for "d1" and "d2" the member holds a time for
    // each.
    if (reset.is_null()) reset = json::object();
    reset[std::string(domain)] = now;  // throws, and so fails, when the member is no object
  });
}

Status Store::SetRenamingProcesses(const Context&, const settingsdb::RenamingProcesses& rp) {
  if (Error e = Enter("SetRenamingProcesses", "")) return Fail(e);
  // The whole member is replaced, so processes stored earlier do not remain beside the new ones.
  return ChangeDocument([&](json& doc) { doc["renaming_processes"] = json(settingsdb::ToJSON(rp)); });
}

Status Store::SetSettingsDBParams(const Context&, const config::SettingsDB& db) {
  if (Error e = Enter("SetSettingsDBParams", "")) return Fail(e);
  return ChangeDocument([&](json& doc) { doc["settingsdb_params"] = json(settingsdb::ToJSON(db)); });
}

// --- Lists -----------------------------------------------------------------------------------

std::shared_ptr<settingsdb::BanList> Store::GetBanList(const Context&) {
  // The result cannot carry an error, so a fault set for this name has no effect. Failures are set
  // on the list's own operations instead, which ask the hook themselves.
  Enter("GetBanList", "");
  return NewBanList(lists_);
}

std::shared_ptr<settingsdb::FailedAuthList> Store::GetFailedAuthList(const Context&) {
  Enter("GetFailedAuthList", "");
  return NewFailedAuthList(lists_);
}

// --- Login sessions --------------------------------------------------------------------------

namespace {

// A random version 4 UUID as text.
std::string NewToken() {
  // One generator per thread, seeded on first use, so generating needs no lock of its own.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Clears the top four of the low 16 bits and puts the version digit 4 there: 0xabcd becomes
  // 0x4bcd.
  const uint64_t hi = (rng() & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  // Forces the two highest bits to 10, the UUID variant, so the fourth group starts with 8, 9, a
  // or b: 0xffff becomes 0xbfff.
  const uint64_t lo = (rng() & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff,
                     hi & 0xffff, lo >> 48, lo & 0xffffffffffffULL);
}

}  // namespace

Result<int64_t> Store::CountAuthSessions(const Context&, std::string_view email) {
  if (Error e = Enter("CountAuthSessions", email)) return Fail(e);
  std::lock_guard lock(mu_);
  // Addresses are compared exactly, including case. ExpiresIn is not looked at, so a session
  // counts until it is taken or dropped.
  return std::ranges::count_if(sessions_, [&](const auto& s) { return s.second.Email == email; });
}

Result<types::AuthSession> Store::CreateAuthSession(const Context&, std::string_view email,
                                                    std::string_view fingerprint,
                                                    std::string_view passwordCrypted,
                                                    bool isAdmin, std::string_view ip) {
  if (Error e = Enter("CreateAuthSession", email)) return Fail(e);
  std::lock_guard lock(mu_);
  types::AuthSession s;
  // Numbers start at 1 and rise by one for each session created. A call failed by the hook returns
  // earlier and uses none up.
  s.ID = nextSessionID_++;
  s.Email = std::string(email);
  s.RefreshToken = NewToken();
  s.Fingerprint = std::string(fingerprint);
  s.CreatedAt = settingsdb::Now();
  // A point in time and not a duration: 168 hours, or seven days, after creation.
  s.ExpiresIn = s.CreatedAt.Add(std::chrono::hours(24 * 7));
  s.PasswordCrypted = std::string(passwordCrypted);
  s.IsAdmin = isAdmin;
  s.IP = std::string(ip);
  // The map keeps a copy under the token, which is the only key by which TakeAuthSession finds it
  // again.
  sessions_[s.RefreshToken] = s;
  return s;
}

Status Store::DropAuthSessions(const Context&, std::string_view email) {
  if (Error e = Enter("DropAuthSessions", email)) return Fail(e);
  std::lock_guard lock(mu_);
  // Removes all sessions of the address at once; having none is a success.
  std::erase_if(sessions_, [&](const auto& s) { return s.second.Email == email; });
  return {};
}

Result<types::AuthSession> Store::TakeAuthSession(const Context&, std::string_view refreshToken) {
  if (Error e = Enter("TakeAuthSession", refreshToken)) return Fail(e);
  std::lock_guard lock(mu_);
  // Finding and removing happen under one lock, so a refresh token works once: of two concurrent
  // calls with the same token, one gets the session and the other the error below.
  const auto it = sessions_.find(std::string(refreshToken));
  if (it == sessions_.end()) return Fail(trace::Error("no session for this refresh token"));
  // The session is moved out before the erase destroys the element. The map's key is a separate
  // string and is not affected by the move.
  types::AuthSession s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

// --- Background task queue: like the SQLite store, this store has none ------------------------

Status Store::DeleteBGTaskFromQueue(const Context&, std::string_view taskId) {
  if (Error e = Enter("DeleteBGTaskFromQueue", taskId)) return Fail(e);
  return {};
}

Result<std::pair<std::vector<types::BGTask>, int64_t>> Store::GetBGTasksFromQueue(
    const Context&, const types::Pagination&) {
  if (Error e = Enter("GetBGTasksFromQueue", "")) return Fail(e);
  // An empty page with a total of 0, whatever the pagination asks for.
  return std::pair<std::vector<types::BGTask>, int64_t>{};
}

Status Store::PutBGTasksToQueue(const Context&, std::string_view method, std::string_view,
                                std::span<const nlohmann::json>) {
  if (Error e = Enter("PutBGTasksToQueue", method)) return Fail(e);
  // The tasks are dropped but reported as accepted, so code that queues work can run against this
  // store. Only the method name can be found in the log.
  return {};
}

Status Store::RegisterBGTaskQueueHandler(const Context&, std::string_view moduleId,
                                         std::string_view, settingsdb::TaskHandler,
                                         settingsdb::TaskHandler, unsigned) {
  if (Error e = Enter("RegisterBGTaskQueueHandler", moduleId)) return Fail(e);
  // Neither handler is kept, so this store calls none of them; a test can check the registration
  // by module in the log.
  return {};
}

}  // namespace vesk::testsupport::memsettings
