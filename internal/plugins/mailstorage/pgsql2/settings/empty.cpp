// The parameters of a new PostgreSQL-storage domain.

#include "internal/common/util/tools/tools.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::settings {

// Builds the starting values in memory and stores nothing. The access key is random, so two calls
// give different parameters and a caller must keep the result it means to save. The storage starts
// as not ready, without a smart host, and with a list of further storages that is present but
// empty, as GetParams also gives for an empty setting.
StorageParams EmptyParams() {
  return StorageParams{
      .AccessKey = common::util::tools::GenRandomString(8),
      .MailboxDistributionPattern = "*",
      .Host = "localhost",
      .Port = 5432,
      .MboxesDb = "vesk_mailboxes",
      .User = "vesk",
      .Pass = "",
      .MaxConn = 40,
      .IMAPDefaultFolders = {{"Archive", "Архив"},
                             {"Drafts", "Черновики"},
                             {"Junk", "Спам"},
                             {"Sent", "Отправленные"},
                             {"Trash", "Корзина"},
                             {"Recovery", std::string(tools::kDefaultRecoveryName)},
                             {"SharedRoot", std::string(tools::kDefaultSharedRoot)}},
      .RecoveryEnabled = false,
      .SmartHost = std::nullopt,
      .DefaultUserQuota = 51200,
      .TrashAdditionalQuota = 100,
      .QuotaNotifyThreshold = 90,
      .MultiStorageConnects = std::vector<MultiStorageParams>{},
      .StorageNotReady = true,
  };
}

}  // namespace vesk::plugins::mailstorage::pgsql2::settings
