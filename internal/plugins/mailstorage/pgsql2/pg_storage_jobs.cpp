// The PostgreSQL storage's long jobs: the Maildir export of a mailbox (its size estimate and the
// writing of the tree) and the permanent deletion of a domain's messages by condition.

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/helpers/maildirexport/report.hpp"
#include "internal/common/helpers/message_id.hpp"
#include "internal/common/helpers/slices/go_try_each.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/tools/tools.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/boxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage_registry.hpp"
#include "internal/plugins/mailstorage/pgsql2/sharing/sharing.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/perm_delete.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;
namespace fsutil = common::fsutil;
namespace maildirexport = common::helpers::maildirexport;
namespace mails_deleter = common::helpers::mails_deleter;

namespace {

constexpr std::string_view kInbox = "INBOX";
// Mailboxes whose schema is brought up to date at once before a deletion.
constexpr int64_t kPrepareAtOnce = 10;

Error notInitialised() { return trace::Error("pgStorage is not initialised"); }

// The folders of a mailbox besides INBOX, as its folder list shows them: its own visible ones by
// name, then the shared folders it may see.
struct MailboxFolders {
  std::vector<std::string> own;
  std::vector<std::string> shared;
};

Result<MailboxFolders> listFolders(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   std::string_view prefix, std::string_view address) {
  // The mailbox must exist: an unregistered prefix has no pool.
  if (auto conn = pools.Get(ctx, domain, prefix); !conn) return Fail(trace::Trace(conn.error()));
  auto sharedRoot = tools::GetUtf7SharedRoot(ctx, sdbPluginRoot, domain);
  if (!sharedRoot) return Fail(trace::Trace(sharedRoot.error()));
  std::string exclude;
  // A failed read counts as recovery off.
  if (auto enabled = tools::IsRecoveryEnabled(ctx, sdbPluginRoot, domain); !enabled || !*enabled) {
    auto recovery = tools::GetRecoveryName(ctx, sdbPluginRoot, domain);
    if (!recovery) return Fail(trace::Trace(recovery.error()));
    exclude = std::move(*recovery);
  }
  MailboxFolders out;
  auto own = sql::GetFolderNames(ctx, pools, domain, prefix, exclude);
  if (!own) return Fail(trace::Trace(own.error()));
  out.own = std::move(*own);
  if (auto root = std::ranges::find(out.own, *sharedRoot); root != out.own.end()) out.own.erase(root);
  auto shared = sharing::List(ctx, pools, sdbPluginRoot, domain, address);
  if (!shared) return Fail(trace::Trace(shared.error()));
  out.shared = std::move(*shared);
  return out;
}

// The bytes of the live messages of INBOX and of the mailbox's own listed folders.
Result<int64_t> exportEstimate(const Context& ctx, pool::Pool& pools, const std::string& domain,
                               const std::string& prefix, const std::string& address) {
  auto folders = listFolders(ctx, pools, domain, prefix, address);
  if (!folders) return Fail(trace::Trace(folders.error()));
  auto total = sql::GetUsage(ctx, pools, domain, prefix, kInbox);
  if (!total) return Fail(trace::Trace(total.error()));
  for (const auto& name : folders->own) {
    auto usage = sql::GetUsage(ctx, pools, domain, prefix, name);
    if (!usage) return Fail(trace::Trace(usage.error()));
    *total += *usage;
  }
  return total;
}

// `name` in double quotes, with the bytes that cannot be shown escaped.
std::string quotedName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class ExportWriter {
public:
  ExportWriter(const Context& ctx, pool::Pool& pools, std::string domain, std::string prefix,
               std::function<Status(double)> progress)
      : ctx_(ctx), pools_(pools), domain_(std::move(domain)), prefix_(std::move(prefix)),
        progress_(std::move(progress)) {}

  void SetTotal(uint64_t total) { total_ = total; }

  // A Maildir folder at `dir`: cur, new and tmp.
  static Status MakeFolder(const std::string& dir) {
    for (auto sub : {"cur", "new", "tmp"}) {
      if (auto st = fsutil::MkdirAll(fsutil::JoinPath(dir, sub), 0700); !st) return Fail(trace::Trace(st.error()));
    }
    return {};
  }

  // The live messages of the folder `name` into the Maildir folder `dir`.
  Status Folder(std::string_view name, const std::string& dir) {
    if (auto st = MakeFolder(dir); !st) return Fail(trace::Trace(st.error()));
    auto it = sql::GetMaildirExportIterator(ctx_, pools_, domain_, prefix_, name);
    if (!it) return Fail(trace::Trace(it.error()));
    Status st = each(*it, dir);
    // Only read: a failed close loses nothing, and the transaction ends with the cursor anyway.
    (void)it->Close(ctx_);
    if (!st) return Fail(trace::Trace(st.error()));
    return {};
  }

private:
  Status each(sql::MaildirExportIterator& it, const std::string& dir) {
    for (;;) {
      auto next = it.Next();
      if (!next) return Fail(trace::Trace(next.error()));
      if (!*next) return {};
      auto msg = it.Val();
      if (!msg) return Fail(trace::Trace(msg.error()));
      if (auto st = write(dir, *msg); !st) return Fail(trace::Trace(st.error()));
      ++done_;
      const double percent = total_ == 0 ? 100 : static_cast<double>(done_) * 100 / static_cast<double>(total_);
      if (auto st = progress_(percent); !st) return Fail(trace::Trace(st.error()));
    }
  }

  // Written whole into tmp, then renamed into cur, so that cur never holds a cut message.
  static Status write(const std::string& dir, const sql::ExportMessage& msg) {
    const std::string id = common::helpers::MessageIDfromTime(msg.date);
    const std::string tmp = fsutil::JoinPath(fsutil::JoinPath(dir, "tmp"), id);
    const std::string cur = fsutil::JoinPath(fsutil::JoinPath(dir, "cur"), fmt::format("{}:2,{}", id, msg.letters));
    if (auto st = fsutil::CreateNewFile(tmp, msg.data, 0600); !st) return Fail(trace::Trace(st.error()));
    auto renamed = fsutil::RenameNoReplace(tmp, cur);
    if (!renamed || !*renamed) {
      ::unlink(tmp.c_str());
      if (!renamed) return Fail(trace::Trace(renamed.error()));
      return Fail(trace::Errorf("rename {} {}: file exists", tmp, cur));
    }
    return {};
  }

  const Context& ctx_;
  pool::Pool& pools_;
  const std::string domain_;
  const std::string prefix_;
  std::function<Status(double)> progress_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
};

// Writes the mailbox below `target`: INBOX as ".maildir", each listed folder F as ".maildir/.F".
Status exportWork(const Context& ctx, pool::Pool& pools, const std::string& domain, const std::string& prefix,
                  const std::string& address, const std::string& target, std::function<Status(double)> progress) {
  auto folders = listFolders(ctx, pools, domain, prefix, address);
  if (!folders) return Fail(trace::Trace(folders.error()));
  auto total = sql::GetMsgCount(ctx, pools, domain, prefix, kInbox);
  if (!total) return Fail(trace::Trace(total.error()));
  for (const auto& name : folders->own) {
    auto n = sql::GetMsgCount(ctx, pools, domain, prefix, name);
    if (!n) return Fail(trace::Trace(n.error()));
    *total += *n;
  }
  ExportWriter writer(ctx, pools, domain, prefix, std::move(progress));
  writer.SetTotal(*total);

  const std::string root = fsutil::JoinPath(target, ".maildir");
  if (auto st = writer.Folder(kInbox, root); !st) return Fail(trace::Trace(st.error()));
  // A name that is no single directory entry ("", ".", "..", a "/" or NUL inside) never reaches a
  // path; the other folders are written first.
  std::vector<std::string> refused;
  auto dirOf = [&](const std::string& name) -> std::optional<std::string> {
    if (!maildir::tools::IsPathElement(name)) {
      refused.push_back(quotedName(name));
      return std::nullopt;
    }
    return root + "/." + name;
  };
  for (const auto& name : folders->own) {
    if (auto dir = dirOf(name)) {
      if (auto st = writer.Folder(name, *dir); !st) return Fail(trace::Trace(st.error()));
    }
  }
  // The shared folders' messages are not the mailbox's own: their folders stay empty.
  for (const auto& name : folders->shared) {
    if (auto dir = dirOf(name)) {
      if (auto st = ExportWriter::MakeFolder(*dir); !st) return Fail(trace::Trace(st.error()));
    }
  }
  if (!refused.empty()) {
    return Fail(trace::Errorf("folder names that cannot be Maildir directories were not exported: {}",
                              fmt::join(refused, ", ")));
  }
  return {};
}

}  // namespace

