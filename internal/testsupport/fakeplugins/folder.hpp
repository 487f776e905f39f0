// A fake INBOX folder of the fake mail storage: it names itself "INBOX", hands out its mailbox's
// subscriptions, and fails every other operation with "not implemented". Not part of the product.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/types/imap_folder.hpp"

namespace vesk::testsupport::fakeplugins {

// The subscribed folder names of one fake mailbox, shared by its folder objects.
struct SubscribedList {
  // Guards `names`. It lives in the list rather than in Subscription because several Subscription
  // objects may use one list; code that reads `names` directly must hold it too.
  std::mutex mu;
  // In the order of subscribing, and free of duplicates as long as names are added only through
  // Subscribe.
  std::vector<std::string> names;
};

// A handle on one mailbox's list. It holds no names itself, so two handles on the same list always
// agree, and it shares ownership of the list, so it may outlive the folder that made it.
class Subscription final : public types::ImapSubscription {
public:
  // The list must not be null: the methods dereference it without a check.
  explicit Subscription(std::shared_ptr<SubscribedList> list) : list_(std::move(list)) {}
  // Nothing is released here: the list keeps its names, and the handle still works afterwards.
  Status Close(const Context&) override { return {}; }
  Status Subscribe(const Context& ctx, std::string_view name) override;
  // Gives a copy of the names taken under the lock, so later changes do not reach it.
  Result<std::vector<std::string>> Subscribed(const Context& ctx) override;
  Status Unsubscribe(const Context& ctx, std::string_view name) override;

private:
  std::shared_ptr<SubscribedList> list_;
};

// Its own members are set once by the constructor and not changed afterwards, so it has no mutex;
// what can change is the shared list, which has its own. Operations that return a Status or Result
// fail unless they are modelled, while those that return a plain value must give a fixed answer,
// having no way to report an error.
class Folder final : public types::ImapFolder {
public:
  // A null `list` is not detected here but would break the first use of a Subscription made from
  // it. Without `subscriptionErr`, GetSubscription succeeds.
  Folder(std::string domain, std::string localPart, std::shared_ptr<SubscribedList> list,
         Error subscriptionErr = {})
      : domain_(std::move(domain)), localPart_(std::move(localPart)), list_(std::move(list)),
        subscriptionErr_(std::move(subscriptionErr)) {}

  // The mailbox the folder was opened for, for tests to check. The references are valid only while
  // the folder lives.
  const std::string& Domain() const { return domain_; }
  const std::string& LocalPart() const { return localPart_; }

