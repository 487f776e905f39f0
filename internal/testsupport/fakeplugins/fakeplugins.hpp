// Minimal fake plug-ins of the user-directory, mail-storage and SMTP-queue kinds for tests: each
// keeps its settings records in memory (see Base), models the few operations that the core's
// lookups call, and fails every other operation with "not implemented". Not part of the product.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/plugins/mailstorage/unimplemented.hpp"
#include "internal/plugins/smtpqueue/unimplemented.hpp"
#include "internal/plugins/userdb/unimplemented.hpp"
#include "internal/testsupport/fakeplugins/base.hpp"
#include "internal/testsupport/fakeplugins/folder.hpp"

namespace vesk::testsupport::fakeplugins {

namespace settingsdb = plugins::settingsdb;
using plugins::mailstorage::EventCalsObjectsIds;
using plugins::mailstorage::MboxCount;
using plugins::mailstorage::MboxInfo;
using plugins::mailstorage::Page;
using plugins::mailstorage::RenameFinish;
using plugins::smtpqueue::QueueCounts;
using plugins::userdb::AnyValue;
using plugins::userdb::AuthResult;

// A user directory (kind 1) whose GetUserGroups answers through a hook.
class UserDB final : public Base<plugins::userdb::Unimplemented> {
public:
  using GroupsHook = std::function<Result<std::vector<std::string>>(
      const Context& ctx, std::string_view sourceId, std::string_view address)>;

  explicit UserDB(std::string name = "fakeUserDB", std::string desc = "Fake user directory");

  // Answers GetUserGroups; without a hook the answer is an empty list.
  void SetGroupsHook(GroupsHook hook);

  Result<std::vector<std::string>> GetUserGroups(const Context& ctx, std::string_view sourceId,
                                                 std::string_view address) override;

  // Every other directory operation fails with "not implemented" (see Unimplemented).

private:
  mutable std::mutex mu_;
  GroupsHook groupsHook_;
};

// One call of a mailbox question made to the fake storage.
struct MailboxCall {
  std::string Op;  // "CheckMailboxSharedAccess", "IsMailboxArchived" or "PrepareInbox"
  std::string Domain;
  std::string Address;
  std::vector<std::string> Grantees;  // CheckMailboxSharedAccess only

  friend bool operator==(const MailboxCall&, const MailboxCall&) = default;
};

// A mail storage (kind 2) that records the mailbox questions it is asked and answers them with
// values the test sets.
class MailStorage final : public Base<plugins::mailstorage::Unimplemented> {
public:
  explicit MailStorage(std::string name = "fakeMailStorage",
                       std::string desc = "Fake mail storage");

  // What the three mailbox questions answer: the error when set, else the value.
  void SetAnswers(bool sharedAccess, bool archived, Error err = {});
  // CheckMailboxSharedAccess also answers true when a grantee asked about is one of `names`.
  void SetSharedAccessFor(std::vector<std::string> names);
  // CheckMailboxSharedAccess alone fails with `err` when set.
  void SetSharedAccessError(Error err);
  // What SupportsCalsFeatures answers (false at first).
  void SetCalsFeatures(bool supported);
  // What GetCIDRAccessAllIPs answers for every domain: the error when set, else the pools.
  void SetCIDRPools(std::map<std::string, std::vector<std::string>> pools, Error err = {});
  // GetInbox fails with `inboxErr` when set; the INBOX's GetSubscription with `subscriptionErr`.
  void SetInboxErrors(Error inboxErr, Error subscriptionErr = {});
  // The subscribed folders of a mailbox, shared by every INBOX handed out for it.
  std::shared_ptr<SubscribedList> Subscriptions(std::string_view domain,
                                                std::string_view localPart);
  std::vector<MailboxCall> MailboxCalls() const;

  Result<bool> CheckMailboxSharedAccess(const Context& ctx, std::string_view domain,
                                        std::string_view address,
                                        std::span<const std::string> grantees) override;
  Result<bool> IsMailboxArchived(const Context& ctx, std::string_view domain,
                                 std::string_view address) override;
  Status PrepareInbox(const Context& ctx, std::string_view domain,
                      std::string_view address) override;
  bool SupportsCalsFeatures() override;
  // A Folder of the mailbox (see folder.hpp).
  Result<std::unique_ptr<types::ImapFolder>> GetInbox(const Context& ctx, std::string_view domain,
                                                      std::string_view localPart) override;
  Result<std::map<std::string, std::vector<std::string>>> GetCIDRAccessAllIPs(
      const Context& ctx, std::string_view domain) override;

  // Not modelled; unlike the storages' default they log nothing. Every other operation not
  // modelled fails with "not implemented" or gives its zero value (see Unimplemented).
  void AddSharedFolderAccess(const Context& ctx, std::string_view domain, std::string_view folder,
                             std::string_view creator, std::string_view address,
                             std::string_view group) override;
  void DeleteSharedFolderAccess(const Context& ctx, std::string_view domain,
                                std::string_view folder, std::string_view address,
                                std::string_view group) override;

private:
  mutable std::mutex mu_;
  bool sharedAccess_ = false;
  bool archived_ = false;
  Error err_;
  std::vector<std::string> sharedFor_;
  Error sharedErr_;
  bool cals_ = false;
  std::map<std::string, std::vector<std::string>> pools_;
  Error poolsErr_, inboxErr_, subscriptionErr_;
  std::map<std::string, std::shared_ptr<SubscribedList>> subscriptions_;
  std::vector<MailboxCall> calls_;
};

// An SMTP queue (kind 3) with only the base operations.
class SmtpQueue final : public Base<plugins::smtpqueue::Unimplemented> {
public:
  explicit SmtpQueue(std::string name = "fakeSmtpQueue", std::string desc = "Fake smtp queue");

  // Every queue operation fails with "not implemented" (see Unimplemented).
};

}  // namespace vesk::testsupport::fakeplugins