pgStorage::~pgStorage() {
  endMoves();
  deleter_.reset();
  exporter_.reset();
}

Status pgStorage::StartExportMailbox(const Context&, std::string_view domain, std::string_view address,
                                     std::string_view targetFolder) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  if (!exporter_) return Fail(notInitialised());
  maildirexport::Exporter* job = exporter_.get();
  pool::Pool* p = *pools;
  const std::string dom(domain);
  const std::string addr(address);
  const std::string prefix = tools::GetPrefix(address);
  const std::string target(targetFolder);
  auto estimate = [p, dom, prefix, addr](const Context& jobCtx) {
    return exportEstimate(jobCtx, *p, dom, prefix, addr);
  };
  auto work = [p, job, dom, prefix, addr, target](const Context& jobCtx) {
    return exportWork(jobCtx, *p, dom, prefix, addr, target,
                      [&](double percent) { return job->SetProgress(sdbPluginRoot, addr, percent); });
  };
  if (auto st = exporter_->Start(sdbPluginRoot, address, targetFolder, estimate, work); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Result<types::ExportInfo> pgStorage::GetExportInfo(const Context&, std::string_view, std::string_view address) {
  if (!exporter_) return Fail(notInitialised());
  auto info = maildirexport::Report(*exporter_, sdbPluginRoot, address);
  if (!info) return Fail(trace::Trace(info.error()));
  return info;
}

Status pgStorage::StartMailsPermDeletion(const Context&, std::string_view domain,
                                         const types::MailsPermDeletionInfo& info) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  if (!deleter_) return Fail(notInitialised());
  pool::Pool* p = *pools;
  const std::string dom(domain);
  // Both run on the job's context, so that the deletion outlives the request.
  auto find = [p, dom, info](const Context& jobCtx, const mails_deleter::SaveFunc& save) {
    return sql::FindMailsForPermDeletion(jobCtx, *p, dom, info, save);
  };
  auto del = [p, dom, info](const Context& jobCtx, const std::vector<std::string>& prefixes,
                            const mails_deleter::ProgressFunc& progress) -> Status {
    // Every mailbox's tables are brought up to date before anything is deleted.
    auto errs = common::helpers::slices::GoTryEach(
        prefixes, kPrepareAtOnce, [&](size_t, const std::string& prefix) -> Status {
          auto conn = p->Get(jobCtx, dom, prefix);
          if (!conn) return Fail(trace::Trace(conn.error()));
          if (auto st = boxes::PrepareInbox(jobCtx, **conn, dom, prefix); !st) return Fail(trace::Trace(st.error()));
          return {};
        });
    if (Error err = errs.Receive()) return Fail(trace::Trace(err));
    if (auto st = sql::MailPermDelete(jobCtx, *p, dom, prefixes, info, progress); !st) {
      return Fail(trace::Trace(st.error()));
    }
    return {};
  };
  if (auto st = deleter_->Start(sdbPluginRoot, domain, info, find, del); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<types::MailsPermDeletionInfo> pgStorage::GetMailsPermDeletionInfo(const Context&, std::string_view domain) {
  if (!deleter_) return Fail(notInitialised());
  auto info = deleter_->GetInfo(sdbPluginRoot, domain);
  if (!info) return Fail(trace::Trace(info.error()));
  if (info->Percent == 100 || !info->Error.empty()) {
    if (auto st = deleter_->Finish(sdbPluginRoot, domain); !st) return Fail(trace::Trace(st.error()));
  }
  return info;
}

}  // namespace vesk::plugins::mailstorage::pgsql2
