// The fake plug-ins and the operations they model.

#include "internal/testsupport/fakeplugins/fakeplugins.hpp"

#include <algorithm>

namespace vesk::testsupport::fakeplugins {

// The kind given to Base is what GetPType reports until a test calls SetReportedPType.
UserDB::UserDB(std::string name, std::string desc)
    : Base(std::move(name), std::move(desc), base::PTypeUserDB) {}

// Locks the mutex of this class, which is separate from the private one in Base. An empty hook
// brings back the default answer.
void UserDB::SetGroupsHook(GroupsHook hook) {
  std::lock_guard lock(mu_);
  groupsHook_ = std::move(hook);
}

Result<std::vector<std::string>> UserDB::GetUserGroups(const Context& ctx,
                                                       std::string_view sourceId,
                                                       std::string_view address) {
  // The hook is copied under the lock and called after its release, so it may itself call
  // SetGroupsHook or GetUserGroups without deadlocking on mu_.
  GroupsHook hook;
  {
    std::lock_guard lock(mu_);
    hook = groupsHook_;
  }
  if (!hook) return std::vector<std::string>{};
  return hook(ctx, sourceId, address);
}

MailStorage::MailStorage(std::string name, std::string desc)
    : Base(std::move(name), std::move(desc), base::PTypeMailStorage) {}

// Replaces all three values together, so a call that leaves out `err` also clears an error set
// earlier.
void MailStorage::SetAnswers(bool sharedAccess, bool archived, Error err) {
  std::lock_guard lock(mu_);
  sharedAccess_ = sharedAccess;
  archived_ = archived;
  err_ = std::move(err);
}

// Returns a copy in call order, which later calls do not change.
std::vector<MailboxCall> MailStorage::MailboxCalls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The checks run in a fixed order: the general error, the error of this question alone, the listed
// names, then the default answer. With sharedFor_ {"bob"} and sharedAccess_ false, grantees
// {"ann", "bob"} give true and {"ann"} gives false; an empty list of grantees gets sharedAccess_.
Result<bool> MailStorage::CheckMailboxSharedAccess(const Context&, std::string_view domain,
                                                   std::string_view address,
                                                   std::span<const std::string> grantees) {
  std::lock_guard lock(mu_);
  // Recorded before the error checks, so that a call that fails is in the log too. The views are
  // copied into strings because the log outlives the arguments.
  calls_.push_back({"CheckMailboxSharedAccess", std::string(domain), std::string(address),
                    std::vector<std::string>(grantees.begin(), grantees.end())});
  if (err_) return Fail(err_);
  if (sharedErr_) return Fail(sharedErr_);
  for (const auto& g : grantees) {
    if (std::find(sharedFor_.begin(), sharedFor_.end(), g) != sharedFor_.end()) return true;
  }
  return sharedAccess_;
}

Result<bool> MailStorage::IsMailboxArchived(const Context&, std::string_view domain,
                                            std::string_view address) {
  std::lock_guard lock(mu_);
  calls_.push_back({"IsMailboxArchived", std::string(domain), std::string(address), {}});
  if (err_) return Fail(err_);
  return archived_;
}

// Success has no effect beyond the entry in the call log; no mailbox is created.
Status MailStorage::PrepareInbox(const Context&, std::string_view domain,
                                 std::string_view address) {
  std::lock_guard lock(mu_);
  calls_.push_back({"PrepareInbox", std::string(domain), std::string(address), {}});
  if (err_) return Fail(err_);
  return {};
}

void MailStorage::SetSharedAccessFor(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  sharedFor_ = std::move(names);
}

void MailStorage::SetSharedAccessError(Error err) {
  std::lock_guard lock(mu_);
  sharedErr_ = std::move(err);
}

void MailStorage::SetCalsFeatures(bool supported) {
  std::lock_guard lock(mu_);
  cals_ = supported;
}

// A call without `err` clears the earlier error, so the pools are answered again.
void MailStorage::SetCIDRPools(std::map<std::string, std::vector<std::string>> pools, Error err) {
  std::lock_guard lock(mu_);
  pools_ = std::move(pools);
  poolsErr_ = std::move(err);
}

// Affects only later GetInbox calls: a folder already handed out keeps the subscription error it
// was built with.
void MailStorage::SetInboxErrors(Error inboxErr, Error subscriptionErr) {
  std::lock_guard lock(mu_);
  inboxErr_ = std::move(inboxErr);
  subscriptionErr_ = std::move(subscriptionErr);
}

std::shared_ptr<SubscribedList> MailStorage::Subscriptions(std::string_view domain,
                                                           std::string_view localPart) {
  std::lock_guard lock(mu_);
  // The key is localPart + "@" + domain, compared exactly, so a different letter case means a
  // different list. For a new key operator[] inserts a null pointer, which the next line replaces
  // with an empty list.
  auto& list = subscriptions_[std::string(localPart) + "@" + std::string(domain)];
  if (!list) list = std::make_shared<SubscribedList>();
  return list;
}

bool MailStorage::SupportsCalsFeatures() {
  std::lock_guard lock(mu_);
  return cals_;
}

Result<std::unique_ptr<types::ImapFolder>> MailStorage::GetInbox(const Context&,
                                                                 std::string_view domain,
                                                                 std::string_view localPart) {
  // Both errors are copied in a scope of their own because Subscriptions locks mu_ again, and
  // std::mutex is not recursive: holding it until the return would deadlock.
  Error inboxErr, subscriptionErr;
  {
    std::lock_guard lock(mu_);
    inboxErr = inboxErr_;
    subscriptionErr = subscriptionErr_;
  }
  if (inboxErr) return Fail(inboxErr);
  return std::make_unique<Folder>(std::string(domain), std::string(localPart),
                                  Subscriptions(domain, localPart), subscriptionErr);
}

Result<std::map<std::string, std::vector<std::string>>> MailStorage::GetCIDRAccessAllIPs(
    const Context&, std::string_view) {
  std::lock_guard lock(mu_);
  if (poolsErr_) return Fail(poolsErr_);
  return pools_;
}

SmtpQueue::SmtpQueue(std::string name, std::string desc)
    : Base(std::move(name), std::move(desc), base::PTypeSmtpQueue) {}

}  // namespace vesk::testsupport::fakeplugins