  // NotImplemented here is the private static member declared below, and Fail wraps its error in
  // the return type. The arguments are left unnamed because they are not looked at.
  Status AddFolder(const Context&, std::string_view) override { return Fail(NotImplemented()); }
  Result<std::string> AddMsg(const Context&, common::message::MessageReaderWriter&, const common::timeutil::Time&) override {
    return Fail(NotImplemented());
  }
  Status CheckAllAndMoveMsgsToRecovery(const Context&) override { return Fail(NotImplemented()); }
  Status CheckBatchAndMoveMsgsToRecovery(const Context&, std::span<const uint64_t>) override {
    return Fail(NotImplemented());
  }
  Result<uint64_t> CheckRecent(const Context&, bool) override { return Fail(NotImplemented()); }
  // Succeeds, unlike most operations here, so that code which closes the folder when done with it
  // sees no error.
  Status Close(const Context&) override { return {}; }
  Status CopyTo(const Context&, std::string_view, int64_t, int64_t, int64_t, types::ImapFolder&, bool) override {
    return Fail(NotImplemented());
  }
  Result<std::vector<std::string>> ExistingFlags(const Context&) override {
    return Fail(NotImplemented());
  }
  Result<std::vector<uint64_t>> ExpungeReturnNums(const Context&) override {
    return Fail(NotImplemented());
  }
  // Fails instead of answering 0, so a caller cannot mistake an operation that is not modelled for
  // an empty mailbox.
  Result<uint64_t> GetCurrentMsgCount(const Context&) override { return Fail(NotImplemented()); }
  Result<types::ImapFetchIter> GetFetchIter(const Context&, std::string_view, std::string_view, bool) override {
    return Fail(NotImplemented());
  }
  Result<uint64_t> GetFirstUnseenNum(const Context&) override { return Fail(NotImplemented()); }
  Result<std::unique_ptr<types::ImapFolder>> GetFolder(const Context&, std::string_view) override {
    return Fail(NotImplemented());
  }
  Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(const Context&) override {
    return Fail(NotImplemented());
  }
  Result<types::MsgBodystructure> GetMsgBodystructure(const Context&, const common::message::ImapMsgInfo&) override {
    return Fail(NotImplemented());
  }
  Result<std::string> GetMsgEnvelopeFields(const Context&, const common::message::ImapMsgInfo&) override {
    return Fail(NotImplemented());
  }
  Result<common::timeutil::Time> GetMsgTime(const Context&, const common::message::ImapMsgInfo&) override {
    return Fail(NotImplemented());
  }
  // Returned as a plain string, so this cannot fail.
  std::string GetName(const Context&) override { return "INBOX"; }
  Result<std::vector<types::RuleStruct>> GetParsedRules(const Context&) override {
    return Fail(NotImplemented());
  }
  Result<std::unique_ptr<common::message::MessageReaderWriter>> GetReaderWriterForNewMessage(const Context&) override {
    return Fail(NotImplemented());
  }
  Result<types::ImapSearchIter> GetSearchIter(const Context&, std::string_view, bool) override {
    return Fail(NotImplemented());
  }
  Result<types::ImapStoreFlagsIter> GetStoreIter(const Context&, std::string_view, std::string_view, std::string_view, bool, bool) override {
    return Fail(NotImplemented());
  }
  // A subscription over the folder's shared list; the error set by SetSubscriptionError.
  Result<std::unique_ptr<types::ImapSubscription>> GetSubscription(const Context& ctx) override;
  Result<std::vector<std::string>> GetSystemFolders(const Context&) override {
    return Fail(NotImplemented());
  }
  Result<uint64_t> GetUidNext(const Context&) override { return Fail(NotImplemented()); }
  Result<uint64_t> GetUidValidity(const Context&) override { return Fail(NotImplemented()); }
  Result<uint64_t> GetUnseenCount(const Context&) override { return Fail(NotImplemented()); }
  Result<int64_t> GetUsage(const Context&) override { return Fail(NotImplemented()); }
  // Fixed at false: SetReadOnly fails and changes nothing.
  bool IsReadOnly(const Context&) override { return false; }
  bool IsRecovery(const Context&) override { return false; }
  Result<std::vector<std::string>> ListFolders(const Context&) override {
    return Fail(NotImplemented());
  }
  Status RemoveDeletedMessages(const Context&, std::span<const uint64_t>) override {
    return Fail(NotImplemented());
  }
  Status RemoveFolder(const Context&, std::string_view) override { return Fail(NotImplemented()); }
  Status RenameFolder(const Context&, std::string_view, std::string_view) override {
    return Fail(NotImplemented());
  }
  Status SaveRules(const Context&, const std::vector<types::RuleStruct>&) override {
    return Fail(NotImplemented());
  }
  Status SetReadOnly(const Context&, bool) override { return Fail(NotImplemented()); }
  bool Shared(const Context&) override { return false; }

private:
  // Defined in folder.cpp, so this header does not need to include trace.hpp.
  static Error NotImplemented();
  std::string domain_, localPart_;
  // Owned jointly with the storage's map and the Subscription objects, which is how a test sees
  // through MailStorage::Subscriptions what was subscribed through a folder.
  std::shared_ptr<SubscribedList> list_;
  // Looked at only by GetSubscription; the other operations ignore it.
  Error subscriptionErr_;
};

}  // namespace vesk::testsupport::fakeplugins
