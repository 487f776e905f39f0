// The Maildir storage plug-in's identity and the settings operations of a mail domain.

#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/tools/domain_settings.hpp"
#include "internal/plugins/mailstorage/maildir/tools/tools.hpp"
#include "internal/plugins/settingsdb/job_state.hpp"

namespace vesk::plugins::mailstorage::maildir {

namespace trace = common::trace;

Result<std::string> maildirStorage::GetName(const Context&) { return std::string(Name); }

Result<int> maildirStorage::GetPType(const Context&) { return PType; }

Result<std::string> maildirStorage::GetDesc(const Context&) { return std::string(Desc); }

// Until this has run `exporter` is null; a second call replaces it with a new one.
bool maildirStorage::Init(const Context& ctx) {
  exporter = common::helpers::maildirexport::NewExporter(ctx, plugins::settingsdb::JobStateStore());
  return true;
}

// Reads no settings. The map's keys are the role names under which SetSettings looks folders up,
// and the values are the folder names shown to users; a key that is not in kFolderRoles would not
// be stored.
Result<base::SettingsRecord> maildirStorage::GetEmptySettings(const Context&) {
  return base::SettingsRecord(MaildirParams{
      .IMAPDefaultFolders = {{"Archive", "Архив"},
                             {"Drafts", "Черновики"},
                             {"Junk", "Спам"},
                             {"Sent", "Отправленные"},
                             {"Trash", "Корзина"}},
      .MailDirRoot = "/var/mail",
      .MaildirInboxPath = "",
      .SmartHost = std::nullopt,
      .DefaultUserQuota = 51200,
      .TrashAdditionalQuota = 100,
      .QuotaNotifyThreshold = 90,
      .StorageNotReady = true,
  });
}

Result<base::SettingsRecord> maildirStorage::GetSettings(const Context& ctx,
                                                         std::string_view domain) {
  auto params = tools::GetSettings(ctx, sdbPluginRoot, domain);
  if (!params) return Fail(trace::Trace(params.error()));
  return base::SettingsRecord(std::move(*params));
}

Status maildirStorage::SetSettings(const Context& ctx, std::string_view domain,
                                   const base::SettingsRecord& settings) {
  // The pointer form of any_cast gives null on another type instead of throwing. The type has to
  // match exactly, so a record holding a pointer to MaildirParams is refused too.
  const auto* p = std::any_cast<MaildirParams>(&settings);
  if (!p) return Fail(trace::Error("maildirStorage settings record is not a MaildirParams"));
  const std::string lowerDomain = common::helpers::unicode::ToLower(domain);
  const auto list = tools::DomainList(sdbPluginRoot);
  // Tested before appending so that saving a listed domain again does not add it twice.
  if (!list.Contains(ctx, lowerDomain)) {
    if (auto st = list.Append(ctx, lowerDomain); !st) return Fail(trace::Trace(st.error()));
  }
  tools::DomainSettings s(ctx, sdbPluginRoot, lowerDomain);
  s.SetString("MailDirRoot", p->MailDirRoot);
  for (const auto role : tools::kFolderRoles) {
    const auto it = p->IMAPDefaultFolders.find(std::string(role));
    // A role missing from the map is written as "", so a name stored earlier does not survive the
    // save.
    s.SetString(role, it == p->IMAPDefaultFolders.end() ? "" : it->second);
  }
  s.SetSmartHost(p->SmartHost);
  s.SetInt("DefaultUserQuota", p->DefaultUserQuota);
  s.SetInt("TrashAdditionalQuota", p->TrashAdditionalQuota);
  // The record's own MaildirInboxPath is ignored, which is why the defaults can leave it empty.
  s.SetString("MaildirInboxPath", tools::kInboxPathFormat);
  s.SetInt("QuotaNotifyThreshold", p->QuotaNotifyThreshold);
  s.SetBool("StorageNotReady", p->StorageNotReady);
  // One test covers all the setters above, which report nothing themselves; a new setter has to go
  // before it.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return {};
}

// The domain leaves the list before its keys are deleted, so operations that test the list refuse
// it even if a later deletion fails.
Status maildirStorage::DelSettings(const Context& ctx, std::string_view domain) {
  const auto list = tools::DomainList(sdbPluginRoot);
  if (!list.Contains(ctx, domain)) return Fail(NewError("no such mail domain"));
  if (auto st = list.Exclude(ctx, domain); !st) return Fail(trace::Trace(st.error()));
  tools::DomainSettings s(ctx, sdbPluginRoot, domain);
  s.Del("MailDirRoot");
  // Uses the same role list as SetSettings, so a role added there is also deleted here.
  for (const auto role : tools::kFolderRoles) s.Del(role);
  s.DelSmartHost();
  // The threshold stays: the quota notifications still read it for the domain's mailboxes.
  for (const auto name :
       {"DefaultUserQuota", "TrashAdditionalQuota", "MaildirInboxPath", "StorageNotReady"}) {
    s.Del(name);
  }
  // Reports a failure of any deletion above; by then the domain is already off the list.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return {};
}

// The object still needs Init before it can export.
std::shared_ptr<Plugin> New() { return std::make_shared<maildirStorage>(); }

}  // namespace vesk::plugins::mailstorage::maildir
