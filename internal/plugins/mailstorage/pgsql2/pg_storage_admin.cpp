// The PostgreSQL storage plug-in's mail and administration operations of one domain: the domain
// settings the mail flow reads, mailbox lists, counts and usage, the recovery folder, the daily
// sent-message counters and the domain's global filter rules.

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/boxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage_registry.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/recovery.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/rules.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/domain_settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/types/jobs.hpp"
#include "internal/types/json.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

namespace pgdb = common::pgdb;
namespace trace = common::trace;
namespace unicode = common::helpers::unicode;

namespace {

// The statements of one of the two global rule sets, each on the domain's main database.
struct GlobalRulesStatements {
  // Binds the domain as $1 and orders by id, so rules come back in the order in which the inserts
  // created them.
  std::string_view select;
  std::string_view del;
  std::string_view insert;
};
// Placeholder order differs between the statements: the select and the delete bind the domain as
// $1, while the insert binds the rule text as $1 and the domain as $2.
constexpr GlobalRulesStatements kIncomingRules{
    "select rule from global_rules where domain = $1 order by id;",
    "delete from global_rules where domain = $1;",
    "insert into global_rules(rule, domain) values($1, $2);"};
// Same parameter order as the incoming set but on a table of its own, so saving or clearing one
// set leaves the other as it was.
constexpr GlobalRulesStatements kOutgoingRules{
    "select rule from outgoing_global_rules where domain = $1 order by id;",
    "delete from outgoing_global_rules where domain = $1;",
    "insert into outgoing_global_rules(rule, domain) values($1, $2);"};

// The whole result is read before any rule is decoded: a connection lost part way through is the
// query's error, so a cut read never passes for a shorter list.
Result<std::vector<types::RuleStruct>> readGlobalRules(const Context& ctx, pool::Pool& pools,
                                                       std::string_view domain,
                                                       const GlobalRulesStatements& stmts) {
  // An empty prefix asks the pools for the domain's main database; the mailbox operations pass the
  // prefix of an address here instead.
  auto db = pools.Get(ctx, domain, "");
  if (!db) return Fail(trace::Trace(db.error()));
  auto rows = (*db)->Query(ctx, stmts.select, {std::string(domain)});
  if (!rows) return Fail(trace::Trace(rows.error()));
  // A row whose text does not decode is left out with a DEBUG line rather than failing the read,
  // so the list can be shorter than the table. A stored Name of 5, a number, is such a row.
  return traced(sql::DecodeRules(*rows));
}

// Every rule is encoded before the database is touched; the delete and the inserts then go in one
// transaction and one round trip, in list order, so the ids keep the order of the list and a
// reader sees the old set or the new one.
Status saveGlobalRules(const Context& ctx, pool::Pool& pools, std::string_view domain,
                       std::span<const types::RuleStruct> rules, const GlobalRulesStatements& stmts) {
  auto texts = sql::EncodeRules(rules);
  if (!texts) return Fail(trace::Trace(texts.error()));
  // The delete leads the batch. An empty list therefore still produces one statement, which clears
  // the domain's rules.
  std::vector<pgdb::Statement> batch{{.sql = stmts.del, .params = {std::string(domain)}}};
  for (auto& text : *texts) {
    // Adds one insert for each rule: a list of c, a, b makes a batch of four statements, the
    // delete and then c, a, b. The text is moved out, so texts must not be used after this loop.
    batch.push_back({.sql = stmts.insert, .params = {std::move(text), std::string(domain)}});
  }
  auto db = pools.Get(ctx, domain, "");
  if (!db) return Fail(trace::Trace(db.error()));
  // The transaction has to stay on one connection, so one is acquired here and handed to ExecInTx
  // instead of letting the pool pick one for each statement.
  auto conn = (*db)->Acquire(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto r = pgdb::ExecInTx(ctx, **conn, std::move(batch)); !r) return Fail(trace::Trace(r.error()));
  return {};
}

}  // namespace

// --- Domain settings ---------------------------------------------------------------------------

