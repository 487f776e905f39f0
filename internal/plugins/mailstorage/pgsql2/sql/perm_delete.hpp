// The SQL of two long jobs over a mailbox's own tables: the permanent deletion of the messages that
// match a condition list (compiled into one bound statement per mailbox, counted over the domain's
// mailboxes that are not archived, then deleted in batches), and the cursor that reads one
// folder's live messages for a Maildir export.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/common/pgdb/rows.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/types/jobs.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// One condition of the list, checked and parsed; what the statement of a mailbox is made of.
struct PermDeleteCond {
  enum class Kind { All, Body, Header, Date, Size, SpamScore };
  Kind kind = Kind::All;
  std::string op;        // one of the operators the kind allows, as given
  std::string header;    // Header: the field name; SpamScore: the score header's name
  std::string text;      // Body, Header: the searched text
  int64_t from = 0;      // Date: lower bound (Unix seconds), or Size: bytes
  int64_t to = 0;        // Date: upper bound (Unix seconds)
  double score = 0;      // SpamScore
};

// A condition list that compiled: the conditions and whether they are joined by "or".
struct PermDeleteSearch {
  std::vector<PermDeleteCond> conds;
  bool any = false;
};

// Checks and parses `condition` without running any statement. Conditions by first token:
//   "all"                          every message
//   "body" op text                 op "=": a text part matches the text (full-text, 'russian');
//                                  "!": no text part does
//   "header" name op text          the same over the header fields named exactly `name`
//   "date" op YYYY-MM-DD           op "=", "<=", ">=": whole UTC days; "=" and "<=" include the
//                                  first second of the next day
//   "size" op size                 op one of = <> != < <= > >=; size by ParseRuleSizeStr
//   "spam_score" op score          the same operators over the number left of the header named
//                                  by SpamAV's SpamScoreMimeHeader once all but digits, "." and
//                                  "-" are stripped; a message without it counts as 0, one whose
//                                  value is then no number does not match
// The list is joined by Op, "and" or "or" in any case. Errors: an empty list, an empty condition
// or too few tokens "condition wrong format" ("wrong condition format" for spam_score); an unknown
// first token, operator or Op "unknown token"; a bad size, day or score, or a failed read of the
// setting, their own error.
Result<PermDeleteSearch> CompilePermDeleteSearch(const Context& ctx, const types::RuleConditionStruct& condition);

// The row ids of the messages of the mailbox `prefix` that match `search`, each once, in any order.
// Every message row counts, those of hidden folders and those marked deleted too.
Result<std::vector<int64_t>> findMailsForPermDeletionRoutine(const Context& ctx, pool::Pool& pools,
                                                             std::string_view domain, std::string_view prefix,
                                                             const PermDeleteSearch& search);

// The number of matches of each mailbox of `domain` that is not archived and has at least one.
// The condition is checked before any statement. At most 10 mailboxes are searched at a time;
// after each search `updateProccess` is called (from those tasks, so it must be thread-safe) and
// its error is that mailbox's. The first error of any mailbox is returned.
Result<std::map<std::string, int64_t>> FindMailsForPermDeletion(const Context& ctx, pool::Pool& pools,
                                                                std::string_view domain,
                                                                const types::MailsPermDeletionInfo& info,
                                                                const std::function<Status()>& updateProccess);

// Searches each listed mailbox again (so matches that arrived since are taken too), deletes its
// matches with permDeleteRoutine and reports the number deleted to `updateProccess`; at most 10
// mailboxes at a time, each committed on its own. The condition is checked before any statement.
// The first error of any mailbox is returned.
Status MailPermDelete(const Context& ctx, pool::Pool& pools, std::string_view domain,
                      const std::vector<std::string>& prefixes, const types::MailsPermDeletionInfo& info,
                      const std::function<Status(int64_t)>& updateProccess);

// Deletes the message rows `ids` of the mailbox `prefix` (with every row that refers to them),
// kPermDeleteBatch per statement, and recounts each folder they were in once, all in one
// transaction that first locks those folders' rows: on any failure nothing of it stays. An empty
// list does nothing.
inline constexpr size_t kPermDeleteBatch = 1000;
Status permDeleteRoutine(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                         const std::vector<int64_t>& ids);

// One message of an export: its internal date, its Maildir flag letters and its bytes.
struct ExportMessage {
  common::timeutil::Time date;
  std::string letters;
  std::string data;
};

// The live messages of one folder, with a payload and a flag row, read through a server-side
// cursor in a read-only transaction of its own, a batch of rows at a time. Owned by one caller;
// Close (or destruction) ends the transaction.
class MaildirExportIterator {
public:
  MaildirExportIterator(MaildirExportIterator&&) noexcept;
  MaildirExportIterator& operator=(MaildirExportIterator&&) = delete;
  ~MaildirExportIterator();

  // Moves to the next message: false at the end. A failed fetch comes back as an error, never as
  // the end.
  Result<bool> Next();
  // The current message. The letters are those of \Draft "D", \Flagged "F", $Forwarded "P",
  // \Answered "R", \Seen "S", \Deleted "T" (names matched exactly) in this order, as Maildir
  // wants them; other flags have none.
  Result<ExportMessage> Val() const;
  // Closes the cursor and ends the transaction; later calls do nothing.
  Status Close(const Context& ctx);

private:
  friend Result<MaildirExportIterator> GetMaildirExportIterator(const Context&, pool::Pool&, std::string_view,
                                                                std::string_view, std::string_view);
  struct State;
  explicit MaildirExportIterator(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Opens the cursor over the folder `folder` (its stored name) of the mailbox `prefix`.
Result<MaildirExportIterator> GetMaildirExportIterator(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                       std::string_view prefix, std::string_view folder);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
