/*
 * Converts the cluster-status document, its nested records and task progress to and from JSON. The
 * encoders build ordered_json, so members come out in the order they are written here. Stored text
 * goes through ParseJSON into the matching DecodeClusterStatus overload, which hands nested
 * members to DecodeRenamingProcesses and DecodeSettingsDB. A decoder fills a local record and
 * returns it only on success, so the first mismatch fails the whole decode and no half-read record
 * gets out. The functions share no state.
 */
#include "internal/plugins/settingsdb/records.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>


namespace vesk::plugins::settingsdb {

using common::timeutil::Time;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Names the member and both types: "error" holding 5 gives `json: cannot decode "error": string
// expected, got number`.
Error TypeError(std::string_view member, std::string_view want, const json& got) {
  return NewError(
      fmt::format("json: cannot decode \"{}\": {} expected, got {}", member, want, got.type_name()));
}

// The member `name` of object `j`, or null when it is absent or JSON null.
const json* Member(const json& j, std::string_view name) {
  // On a value that is not an object, find also yields end(), so a wrong type would pass for an
  // absent member; callers run RequireObject first. The pointer returned points into `j` and lives
  // no longer than it.
  const auto it = j.find(name);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null member succeeds and leaves `out` as it was, so the record's default stands.
Status ReadString(const json& j, std::string_view name, std::string& out) {
  const json* m = Member(j, name);
  if (m == nullptr) return {};
  if (!m->is_string()) return Fail(TypeError(name, "string", *m));
  out = m->get_ref<const std::string&>();
  return {};
}

// Takes the value itself, for maps whose keys are data. Null is an error here, so callers filter
// it out first; `out` changes only after a successful parse.
Status ReadTimeValue(const json& v, std::string_view name, Time& out) {
  if (!v.is_string()) return Fail(TypeError(name, "string", v));
  auto t = Time::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

Status ReadTime(const json& j, std::string_view name, Time& out) {
  const json* m = Member(j, name);
  if (m == nullptr) return {};
  return ReadTimeValue(*m, name, out);
}

// Null fails too, so a decoder that accepts null must test for it before calling this.
Status RequireObject(const json& j, std::string_view name) {
  if (!j.is_object()) return Fail(TypeError(name, "object", j));
  return {};
}

// JSON has no NaN or infinity; a whole number is written without a fraction ("100", not
// "100.0"), as readers of the stored records expect.
Result<ordered_json> NumberJSON(double v) {
  // Without this check the library would write NaN or infinity as null, and the value would be
  // lost without an error.
  if (!std::isfinite(v)) {
    return Fail(NewError(fmt::format("json: unsupported value: {}", v)));
  }
  // The bound keeps the cast within int64_t, where an out-of-range value would be undefined
  // behaviour. 42.0 becomes 42, while 0.5 and 1e15 stay floating point.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return ordered_json(static_cast<int64_t>(v));
  return ordered_json(v);
}

}  // namespace

// The user set is written as an object with empty values, so {a, b} becomes {"a":{},"b":{}};
// DecodeRenamingProcesses reads the keys back.
ordered_json ToJSON(const RenamingProcesses& rp) {
  ordered_json users = ordered_json::object();
  for (const auto& u : rp.Users) users[u] = ordered_json::object();
  ordered_json domains = ordered_json::object();
  for (const auto& [d, p] : rp.Domains) domains[d] = ordered_json{{"error", p.Error}};
  return ordered_json{{"users", std::move(users)}, {"domains", std::move(domains)}};
}

// Unset Params are written as null and set but empty ones as {}, a difference DecodeSettingsDB
// preserves.
ordered_json ToJSON(const config::SettingsDB& db) {
  ordered_json params = nullptr;
  if (db.Params) {
    params = ordered_json::object();
    for (const auto& [k, v] : *db.Params) params[k] = v;
  }
  return ordered_json{{"PluginName", db.PluginName},
                      {"Timestamp", db.Timestamp.FormatRFC3339Nano()},
                      {"Params", std::move(params)}};
}

ordered_json ToJSON(const ClusterStatusData& status) {
  ordered_json reset = ordered_json::object();
  for (const auto& [d, t] : status.DomainMultiStorageResetTime) reset[d] = t.FormatRFC3339Nano();
  return ordered_json{
      {"last_restart_ts", status.LastRestartTS.FormatRFC3339Nano()},
      {"domain_multistorage_reset_time", std::move(reset)},
      {"renaming_processes", ToJSON(status.RenamingProcesses)},
      {"settingsdb_params",
       status.SettingsDBParams ? ToJSON(*status.SettingsDBParams) : ordered_json(nullptr)}};
}

Result<ordered_json> ToJSON(const TaskWithProgressInfo& info) {
  // The one step that can fail, so it comes before anything is built.
  auto percent = NumberJSON(info.Percent);
  if (!percent) return Fail(percent.error());
  ordered_json out;
  out["Active"] = info.Active;
  out["Percent"] = std::move(*percent);
  out["Error"] = info.Error;
  out["LastUpdate"] = info.LastUpdate.FormatRFC3339Nano();
  out["Data"] = ordered_json(info.Data);
  return out;
}

Result<RenamingProcesses> DecodeRenamingProcesses(const json& j) {
  RenamingProcesses rp;
  if (j.is_null()) return rp;
  if (auto s = RequireObject(j, "renaming_processes"); !s) return Fail(s.error());
  if (const json* users = Member(j, "users")) {
    if (auto s = RequireObject(*users, "users"); !s) return Fail(s.error());
    // Only the keys count; the values are not checked.
    for (const auto& [address, _] : users->items()) rp.Users.insert(address);
  }
  if (const json* domains = Member(j, "domains")) {
    if (auto s = RequireObject(*domains, "domains"); !s) return Fail(s.error());
    for (const auto& [domain, value] : domains->items()) {
      // A null entry reads as a rename without an error, that is one still running.
      RenameDomainProcess p;
      if (!value.is_null()) {
        if (auto s = RequireObject(value, domain); !s) return Fail(s.error());
        if (auto s = ReadString(value, "error", p.Error); !s) return Fail(s.error());
      }
      rp.Domains[domain] = std::move(p);
    }
  }
  return rp;
}

// Unlike the other decoders, this one rejects null; DecodeClusterStatus never passes it one,
// because Member filters it out.
Result<config::SettingsDB> DecodeSettingsDB(const json& j) {
  config::SettingsDB db;
  if (auto s = RequireObject(j, "settingsdb_params"); !s) return Fail(s.error());
  if (auto s = ReadString(j, "PluginName", db.PluginName); !s) return Fail(s.error());
  if (auto s = ReadTime(j, "Timestamp", db.Timestamp); !s) return Fail(s.error());
  if (const json* params = Member(j, "Params")) {
    if (auto s = RequireObject(*params, "Params"); !s) return Fail(s.error());
    // Created before the loop, so that {} decodes to set but empty parameters rather than unset
    // ones.
    db.Params.emplace();
    for (const auto& [k, v] : params->items()) {
      // A null parameter fails here, although a null PluginName or Timestamp is skipped.
      if (!v.is_string()) return Fail(TypeError(k, "string", v));
      (*db.Params)[k] = v.get<std::string>();
    }
  }
  return db;
}

Result<ClusterStatusData> DecodeClusterStatus(const json& j) {
  ClusterStatusData status;
  if (j.is_null()) return status;
  if (auto s = RequireObject(j, "cluster status"); !s) return Fail(s.error());
  if (auto s = ReadTime(j, "last_restart_ts", status.LastRestartTS); !s) return Fail(s.error());
  if (const json* reset = Member(j, "domain_multistorage_reset_time")) {
    if (auto s = RequireObject(*reset, "domain_multistorage_reset_time"); !s) {
      return Fail(s.error());
    }
    for (const auto& [domain, value] : reset->items()) {
      Time t;
      // A null time keeps the domain in the map with a default Time instead of dropping it.
      if (!value.is_null()) {
        if (auto s = ReadTimeValue(value, domain, t); !s) return Fail(s.error());
      }
      status.DomainMultiStorageResetTime[domain] = t;
    }
  }
  if (const json* rp = Member(j, "renaming_processes")) {
    auto decoded = DecodeRenamingProcesses(*rp);
    if (!decoded) return Fail(decoded.error());
    status.RenamingProcesses = std::move(*decoded);
  }
  if (const json* db = Member(j, "settingsdb_params")) {
    auto decoded = DecodeSettingsDB(*db);
    if (!decoded) return Fail(decoded.error());
    status.SettingsDBParams = std::move(*decoded);
  }
  return status;
}

Result<ClusterStatusData> DecodeClusterStatus(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  return DecodeClusterStatus(*j);
}

Result<TaskWithProgressInfo> DecodeTaskWithProgressInfo(const json& j) {
  TaskWithProgressInfo info;
  if (j.is_null()) return info;
  if (auto s = RequireObject(j, "task progress"); !s) return Fail(s.error());
  if (const json* active = Member(j, "Active")) {
    if (!active->is_boolean()) return Fail(TypeError("Active", "boolean", *active));
    info.Active = active->get<bool>();
  }
  if (const json* percent = Member(j, "Percent")) {
    // Accepts integers as well as fractions, since NumberJSON writes whole percentages as
    // integers.
    if (!percent->is_number()) return Fail(TypeError("Percent", "number", *percent));
    info.Percent = percent->get<double>();
  }
  if (auto s = ReadString(j, "Error", info.Error); !s) return Fail(s.error());
  if (auto s = ReadTime(j, "LastUpdate", info.LastUpdate); !s) return Fail(s.error());
  // Uses find rather than Member because Data may be any JSON value: an explicit null is copied as
  // it stands, and only absence leaves the default.
  if (const auto it = j.find("Data"); it != j.end()) info.Data = *it;
  return info;
}

// Turns the library's exception into an error result, so malformed text reaches callers as a
// failed Result like other decode errors.
Result<json> ParseJSON(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Fail(NewError(e.what()));
  }
}

}  // namespace vesk::plugins::settingsdb
