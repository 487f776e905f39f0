// Records of the mail storages: domain bindings, mailboxes, shared folders,
// export reports and the IP access pools of a domain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/records/export_report.hpp"

namespace vesk::types {

// The export report is written by the export job of internal/common.
using common::records::ExportInfo;

// The binding of a mail domain to its storage plug-in, as listed under the setting "MailStorages".
struct MailStorage {
  std::string MailDomain;
  std::string PluginName;
  std::string PluginDesc;

  friend bool operator==(const MailStorage&, const MailStorage&) = default;
};

// One mailbox of the PostgreSQL mail storage.
struct Mbox {
  std::string Email;   // the mailbox's address
  std::string Prefix;  // the mailbox's table prefix
  bool Archived = false;
  std::string MultistorageAccessKey;  // access key of the storage database that holds the mailbox

  friend bool operator==(const Mbox&, const Mbox&) = default;
};

// One shared folder of the PostgreSQL mail storage.
struct SharedFolderMeta {
  std::string Domain;
  std::string Creator;
  std::string Name;
  std::vector<std::string> Groups;  // groups granted access
  std::vector<std::string> Emails;  // addresses granted access
  std::string CName;
  std::string CreatorStatus;

  friend bool operator==(const SharedFolderMeta&, const SharedFolderMeta&) = default;
};

// A named list of IP prefixes of a mail domain.
struct CIDRAccessPool {
  int64_t ID = 0;
  std::string Name;
  std::string Domain;
  std::vector<std::string> IPs;  // prefixes in CIDR notation

  friend bool operator==(const CIDRAccessPool&, const CIDRAccessPool&) = default;
};

// The pools granted to one group.
struct CIDRAccessPolicy {
  std::string GroupName;
  std::vector<CIDRAccessPool> Pools;

  friend bool operator==(const CIDRAccessPolicy&, const CIDRAccessPolicy&) = default;
};

}  // namespace vesk::types
