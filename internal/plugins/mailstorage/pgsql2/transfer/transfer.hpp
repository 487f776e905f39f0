// Moving one mailbox to another storage database of its domain: every table of the mailbox is
// copied from the source into the target in one target transaction, the mailbox registry is
// pointed at the target's access key, and the source's tables are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/common/pgdb/querier.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"

namespace vesk::plugins::mailstorage::pgsql2::transfer {

using settingsdb::SetProgressFunc;

// Rows written per insert statement.
inline constexpr size_t kBatchSize = 100;

// One row's column values in the server's text form, in column order; an empty optional is NULL.
// Text form keeps every value as it was: bytea as its escaped text, tsvector and arrays as their
// literals, timestamps to the microsecond.
using RowValues = std::vector<std::optional<std::string>>;

// The copy of one table of a mailbox.
struct Step {
  std::string canonicalTableName;  // the table's name without the mailbox prefix
  std::string fields;              // its columns, joined by "," without spaces
  std::string idField;             // "id" when the id column draws from a sequence, else ""
  std::vector<RowValues> batch;    // rows read and not yet written

  // Replaces the target table's rows with the source table's: `src` is the transaction the
  // source is read in (a cursor is declared in it), `dstTx` the target transaction. When the
  // step has an id field and the source's largest id is positive, the target's sequence then
  // continues after it.
  Status Do(const Context& ctx, std::string_view prefix, common::pgdb::Tx& src, common::pgdb::Querier& dstTx);

  Status purgeTableData(const Context& ctx, common::pgdb::Querier& tx, std::string_view table);
  // Writes the batch as one insert and empties it.
  Status flushBatch(const Context& ctx, common::pgdb::Querier& tx, std::string_view table);
  Result<int64_t> getLastID(const Context& ctx, common::pgdb::Querier& conn, std::string_view table);
  Status setLastID(const Context& ctx, common::pgdb::Querier& dstTx, std::string_view prefix, int64_t lastID);
};

// "($1,$2),($3,$4)" for two rows of two columns, numbered by row and then column, and the values
// in the same order.
std::pair<std::string, common::pgdb::Params> buildValues(std::vector<RowValues> rows);

// The tables of a mailbox in copy order: folders before what refers to them, messages before
// theirs.
std::vector<Step> transferMboxSteps();

class mboxTransfer {
public:
  // Runs the transfer; the first failure comes back traced. Progress: 1 before the first table,
  // 7 × i after table i, 98 after the copy is committed, 99 after the registry names the target;
  // a failing report ends the transfer (within the copy, the target keeps what it held). A
  // failure to drop the source's tables is only written as a DEBUG line. Writers of the mailbox
  // on the source wait from before the copy until its tables are dropped, and then fail.
  Status Do(const Context& ctx);

private:
  friend mboxTransfer NewMboxTransfer(std::string domain, std::string prefix, std::string newAccessKey,
                                      std::shared_ptr<common::pgdb::Pool> mainConn,
                                      std::shared_ptr<common::pgdb::Pool> srcConn,
                                      std::shared_ptr<common::pgdb::Pool> dstConn, SetProgressFunc setProgress);
  mboxTransfer() = default;
  Status copyTables(const Context& ctx, int perStep);
  // Holds every writer of the mailbox's source tables for the life of `guard`.
  Status lockSource(const Context& ctx, common::pgdb::Tx& guard);
  // Drops the prefix's tables and routines on the source inside `guard`.
  Status dropSource(const Context& ctx, common::pgdb::Tx& guard);

  std::vector<Step> transferSteps;
  std::string newAccessKey;
  std::string domain;
  std::string prefix;
  std::shared_ptr<common::pgdb::Pool> mainConn;
  std::shared_ptr<common::pgdb::Pool> srcConn;
  std::shared_ptr<common::pgdb::Pool> dstConn;
  SetProgressFunc setProgress;
};

// A transfer of the mailbox `prefix` of `domain` from `srcConn` to `dstConn`, whose access key is
// `newAccessKey`; `mainConn` holds the mailbox registry. The caller makes sure that source and
// target are different databases and that the target holds the mailbox's tables (migrated). Checks
// nothing itself; Do validates the prefix.
mboxTransfer NewMboxTransfer(std::string domain, std::string prefix, std::string newAccessKey,
                             std::shared_ptr<common::pgdb::Pool> mainConn, std::shared_ptr<common::pgdb::Pool> srcConn,
                             std::shared_ptr<common::pgdb::Pool> dstConn, SetProgressFunc setProgress);

}  // namespace vesk::plugins::mailstorage::pgsql2::transfer
