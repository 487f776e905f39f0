// The fake plug-ins and the operations they model.

#include "internal/testsupport/fakeplugins/fakeplugins.hpp"

namespace vesk::testsupport::fakeplugins {

UserDB::UserDB(std::string name, std::string desc)
    : Base(std::move(name), std::move(desc), base::PTypeUserDB) {}

void UserDB::SetGroupsHook(GroupsHook hook) {
  std::lock_guard lock(mu_);
  groupsHook_ = std::move(hook);
}

Result<std::vector<std::string>> UserDB::GetUserGroups(const Context& ctx,
                                                       std::string_view sourceId,
                                                       std::string_view address) {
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

void MailStorage::SetAnswers(bool sharedAccess, bool archived, Error err) {
  std::lock_guard lock(mu_);
  sharedAccess_ = sharedAccess;
  archived_ = archived;
  err_ = std::move(err);
}

std::vector<MailboxCall> MailStorage::MailboxCalls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Result<bool> MailStorage::CheckMailboxSharedAccess(const Context&, std::string_view domain,
                                                   std::string_view address,
                                                   std::span<const std::string> grantees) {
  std::lock_guard lock(mu_);
  calls_.push_back({"CheckMailboxSharedAccess", std::string(domain), std::string(address),
                    std::vector<std::string>(grantees.begin(), grantees.end())});
  if (err_) return Fail(err_);
  return sharedAccess_;
}

Result<bool> MailStorage::IsMailboxArchived(const Context&, std::string_view domain,
                                            std::string_view address) {
  std::lock_guard lock(mu_);
  calls_.push_back({"IsMailboxArchived", std::string(domain), std::string(address), {}});
  if (err_) return Fail(err_);
  return archived_;
}

Status MailStorage::PrepareInbox(const Context&, std::string_view domain,
                                 std::string_view address) {
  std::lock_guard lock(mu_);
  calls_.push_back({"PrepareInbox", std::string(domain), std::string(address), {}});
  if (err_) return Fail(err_);
  return {};
}

SmtpQueue::SmtpQueue(std::string name, std::string desc)
    : Base(std::move(name), std::move(desc), base::PTypeSmtpQueue) {}

}  // namespace vesk::testsupport::fakeplugins
