/*
 * Creates, upgrades and removes the PostgreSQL tables of the mail storage: one general set for a
 * database and one set per mailbox, whose names start with the mailbox's prefix. The per-mailbox
 * files are templates, rendered with the prefix and run against a version table of that mailbox
 * alone. Prefixes are checked before they reach any SQL name. Finished mailboxes are remembered in
 * migratedState(), so MboxMigrate can be called repeatedly and does the work once, until
 * MboxUnMigrate clears the mark.
 */
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"

#include <memory>

#include <fmt/format.h>

#include "internal/common/migrate-template/template.hpp"
#include "internal/common/migrate/postgres.hpp"
#include "internal/common/migrate/source.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::pgsql2::migrate {

namespace trace = common::trace;
namespace cm = common::migrate;

const Error ErrBadPrefix = NewError("invalid mailbox prefix");

namespace {

constexpr size_t kPrefixLength = 40;

// The per-mailbox files rendered with `prefix`, and the runner's options for its version table.
struct MboxSet {
  std::shared_ptr<const cm::Source> source;
  cm::Options opts;
};

Result<MboxSet> mboxSet(std::string_view prefix) {
  if (!ValidPrefix(prefix)) return Fail(trace::Trace(ErrBadPrefix));
  auto files = cm::FileSource::New(perUserMigrFS());
  if (!files) return Fail(trace::Trace(files.error()));
  auto inner = std::make_shared<const cm::FileSource>(std::move(*files));
  // The same files serve every mailbox; only the value of `prefix` differs.
  auto rendered = common::migratetemplate::Wrap(
      inner, common::migratetemplate::WithVars({{"prefix", std::string(prefix)}}));
  MboxSet set;
  set.source = std::make_shared<const common::migratetemplate::Source>(std::move(rendered));
  // A version table per mailbox lets each be at its own schema version.
  set.opts.table = fmt::format("{}_schema_migrations", prefix);
  return set;
}

}  // namespace

// The prefix becomes part of table names, so apart from the shared-folder one just 40 characters
// of 0-9 and a-f pass; upper-case hex is refused.
bool ValidPrefix(std::string_view prefix) {
  if (prefix == kSharedFolderPrefix) return true;
  if (prefix.size() != kPrefixLength) return false;
  for (char c : prefix) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<common::dbi::gq::Ident> MboxTable(std::string_view prefix, std::string_view table) {
  if (!ValidPrefix(prefix)) return Fail(trace::Trace(ErrBadPrefix));
  auto id = common::dbi::gq::Ident::Checked(fmt::format("{}_{}", prefix, table));
  if (!id) return Fail(trace::Trace(ErrBadPrefix));
  return std::move(*id);
}

Status GeneralMigrate(const Context& ctx, common::pgdb::Pool& pool) {
  if (auto st = cm::MigratePostgres(ctx, pool, generalMigrFS()); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status MboxMigrate(const Context& ctx, common::pgdb::Pool& pool, std::string_view prefix) {
  if (!ValidPrefix(prefix)) return Fail(trace::Trace(ErrBadPrefix));
  // Held until return: a second caller with the same prefix waits here, then finds the mark and
  // leaves without running the files again.
  auto lock = prefixMx().Lock(prefix);
  if (migratedState().IsMigrated(prefix)) return {};
  auto set = mboxSet(prefix);
  if (!set) return Fail(trace::Trace(set.error()));
  if (auto outcome = cm::UpPostgres(ctx, pool, *set->source, set->opts); !outcome) {
    return Fail(trace::Trace(outcome.error()));
  }
  // Set only after success, so a failed run is tried again by the next call.
  migratedState().SetMigrated(prefix);
  return {};
}

Status MboxUnMigrate(const Context& ctx, common::pgdb::Pool& pool, std::string_view prefix) {
  auto set = mboxSet(prefix);
  if (!set) return Fail(trace::Trace(set.error()));
  if (auto outcome = cm::DownPostgres(ctx, pool, *set->source, set->opts); !outcome) {
    return Fail(trace::Trace(outcome.error()));
  }
  // Cleared as soon as the tables are gone, before the version table is dropped: if that drop
  // fails, a later MboxMigrate still runs instead of trusting a stale mark.
  migratedState().DeleteMigrated(prefix);
  if (auto st = cm::DropVersionTable(ctx, pool, set->opts.table); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::migrate
