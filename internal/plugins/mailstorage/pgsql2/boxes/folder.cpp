#include "internal/plugins/mailstorage/pgsql2/boxes/folder.hpp"

#include <cctype>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sharing/sharing.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/uids.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {

namespace trace = common::trace;

const Error errInvalidMailBox = NewError("invalid mailbox");

Folder::Folder(std::string sdbPluginRoot, std::string name, std::string email, std::string prefix,
               std::string domain, pool::Pool& pools)
    : name_(std::move(name)),
      email_(std::move(email)),
      prefix_(prefix),
      mboxPrefix_(std::move(prefix)),
      domain_(std::move(domain)),
      pools_(&pools),
      sdbPluginRoot_(std::move(sdbPluginRoot)) {}

void Folder::MarkInbox() { inbox_ = true; }

Result<std::unique_ptr<Folder>> newFolder(const Context& ctx, std::string_view sdbPluginRoot, std::string_view name,
                                          std::string_view email, std::string_view prefix, std::string_view domain,
                                          pool::Pool& pools) {
  auto recoveryName = tools::GetRecoveryName(ctx, sdbPluginRoot, domain);
  if (!recoveryName) return Fail(trace::Trace(recoveryName.error()));
  auto f = std::make_unique<Folder>(std::string(sdbPluginRoot), std::string(name), std::string(email),
                                    std::string(prefix), std::string(domain), pools);
  f->recovery_ = name == *recoveryName;
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "INBOX") {
    f->name_ = "INBOX";
  } else {
    auto shared = sharing::NameIsSharedSubfolder(ctx, sdbPluginRoot, domain, name);
    if (!shared) return Fail(trace::Trace(shared.error()));
    if (shared->first) {
      f->name_ = std::move(shared->second);
      f->prefix_ = std::string(migrate::kSharedFolderPrefix);
    }
  }
  if (auto st = sql::AddFolder(ctx, pools, domain, f->prefix_, f->name_, f->recovery_); !st) {
    return Fail(trace::Trace(st.error()));
  }
  auto count = f->GetCurrentMsgCount(ctx);
  if (!count) return Fail(trace::Trace(count.error()));
  f->msgCount_ = *count;
  f->recentCheckedAt_ = common::timeutil::Time::Now().Unix();
  return f;
}

Status Folder::mboxTest(const Context& ctx) {
  if (!sql::MboxExists(ctx, *pools_, domain_, email_)) return Fail(trace::Trace(errInvalidMailBox));
  return {};
}

Status Folder::moveToRecovery(const Context&, const std::optional<std::vector<int64_t>>&) {
  return Fail(trace::NotImplemented());
}

Status Folder::AddFolder(const Context&, std::string_view) { return Fail(trace::NotImplemented()); }

Result<std::string> Folder::AddMsg(const Context&, common::message::MessageReaderWriter&,
                                   const common::timeutil::Time&) {
  return Fail(trace::NotImplemented());
}

Status Folder::CheckAllAndMoveMsgsToRecovery(const Context& ctx) { return moveToRecovery(ctx, std::nullopt); }

Status Folder::CheckBatchAndMoveMsgsToRecovery(const Context& ctx, std::span<const uint64_t> candidatesIds) {
  return moveToRecovery(ctx, std::vector<int64_t>(candidatesIds.begin(), candidatesIds.end()));
}

Result<uint64_t> Folder::CheckRecent(const Context&, bool) { return Fail(trace::NotImplemented()); }

Status Folder::Close(const Context&) { return {}; }

Status Folder::CopyTo(const Context&, std::string_view, int64_t, int64_t, int64_t, types::ImapFolder&, bool) {
  return Fail(trace::NotImplemented());
}

Result<std::vector<std::string>> Folder::ExistingFlags(const Context&) { return Fail(trace::NotImplemented()); }

Result<std::vector<uint64_t>> Folder::ExpungeReturnNums(const Context&) { return Fail(trace::NotImplemented()); }

Result<uint64_t> Folder::GetCurrentMsgCount(const Context& ctx) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto n = sql::GetMsgCount(ctx, *pools_, domain_, prefix_, name_);
  if (!n) return Fail(trace::Trace(n.error()));
  return *n;
}

