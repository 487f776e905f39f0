// SEARCH and STORE of the PostgreSQL mail storage: one statement each over the folder's message
// table, its rows read through a cursor and handed to the session's callback.
#pragma once

#include <memory>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/mailstorage/imap/search/criteria.hpp"
#include "internal/plugins/mailstorage/pgsql2/ifaces/mbox.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/types/imap_folder.hpp"

namespace vesk::plugins::mailstorage::pgsql2::iterators {

// The iterator over the messages of `folder` that match `root`: numbers, or UIDs when `uid`, in
// ascending order of number, in batches of types::SearchBatchSize. The SENT criteria's Date
// fields are read now; a tree that renders no term gives an iterator that never calls its
// callback and runs nothing. `db` is the pool of the mailbox's storage database. A database error
// while the rows stream reaches the callback.
Result<types::ImapSearchIter> SearchIterator(const Context& ctx, ifaces::MBox& folder,
                                             const imap::search::Criterion& root, bool uid,
                                             std::shared_ptr<common::pgdb::Pool> db);

// Parses `query` against `folder` (flags looked up, never added) and returns SearchIterator's
// iterator; the pool is taken from `pools` by the folder's domain and prefix.
Result<types::ImapSearchIter> NewSearchIter(const Context& ctx, ifaces::MBox& folder, std::string_view query,
                                            bool uid, pool::Pool& pools);

// STORE: `op` and `flagsS` are read by imap::ReadStoreFlags before anything else; a set that
// names no message (also "()") gives an iterator that never calls its callback. Otherwise one
// transaction: the flag ids are found or created, every message of the set changed through the
// mailbox's routine "<prefix>_imap_change_flags", one value per message handed over ("FLAGS
// (...)", "UID n FLAGS (...)" for a change unless `silent`, else empty), the unseen and deleted
// figures recounted after the last row and the transaction committed. A callback that returns
// false rolls every change of the command back; a database error, a recount or a failed commit
// is handed to the callback (and nothing stays changed).
Result<types::ImapStoreFlagsIter> StoreIterator(const Context& ctx, ifaces::MBox& folder, std::string_view numSet,
                                                std::string_view op, std::string_view flagsS, bool uid,
                                                bool silent, std::shared_ptr<common::pgdb::Pool> db);

}  // namespace vesk::plugins::mailstorage::pgsql2::iterators
