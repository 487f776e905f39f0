// SEARCH criteria of the PostgreSQL mail storage as SQL: the folder hooks that the shared criteria
// parser asks, and the rendering of its criterion tree into CTEs, left joins and one condition
// over the message alias m, with every value of the client bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/param.hpp"
#include "internal/common/pgdb/querier.hpp"
#include "internal/plugins/mailstorage/imap/search/criteria.hpp"
#include "internal/plugins/mailstorage/pgsql2/ifaces/mbox.hpp"

namespace vesk::plugins::mailstorage::pgsql2::search {

// The rendered form of a criterion.
struct Condition {
  std::vector<std::string> CTEs;       // "\"name\" as (select ...)"
  std::vector<std::string> LeftJoins;  // "left join \"name\" on m.id = \"name\".id"
  std::string Condition;               // a parenthesised boolean expression over m and the CTEs
};

// The parser's questions answered from the folder and its mailbox's flag table. The flag names
// are read once, on the first LookupFlag, and compared by lower(name); a lookup never adds a flag.
class Hooks final : public imap::search::SearchFolder {
public:
  // `mbox` and `q` (the mailbox's pool) must outlive the hooks.
  Hooks(ifaces::MBox& mbox, common::pgdb::Querier& q) : mbox_(mbox), q_(q) {}

  Result<uint64_t> GetCurrentMsgCount(const Context& ctx) override { return mbox_.GetCurrentMsgCount(ctx); }
  Result<uint64_t> GetUidNext(const Context& ctx) override { return mbox_.GetUidNext(ctx); }
  Result<std::optional<std::string>> LookupFlag(const Context& ctx, std::string_view name) override;

private:
  ifaces::MBox& mbox_;
  common::pgdb::Querier& q_;
  std::optional<std::vector<std::pair<std::string, std::string>>> flags_;  // (lower(name), name)
};

// The first top-level Date item of each live message of a folder, read in this process: the
// message id and its Unix seconds, none when the value does not read as a date.
using SentDates = std::vector<std::pair<int64_t, std::optional<int64_t>>>;

// Reads the SentDates of the folder `folder` of the mailbox `prefix` with one statement.
Result<SentDates> ReadSentDates(const Context& ctx, common::pgdb::Querier& q, std::string_view prefix,
                                std::string_view folder);

// Whether the tree holds a SENTBEFORE, SENTON or SENTSINCE criterion (and so needs SentDates).
bool NeedsSentDates(const imap::search::Criterion& c);

// What rendering takes besides the tree.
struct RenderInput {
  std::string prefix;             // the mailbox's table prefix
  std::vector<uint64_t> recent;   // the folder's recent UIDs (RECENT)
  SentDates sentDates;            // only read when NeedsSentDates
};

// Renders `root`, appending its values to `values` (which already holds the folder name as $1):
// placeholders are numbered in query order, and a criterion repeated with the same value (also
// SEEN with UNSEEN, KEYWORD foo with UNKEYWORD FOO) shares its first CTE and value. None when no
// term is left (an empty group); a set naming no message renders (false). Fails only for a prefix
// that names no mailbox.
Result<std::optional<Condition>> Render(const Context& ctx, const imap::search::Criterion& root,
                                        const RenderInput& in, common::pgdb::Params& values);

// The SEARCH statement over the rendered condition: the folder's live messages that match, as
// (num, uid) in ascending order of num; $1 is the folder name. `prefix` was checked by Render.
std::string Statement(std::string_view prefix, const Condition& c);

}  // namespace vesk::plugins::mailstorage::pgsql2::search
