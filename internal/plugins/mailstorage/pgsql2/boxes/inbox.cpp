// Opening a mailbox's INBOX: on a first opening (or once the caller's memory of it has lapsed)
// the registry row, tables, default flags, default folders and the new-mailbox hooks; then the
// INBOX itself, every time.
#include <string>

#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/boxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/inbox.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {

namespace trace = common::trace;

constexpr std::string_view kUniqueViolation = "23505";

namespace {

// RegisterMbox, once more after a unique violation: a parallel first opening of the mailbox
// inserted the row between this one's test and insert. The second run finds an identical row
// and leaves it; a row of another domain or prefix fails on the key again, as it should.
Status registerMbox(const Context& ctx, common::pgdb::Pool& mainPool, std::string_view domain,
                    std::string_view address, std::string_view prefix, std::string_view accessKey) {
  auto st = sql::RegisterMbox(ctx, mainPool, domain, address, prefix, accessKey);
  if (!st && common::pgdb::SQLState(st.error()) == kUniqueViolation) {
    st = sql::RegisterMbox(ctx, mainPool, domain, address, prefix, accessKey);
  }
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The registry row, tables, default flags and default folders of the mailbox, each made only
// where missing; the first failure ends it.
Status createDefaults(const Context& ctx, pool::Pool& pools, std::string_view sdbPluginRoot,
                      std::string_view domain, std::string_view address, std::string_view prefix) {
  // An unregistered mailbox is placed by the domain's distribution patterns.
  auto conn = pools.GetOrCreate(ctx, domain, prefix, address);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto mainPool = pools.Get(ctx, domain, "");
  if (!mainPool) return Fail(trace::Trace(mainPool.error()));
  if (auto st = PrepareInbox(ctx, *conn->pool, domain, prefix); !st) return Fail(trace::Trace(st.error()));
  if (auto st = registerMbox(ctx, **mainPool, domain, address, prefix, conn->accessKey); !st) {
    return Fail(trace::Trace(st.error()));
  }
  if (auto st = sql::CreateDefaultFlags(ctx, pools, domain, prefix); !st) return Fail(trace::Trace(st.error()));
  auto dirs = tools::GetDefDirs(ctx, sdbPluginRoot, domain);
  if (!dirs) return Fail(trace::Trace(dirs.error()));
  for (const auto& [role, name] : *dirs) {
    if (name.empty()) continue;  // the domain names no folder for this role
    auto folder = newFolder(ctx, sdbPluginRoot, common::helpers::ToImap4Utf7(name), address, prefix, domain, pools);
    if (!folder) return Fail(trace::Trace(folder.error()));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Folder>> GetInbox(const Context& ctx, pool::Pool& pools, std::string_view sdbPluginRoot,
                                         std::string_view domain, std::string_view address, std::string_view prefix,
                                         bool dontCreateDefaults) {
  if (!dontCreateDefaults) {
    if (auto st = createDefaults(ctx, pools, sdbPluginRoot, domain, address, prefix); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  auto inbox = newFolder(ctx, sdbPluginRoot, "INBOX", address, prefix, domain, pools);
  if (!inbox) return Fail(trace::Trace(inbox.error()));
  if (!dontCreateDefaults) {
    const mailboxRef mb{pools, domain, address, prefix};
    for (const auto& [name, hook] : GetInboxHooks()) {
      if (auto st = hook(ctx, mb); !st) return Fail(trace::Trace(st.error()));
    }
  }
  (*inbox)->MarkInbox();
  return inbox;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