Result<int64_t> pgStorage::GetDefaultQuota(const Context& ctx, std::string_view domain) {
  // ListedInt answers for listed domains: an unlisted one gives "unknown domain" even when a
  // DefaultUserQuota key is stored under its name.
  return traced(tools::ListedInt(ctx, sdbPluginRoot, domain, "DefaultUserQuota"));
}

// Follows the same list test as GetDefaultQuota, so a stored TrashAdditionalQuota of an unlisted
// domain is an error and not a value.
Result<int64_t> pgStorage::GetTrashAdditionalQuota(const Context& ctx, std::string_view domain) {
  return traced(tools::ListedInt(ctx, sdbPluginRoot, domain, "TrashAdditionalQuota"));
}

// Unlike the two quotas above, this one has no list test, so a domain that is not listed still
// gets a threshold.
Result<int64_t> pgStorage::GetQuotaThreshold(const Context& ctx, std::string_view domain) {
  tools::DomainSettings s(ctx, sdbPluginRoot, domain);
  // An unset or zero threshold becomes 90; a stored 70 stays 70.
  const int64_t threshold = tools::QuotaThresholdOrDefault(s.Int("QuotaNotifyThreshold"));
  // Int hands back a plain value and leaves its error in s, so this check has to follow the read.
  // Without it a failed read would pass for the default threshold.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return threshold;
}

// Has three outcomes: an error for an unlisted domain, an empty optional without error when no
// relay host is stored, and otherwise the relay with its port and credentials.
Result<std::optional<types::SmartHost>> pgStorage::GetSmartHost(const Context& ctx,
                                                                std::string_view domain) {
  // The list test comes first because the relay's keys can exist for a domain that is not listed,
  // and those must not be used.
  if (!tools::Listed(ctx, sdbPluginRoot, domain)) return Fail(trace::Error("unknown domain"));
  return traced(settings::BuildSmartHost(ctx, sdbPluginRoot, domain));
}

// Loads the domain's whole parameter record for one field. That load can write: a domain whose
// access key is empty gets a new one of eight characters, which is stored.
Result<std::string> pgStorage::GetHost(const Context& ctx, std::string_view domain) {
  auto params = settings::GetParams(ctx, sdbPluginRoot, domain);
  if (!params) return Fail(trace::Trace(params.error()));
  return params->Host;
}

Result<bool> pgStorage::IsRecoveryEnabled(const Context& ctx, std::string_view domain) {
  return traced(tools::IsRecoveryEnabled(ctx, sdbPluginRoot, domain));
}

// Can write as well as read: an unset name is stored as "__RECOVERY__" on the first call. The
// result is in modified UTF-7, while the store keeps the plain text.
Result<std::string> pgStorage::GetRecoveryName(const Context& ctx, std::string_view domain) {
  return traced(tools::GetRecoveryName(ctx, sdbPluginRoot, domain));
}

// Returns the name as plain text, not in modified UTF-7, unlike GetRecoveryName and
// GetSystemFolders. A caller comparing it with IMAP folder names has to allow for that.
Result<std::string> pgStorage::GetSharedFolderRoot(const Context& ctx, std::string_view domain) {
  return traced(tools::GetSharedRoot(ctx, sdbPluginRoot, domain));
}

Result<std::vector<std::string>> pgStorage::GetSystemFolders(const Context& ctx,
                                                             std::string_view domain) {
  auto dirs = tools::GetDefDirs(ctx, sdbPluginRoot, domain);
  if (!dirs) return Fail(trace::Trace(dirs.error()));
  // INBOX is not among the configured role folders, so it is put in front by hand and is present
  // whatever the settings hold.
  std::vector<std::string> folders{"INBOX"};
  // Folders follow in the order of the role map, each converted on its own. A role with an empty
  // name is kept as an empty entry, so the list's length does not shrink.
  for (const auto& [role, name] : *dirs) folders.push_back(common::helpers::ToImap4Utf7(name));
  return folders;
}

// --- Mailboxes, counts and usage ---------------------------------------------------------------

