// The records that pass through the settings-store interface: the stores' parameter records, the
// cluster-status document and the progress record of a long task, with their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/timeutil/timeutil.hpp"

namespace vesk::plugins::settingsdb {

// The parameter record of the PostgreSQL store. JSON keys are the field names.
struct ConnParams {
  std::string Host;
  int64_t Port = 0;
  std::string Db;
  std::string User;
  std::string Pass;
  int64_t MaxConn = 0;  // largest number of pooled connections

  friend bool operator==(const ConnParams&, const ConnParams&) = default;
};

// The parameter record of the SQLite store: the directory that holds the database file.
struct PathParams {
  std::string DatabaseDir;

  friend bool operator==(const PathParams&, const PathParams&) = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ConnParams, Host, Port, Db, User, Pass, MaxConn)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PathParams, DatabaseDir)

// A domain being renamed: an empty Error while the rename runs; a non-empty one is the error it
// ended with, and such an entry no longer counts as running. JSON: {"error": text}.
struct RenameDomainProcess {
  std::string Error;

  friend bool operator==(const RenameDomainProcess&, const RenameDomainProcess&) = default;
};

// Mailboxes and domains being renamed or moved. JSON: {"users": {address: {}},
// "domains": {domain: {"error": text}}}.
struct RenamingProcesses {
  std::set<std::string> Users;  // lower-case mailbox addresses
  std::map<std::string, RenameDomainProcess> Domains;

  friend bool operator==(const RenamingProcesses&, const RenamingProcesses&) = default;
};

// The cluster-status document, one per settings store, kept by the store as one JSON object with
// the members "last_restart_ts", "domain_multistorage_reset_time", "renaming_processes" and
// "settingsdb_params"; times are RFC 3339 text.
struct ClusterStatusData {
  common::timeutil::Time LastRestartTS;
  std::map<std::string, common::timeutil::Time> DomainMultiStorageResetTime;
  settingsdb::RenamingProcesses RenamingProcesses;
  std::optional<config::SettingsDB> SettingsDBParams;  // JSON null when absent
};

// The progress record of a long task, kept as JSON text in a string setting; the JSON keys are
// the field names, written in this order.
struct TaskWithProgressInfo {
  bool Active = false;
  double Percent = 0;
  std::string Error;                   // why the task failed or stopped; empty otherwise
  common::timeutil::Time LastUpdate;   // when the record was last written
  nlohmann::json Data;                 // whatever the task's owner attached; null when none

  friend bool operator==(const TaskWithProgressInfo&, const TaskWithProgressInfo&) = default;
};

// JSON forms. Times are written as RFC 3339 text with the fraction of the second when it has
// one; members are written in field order.
nlohmann::ordered_json ToJSON(const RenamingProcesses& rp);
nlohmann::ordered_json ToJSON(const config::SettingsDB& db);
nlohmann::ordered_json ToJSON(const ClusterStatusData& status);
// Fails for a Percent that JSON cannot hold (NaN or infinite).
Result<nlohmann::ordered_json> ToJSON(const TaskWithProgressInfo& info);

// Decoders. Absent and null members leave their field empty, members without a field are
// ignored, and a member of the wrong JSON type or a time that is not RFC 3339 fails.
Result<RenamingProcesses> DecodeRenamingProcesses(const nlohmann::json& j);
Result<config::SettingsDB> DecodeSettingsDB(const nlohmann::json& j);
Result<ClusterStatusData> DecodeClusterStatus(const nlohmann::json& j);
// The stored text of a document; "null" gives the empty document, malformed JSON fails.
Result<ClusterStatusData> DecodeClusterStatus(std::string_view text);
Result<TaskWithProgressInfo> DecodeTaskWithProgressInfo(const nlohmann::json& j);

// Reads `text` as JSON without throwing: the malformed-JSON error carries the parser's message.
Result<nlohmann::json> ParseJSON(std::string_view text);

}  // namespace vesk::plugins::settingsdb
