// The settings records of the two mail storages, one per mail domain: the PostgreSQL storage's
// StorageParams with its further storage databases, and the Maildir storage's MaildirParams.
// Integers are 64-bit; JSON keys equal the field names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/types/json.hpp"
#include "internal/types/queue.hpp"

namespace vesk::plugins::mailstorage {

// One further storage database of a domain; fields mean what those of StorageParams mean.
struct MultiStorageParams {
  std::string AccessKey;
  std::string Host;
  int64_t Port = 0;
  std::string MboxesDb;
  std::string User;
  std::string Pass;
  int64_t MaxConn = 0;
  std::string MailboxDistributionPattern;

  friend bool operator==(const MultiStorageParams&, const MultiStorageParams&) = default;
};

// One mail domain's settings in the PostgreSQL storage.
struct StorageParams {
  std::string AccessKey;                   // access key of the domain's main storage database
  std::string MailboxDistributionPattern;  // address pattern selecting it for new mailboxes
  std::string Host;
  int64_t Port = 0;
  std::string MboxesDb;  // database name
  std::string User;
  std::string Pass;
  int64_t MaxConn = 0;  // largest number of pooled connections
  // Default folder names by role: "Archive", "Drafts", "Junk", "Sent", "Trash", "Recovery",
  // "SharedRoot".
  std::map<std::string, std::string> IMAPDefaultFolders;
  bool RecoveryEnabled = false;  // deleted mail goes to the recovery folder
  std::optional<types::SmartHost> SmartHost;
  int64_t DefaultUserQuota = 0;
  int64_t TrashAdditionalQuota = 0;
  int64_t QuotaNotifyThreshold = 0;
  // Further storage databases; absent and empty are told apart in the stored JSON.
  types::NullableList<MultiStorageParams> MultiStorageConnects;
  bool StorageNotReady = false;

  friend bool operator==(const StorageParams&, const StorageParams&) = default;
};

// One mail domain's settings in the Maildir storage.
struct MaildirParams {
  // Default folder names by role: "Archive", "Drafts", "Junk", "Sent", "Trash".
  std::map<std::string, std::string> IMAPDefaultFolders;
  std::string MailDirRoot;       // root directory of the domain's mailboxes
  std::string MaildirInboxPath;  // path pattern of a mailbox's INBOX below the root
  std::optional<types::SmartHost> SmartHost;
  int64_t DefaultUserQuota = 0;
  int64_t TrashAdditionalQuota = 0;
  int64_t QuotaNotifyThreshold = 0;
  bool StorageNotReady = false;

  friend bool operator==(const MaildirParams&, const MaildirParams&) = default;
};

// The PostgreSQL storage keeps a domain's MultiStorageConnects as the JSON text of the list.
void to_json(types::Json& j, const MultiStorageParams& v);
void from_json(const types::Json& j, MultiStorageParams& v);

}  // namespace vesk::plugins::mailstorage