Result<Page<types::Mbox>> pgStorage::GetMailboxes(const Context& ctx, std::string_view domain,
                                                  std::string_view accessKey,
                                                  const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The answer pairs the mailboxes of the requested page with a count, and an empty access key
  // does not narrow the list.
  return traced(sql::GetMboxes(ctx, **pools, domain, accessKey, page.PageNum, page.PageSize, page.Search));
}

Result<MboxCount> pgStorage::GetMboxCount(const Context& ctx, std::string_view domain) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Active and archived mailboxes are counted apart: a domain with one of each gives 1 and 1, not
  // a total of 2.
  return traced(sql::MboxCount(ctx, **pools, domain));
}

Result<MboxInfo> pgStorage::GetMboxInfo(const Context& ctx, std::string_view domain,
                                        std::string_view address) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The recovery folder's name is a domain setting, and the usage query needs it to report that
  // folder's bytes apart from the mailbox's own.
  auto recovery = tools::GetRecoveryName(ctx, sdbPluginRoot, domain);
  if (!recovery) return Fail(trace::Trace(recovery.error()));
  const std::string prefix = tools::GetPrefix(address);
  // The prefix derived from the address selects the database here and names the mailbox's tables
  // in later queries.
  auto db = (*pools)->Get(ctx, domain, prefix);
  if (!db) return Fail(trace::Trace(db.error()));
  // The mailbox is prepared before its usage is queried, because that query reads tables belonging
  // to this mailbox alone.
  if (auto st = boxes::PrepareInbox(ctx, **db, domain, prefix); !st) return Fail(trace::Trace(st.error()));
  // Just the address and the prefix are filled in; the remaining fields keep their defaults.
  types::Mbox mb;
  mb.Email = std::string(address);
  mb.Prefix = prefix;
  // With three messages of 100 bytes in INBOX and two of 7 in the recovery folder, the result is 3
  // messages, 300 used bytes and 14 recovery bytes.
  return traced(sql::GetMboxInfo(ctx, **pools, domain, mb, *recovery));
}

Result<uint64_t> pgStorage::GetDeletedMsgCount(const Context& ctx, std::string_view domain,
                                               std::string_view localPart, std::string_view folder) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  const std::string prefix = tools::GetPrefix(fmt::format("{}@{}", localPart, domain));
  // The number comes from the folder's stored deleted_count, not from counting its deleted
  // messages.
  return traced(sql::GetDeletedCount(ctx, **pools, domain, prefix, folder));
}

// --- Recovery folder ---------------------------------------------------------------------------

Result<bool> pgStorage::GetRecoveryHide(const Context& ctx, std::string_view domain,
                                        std::string_view address) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  auto recovery = tools::GetRecoveryName(ctx, sdbPluginRoot, domain);
  if (!recovery) return Fail(trace::Trace(recovery.error()));
  // The flag sits on the recovery folder's row in the mailbox's own folder table, which is why
  // both the prefix and the configured name are needed.
  return traced(sql::RecoveryGetHide(ctx, **pools, domain, tools::GetPrefix(address), *recovery));
}

Status pgStorage::SetRecoveryHide(const Context& ctx, std::string_view domain, std::string_view address,
                                  bool hide) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  auto recovery = tools::GetRecoveryName(ctx, sdbPluginRoot, domain);
  if (!recovery) return Fail(trace::Trace(recovery.error()));
  // Finds the folder by the same prefix and name as GetRecoveryHide, so a value set here is what
  // that call then returns.
  return traced(sql::RecoverySetHide(ctx, **pools, domain, tools::GetPrefix(address), *recovery, hide));
}

