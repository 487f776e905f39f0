// The cached figures of a folder row (uid_next, msg_count, first_unseen_num, unseen_count,
// deleted_count) and the sequence numbers of its live messages, each recomputed by one statement
// in a caller's transaction that writes only a value that changed. A live message is a row with
// deleted = false; a marked row (deleted = true) counts only for the next UID.
#pragma once

#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// The folder's next UID as an SQL expression over the folder row that the statement names
// `folder` (its columns uid_next and id): greatest(uid_next, the highest uid of every message row
// of the folder in `messages`, marked ones included, + 1). It never goes below uid_next, so no UID
// is handed out twice under one UIDVALIDITY, even after every row was removed. Recount, append and
// copy all use it.
common::dbi::gq::Frag NextUidExpr(const common::dbi::gq::Ident& messages, common::dbi::gq::Name folder);

// The statements of the recounts below, for a caller that sends them together with others in one
// round trip (the append): each updates the folder `name` of the tables `t` as its recount does.
common::dbi::gq::Stmt folderNextUidStmt(const MboxTables& t, std::string_view name);
common::dbi::gq::Stmt folderMsgCountStmt(const MboxTables& t, std::string_view name);
common::dbi::gq::Stmt folderUnseenStmt(const MboxTables& t, std::string_view name);
common::dbi::gq::Stmt folderDeletedStmt(const MboxTables& t, std::string_view name);

// Each recomputes, for the folder `name` of the mailbox `prefix`, in `tx`, what its name says; a
// folder that does not exist is no error. A bad prefix or a failing statement comes back traced.
// uid_next: raised to NextUidExpr when below it, never lowered.
Status recalculateFolderNextUid(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix,
                                std::string_view name);
// num of the live messages: 1..n in the order of their id; marked rows keep theirs.
Status recalculateMessageNums(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix,
                              std::string_view name);
// msg_count: the number of live messages.
Status recalculateFolderMsgCount(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix,
                                 std::string_view name);
// first_unseen_num and unseen_count over the live messages without \Seen (any case); 0 and 0 for
// none. Without a flag named \Seen no message counts as seen.
Status RecalculateFolderUnseen(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix,
                               std::string_view name);
// deleted_count: the live messages that carry \Deleted (any case).
Status RecalculateFolderDeleted(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix,
                                std::string_view name);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
