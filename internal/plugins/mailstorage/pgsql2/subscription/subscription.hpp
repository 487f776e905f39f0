// The subscribed folders of one mailbox of the PostgreSQL storage, as SUBSCRIBE, UNSUBSCRIBE and
// LSUB need them: the mailbox's subscription rows completed with the shared folders it may see.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/types/imap_folder.hpp"

namespace vesk::plugins::mailstorage::pgsql2::subscription {

// "subscription closed": an operation other than Close after Close.
extern const Error ErrSubscriptionClosed;

// Folder names are IMAP modified UTF-7. Not thread-safe; `pools` must outlive the object or its
// Close.
class subscription final : public types::ImapSubscription {
public:
  subscription(pool::Pool& pools, std::string sdbPluginRoot, std::string domain, std::string prefix,
               std::string email);

  // Drops the reference to the pools; always succeeds.
  Status Close(const Context& ctx) override;
  // Subscribes the folder; a name without a folder row, or subscribed already, changes nothing.
  Status Subscribe(const Context& ctx, std::string_view name) override;
  // The subscribed names in the database's order, then the shared folders the mailbox may see;
  // each name once, and never the shared root itself.
  Result<std::vector<std::string>> Subscribed(const Context& ctx) override;
  // Removes the subscription; none is no error.
  Status Unsubscribe(const Context& ctx, std::string_view name) override;

private:
  pool::Pool* pools_;
  std::string sdbPluginRoot_;
  std::string domain_;
  std::string prefix_;
  std::string email_;
};

// Makes the subscription object of the mailbox `email` (table prefix `prefix`) and subscribes
// INBOX and the domain's special folders that exist, where they are not subscribed.
Result<std::unique_ptr<subscription>> NewSubscription(const Context& ctx, std::string_view sdbPluginRoot,
                                                      std::string_view domain, std::string_view prefix,
                                                      pool::Pool& pools, std::string_view email);

}  // namespace vesk::plugins::mailstorage::pgsql2::subscription