Status pgStorage::ClearRecovery(const Context& ctx, std::string_view domain, std::string_view address) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  auto recovery = tools::GetRecoveryName(ctx, sdbPluginRoot, domain);
  if (!recovery) return Fail(trace::Trace(recovery.error()));
  const std::string email = unicode::ToLower(address);
  const std::string prefix = tools::GetPrefix(email);
  auto db = (*pools)->Get(ctx, domain, prefix);
  if (!db) return Fail(trace::Trace(db.error()));
  if (auto st = boxes::PrepareInbox(ctx, **db, domain, prefix); !st) return Fail(trace::Trace(st.error()));
  // A store with a task queue has the rows removed by the background deletion tasks; without one
  // they go at once.
  const bool queued = settingsdb::BgTasksQueueEnabled(ctx);
  // When queued is true the rows stay, marked deleted, the folder's message count drops to 0 and
  // the ids are returned for the tasks. When it is false the rows are gone on return.
  auto ids = sql::TruncateFolder(ctx, **pools, domain, prefix, *recovery, queued);
  if (!ids) return Fail(trace::Trace(ids.error()));
  if (!queued) return {};
  // The false stands for not moving to recovery: these messages are in the recovery folder
  // already. Ids are split into tasks of at most 1000, so 2500 ids make tasks of 1000, 1000 and
  // 500.
  return traced(boxes::QueueDeleteTasks(ctx, email, *recovery, false, *ids));
}

// --- Daily sent-message counters ---------------------------------------------------------------

Status pgStorage::IncDailySentMsgCount(const Context& ctx, std::string_view domain, std::string_view address,
                                       int64_t internalCount, int64_t externalCount) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Both counters are raised in one call by the given amounts: 2 and 3 on a fresh mailbox leave
  // internal_count at 2 and external_count at 3.
  return traced(sql::IncDailySentMsgCount(ctx, **pools, domain, tools::GetPrefix(address), internalCount,
                                          externalCount));
}

Result<int64_t> pgStorage::GetInternalDailySentMsgCount(const Context& ctx, std::string_view domain,
                                                        std::string_view address) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The last argument is a column of the mailbox's counter table. SQL cannot bind a column name as
  // a parameter, so it has to match the schema exactly.
  return traced(sql::GetDailySentMsgCount(ctx, **pools, domain, tools::GetPrefix(address), "internal_count"));
}

Result<int64_t> pgStorage::GetExternalDailySentMsgCount(const Context& ctx, std::string_view domain,
                                                        std::string_view address) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::GetDailySentMsgCount(ctx, **pools, domain, tools::GetPrefix(address), "external_count"));
}

// Resets mailbox by mailbox in address order, with no transaction around the whole. If the second
// of three fails, the first is already at zero, the third is untouched and the error is returned.
Status pgStorage::ResetDailySentMsgCount(const Context& ctx, std::string_view domain) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Empty key, zero page, zero size and empty search ask for the domain's list without a filter or
  // paging.
  auto mboxes = sql::GetMboxes(ctx, **pools, domain, "", 0, 0, "");
  if (!mboxes) return Fail(trace::Trace(mboxes.error()));
  // A domain without mailboxes skips the loop and counts as success.
  for (const auto& mb : mboxes->first) {
    if (auto st = sql::ResetDailySentMsgCount(ctx, **pools, domain, mb.Prefix); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  return {};
}

// --- Global filter rules -----------------------------------------------------------------------

Result<std::vector<types::RuleStruct>> pgStorage::GetParsedGlobalRules(const Context& ctx,
                                                                       std::string_view domain) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(readGlobalRules(ctx, **pools, domain, kIncomingRules));
}

Result<std::vector<types::RuleStruct>> pgStorage::GetParsedOutgoingGlobalRules(const Context& ctx,
                                                                               std::string_view domain) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(readGlobalRules(ctx, **pools, domain, kOutgoingRules));
}

Status pgStorage::SaveGlobalRules(const Context& ctx, std::string_view domain,
                                  std::span<const types::RuleStruct> rules) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The given list replaces the stored one as a whole; an empty span removes the domain's incoming
  // rules and leaves other domains alone.
  return traced(saveGlobalRules(ctx, **pools, domain, rules, kIncomingRules));
}

Status pgStorage::SaveOutgoingGlobalRules(const Context& ctx, std::string_view domain,
                                          std::span<const types::RuleStruct> rules) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(saveGlobalRules(ctx, **pools, domain, rules, kOutgoingRules));
}

}  // namespace vesk::plugins::mailstorage::pgsql2
