// A mailbox's filter rules (its "message_rules" table, one JSON text per rule in the order of
// its id) and its daily sent-message counters (its "daily_sent_msg_count" row).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/rows.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/types/rules.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// A counter column other than "internal_count" and "external_count"; no statement was run.
extern const Error ErrUnknownCountType;

// The rules' JSON texts in list order; the first rule that cannot be encoded (text that is not
// UTF-8) is the error.
Result<std::vector<std::string>> EncodeRules(std::span<const types::RuleStruct> rules);
// The rules of a result whose first column is a rule's JSON text, in row order; a row that does
// not decode is skipped with a DEBUG line, a value that cannot be read is the error.
Result<std::vector<types::RuleStruct>> DecodeRules(const common::pgdb::Rows& rows);

// The mailbox's rules in order; a row that does not decode is skipped with a DEBUG line.
Result<std::vector<types::RuleStruct>> GetRules(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                std::string_view prefix);
// Replaces the mailbox's rules with `rules`, in that order, in one transaction, so a reader sees
// the old list or the new one. Every rule is encoded first: one that cannot be (text that is not
// UTF-8) fails the call before the database is touched.
Status SaveRules(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                 std::span<const types::RuleStruct> rules);

// Adds to the mailbox's two counters.
Status IncDailySentMsgCount(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                            int64_t internalCount, int64_t externalCount);
// Sets both counters to 0; a mailbox without the counter table is left alone without error.
Status ResetDailySentMsgCount(const Context& ctx, pool::Pool& pools, std::string_view domain,
                              std::string_view prefix);
// The counter `countType`, "internal_count" or "external_count"; any other is ErrUnknownCountType.
// A counter table without its row is the client's no-rows error.
Result<int64_t> GetDailySentMsgCount(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                     std::string_view prefix, std::string_view countType);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
