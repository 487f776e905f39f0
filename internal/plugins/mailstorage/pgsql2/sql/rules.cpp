/*
 * Stores a mailbox's rules as JSON rows, reads them back, and adds to, clears and reads its pair
 * of sent-message counters. The table name comes from migrate::MboxTable and the mailbox prefix,
 * and the database is reached through the pool for the domain and prefix. Saving encodes the whole
 * list before it asks for a connection; loading runs a query and hands its rows to DecodeRules.
 * Table and column names are formatted into the SQL because they cannot be bound, while values
 * travel as $n parameters. Each failing step returns at once with a trace around its error.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/rules.hpp"

#include <string>

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/one_value.hpp"
#include "internal/types/json.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

const Error ErrUnknownCountType = NewError("unknown daily sent message count type");

namespace {

// The rule's JSON text; text that is not UTF-8 is refused rather than stored altered.
Result<std::string> encodeRule(const types::RuleStruct& rule) {
  // Encoding reports bad text by throwing; the catch turns that into an error Result, so callers
  // need no try block.
  try {
    return types::EncodeJson(rule).dump();
  } catch (const std::exception& e) {
    return Fail(trace::Errorf("rule cannot be encoded: {}", e.what()));
  }
}

}  // namespace

Result<std::vector<std::string>> EncodeRules(std::span<const types::RuleStruct> rules) {
  std::vector<std::string> texts;
  texts.reserve(rules.size());
  for (const auto& rule : rules) {
    auto text = encodeRule(rule);
    // Returning here drops the texts made so far. A caller gets the full list or an error, so
    // SaveRules cannot store a shortened list as if it were complete.
    if (!text) return Fail(trace::Trace(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

Result<std::vector<types::RuleStruct>> DecodeRules(const pgdb::Rows& rows) {
  std::vector<types::RuleStruct> rules;
  rules.reserve(rows.Size());
  for (const pgdb::Row row : rows) {
    auto text = row.At<std::string>(0);
    if (!text) return Fail(trace::Trace(text.error()));
    auto rule = types::ParseJson<types::RuleStruct>(*text);
    // One bad text costs only its own rule: three rows with the middle one malformed give two
    // rules. The result can therefore be shorter than rows.Size(), and a position in it need not
    // match the row number.
    if (!rule) {
      common::journal::Debug(trace::Trace(rule.error()));
      continue;
    }
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<std::vector<types::RuleStruct>> GetRules(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                std::string_view prefix) {
  auto table = migrate::MboxTable(prefix, "message_rules");
  if (!table) return Fail(trace::Trace(table.error()));
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // SQL promises no row order without "order by", and the ids are what record the order of the
  // list.
  auto rows = (*conn)->Query(ctx, fmt::format("select rule from {} order by id;", *table));
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto rules = DecodeRules(*rows);
  if (!rules) return Fail(trace::Trace(rules.error()));
  return rules;
}

Status SaveRules(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                 std::span<const types::RuleStruct> rules) {
  auto texts = EncodeRules(rules);
  if (!texts) return Fail(trace::Trace(texts.error()));
  auto table = migrate::MboxTable(prefix, "message_rules");
  if (!table) return Fail(trace::Trace(table.error()));
  const std::string del = fmt::format("delete from {};", *table);
  const std::string ins = fmt::format("insert into {}(rule) values ($1);", *table);
  // The delete must come first, or it would remove the rows just inserted. Three rules make four
  // statements; an empty list leaves the delete alone, which clears the table.
  std::vector<pgdb::Statement> stmts{{.sql = del, .params = {}}};
  for (const auto& text : *texts) stmts.push_back({.sql = ins, .params = {text}});

  auto pool = pools.Get(ctx, domain, prefix);
  if (!pool) return Fail(trace::Trace(pool.error()));
  // A transaction belongs to one session, so a single connection is taken and all the statements
  // run on it.
  auto conn = (*pool)->Acquire(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // The delete and every insert go in one transaction and one round trip, in list order, so the
  // order of the ids is the order of the list.
  if (auto r = pgdb::ExecInTx(ctx, **conn, std::move(stmts)); !r) return Fail(trace::Trace(r.error()));
  return {};
}

Status IncDailySentMsgCount(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                            int64_t internalCount, int64_t externalCount) {
  auto table = migrate::MboxTable(prefix, "daily_sent_msg_count");
  if (!table) return Fail(trace::Trace(table.error()));
  // The addition happens inside the update, so concurrent calls do not overwrite each other's
  // counts as a read followed by a write could. Calls with (2, 5) and then (1, 0) on zeroed
  // counters leave 3 and 5. ExecQuery takes the prefix before the domain, the reverse of
  // pools.Get; both are strings, so a swap would still compile.
  if (auto st = ExecQuery(ctx, prefix, pools, domain,
                          fmt::format("update {} set internal_count = $1 + internal_count, "
                                      "external_count = $2 + external_count",
                                      *table),
                          {internalCount, externalCount});
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status ResetDailySentMsgCount(const Context& ctx, pool::Pool& pools, std::string_view domain,
                              std::string_view prefix) {
  auto table = migrate::MboxTable(prefix, "daily_sent_msg_count");
  if (!table) return Fail(trace::Trace(table.error()));
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // Updating a table that does not exist is an error in PostgreSQL, so the catalogue is asked
  // first. The name is compared as a plain value here, which is why it is built from the prefix by
  // hand; it has to stay in step with the name MboxTable gives.
  auto exists = oneValue<bool>(ctx, **conn,
                               "select exists (select * from information_schema.tables where table_name = $1 )",
                               {fmt::format("{}_daily_sent_msg_count", prefix)});
  if (!exists) return Fail(trace::Trace(exists.error()));
  if (!*exists) return {};
  if (auto r = (*conn)->Exec(ctx, fmt::format("update {} set internal_count = 0, external_count = 0", *table)); !r) {
    return Fail(trace::Trace(r.error()));
  }
  return {};
}

Result<int64_t> GetDailySentMsgCount(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                     std::string_view prefix, std::string_view countType) {
  // Only these two names ever reach the statement's text.
  if (countType != "internal_count" && countType != "external_count") {
    return Fail(trace::Trace(ErrUnknownCountType));
  }
  auto table = migrate::MboxTable(prefix, "daily_sent_msg_count");
  if (!table) return Fail(trace::Trace(table.error()));
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // A column name cannot be a parameter: "select $1" would return the bound text itself, not the
  // column's value.
  auto v = oneValue<int64_t>(ctx, **conn, fmt::format("select {} from {}", countType, *table));
  if (!v) return Fail(trace::Trace(v.error()));
  return *v;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