Result<types::ImapFetchIter> Folder::GetFetchIter(const Context& ctx, std::string_view, std::string_view, bool) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  // The FETCH iterator is wired in with the package that builds it.
  return Fail(trace::NotImplemented());
}

Result<uint64_t> Folder::GetFirstUnseenNum(const Context&) { return Fail(trace::NotImplemented()); }

Result<std::unique_ptr<types::ImapFolder>> Folder::GetFolder(const Context&, std::string_view) {
  return Fail(trace::NotImplemented());
}

Result<std::map<std::string, std::string>> Folder::GetIMAPDefaultFolders(const Context& ctx) {
  auto dirs = tools::GetDefDirs(ctx, sdbPluginRoot_, domain_);
  if (!dirs) return Fail(trace::Trace(dirs.error()));
  return std::move(*dirs);
}

Result<types::MsgBodystructure> Folder::GetMsgBodystructure(const Context&, const common::message::ImapMsgInfo&) {
  return Fail(trace::NotImplemented());
}

Result<std::string> Folder::GetMsgEnvelopeFields(const Context&, const common::message::ImapMsgInfo&) {
  return Fail(trace::NotImplemented());
}

Result<common::timeutil::Time> Folder::GetMsgTime(const Context&, const common::message::ImapMsgInfo&) {
  return Fail(trace::NotImplemented());
}

std::string Folder::GetName(const Context&) { return name_; }

Result<std::vector<types::RuleStruct>> Folder::GetParsedRules(const Context&) {
  return Fail(trace::NotImplemented());
}

Result<std::unique_ptr<common::message::MessageReaderWriter>> Folder::GetReaderWriterForNewMessage(const Context&) {
  return Fail(trace::NotImplemented());
}

Result<types::ImapSearchIter> Folder::GetSearchIter(const Context&, std::string_view, bool) {
  return Fail(trace::NotImplemented());
}

Result<types::ImapStoreFlagsIter> Folder::GetStoreIter(const Context&, std::string_view, std::string_view,
                                                       std::string_view, bool, bool) {
  return Fail(trace::NotImplemented());
}

Result<std::unique_ptr<types::ImapSubscription>> Folder::GetSubscription(const Context&) {
  return Fail(trace::NotImplemented());
}

Result<std::vector<std::string>> Folder::GetSystemFolders(const Context&) { return Fail(trace::NotImplemented()); }

Result<uint64_t> Folder::GetUidNext(const Context&) { return Fail(trace::NotImplemented()); }

Result<uint64_t> Folder::GetUidValidity(const Context&) { return Fail(trace::NotImplemented()); }

Result<uint64_t> Folder::GetUnseenCount(const Context&) { return Fail(trace::NotImplemented()); }

Result<int64_t> Folder::GetUsage(const Context&) { return Fail(trace::NotImplemented()); }

bool Folder::IsReadOnly(const Context&) { return readOnly_; }

bool Folder::IsRecovery(const Context&) { return recovery_; }

Result<std::vector<std::string>> Folder::ListFolders(const Context&) { return Fail(trace::NotImplemented()); }

Status Folder::RemoveDeletedMessages(const Context&, std::span<const uint64_t>) {
  return Fail(trace::NotImplemented());
}

Status Folder::RemoveFolder(const Context&, std::string_view) { return Fail(trace::NotImplemented()); }

Status Folder::RenameFolder(const Context&, std::string_view, std::string_view) {
  return Fail(trace::NotImplemented());
}

Status Folder::SaveRules(const Context&, const std::vector<types::RuleStruct>&) {
  return Fail(trace::NotImplemented());
}

Status Folder::SetReadOnly(const Context&, bool state) {
  readOnly_ = state;
  return {};
}

bool Folder::Shared(const Context&) { return prefix_ == migrate::kSharedFolderPrefix; }

std::string Folder::Domain() const { return domain_; }
std::string Folder::Name() const { return name_; }
std::string Folder::Prefix() const { return prefix_; }
std::vector<uint64_t> Folder::Recent() const { return {recent_.begin(), recent_.end()}; }

}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
