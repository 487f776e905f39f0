// SEARCH, STORE and FETCH of the PostgreSQL mail storage: one statement each over the folder's message
// table, its rows read through a cursor and handed to the session's callback.
#pragma once

#include <memory>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/mailstorage/imap/fetch.hpp"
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

// FETCH of the items `chain` (parsed with FetchOptions{.clampPartialNumbers = true}; the handlers
// need no folder) over the messages of `numSet` (UIDs when `uid`) of `folder`. A set that names no
// message gives an iterator that never calls its callback and runs nothing. Otherwise one
// statement with a column per item, its rows read through a cursor in one transaction, one value
// per live message in order of number; in UID mode the UID fragment comes first. Items that read
// the message (BODY[...], RFC822, RFC822.TEXT, the header sections of a part) parse the stored
// payload per message and answer their empty form when it cannot be parsed or a path names no
// part. \Seen is set in the statement where an item asks for it, FLAGS shows it, or an extra
// FLAGS fragment ends a response whose flags changed; the unseen figures are recounted after the
// last row and the transaction committed. A callback that returns false rolls the command's
// \Seen changes back; a database error while the rows stream, a failed recount and a failed
// commit are handed to the callback after the values already given.
Result<types::ImapFetchIter> FetchIterator(const Context& ctx, ifaces::MBox& folder, std::string_view numSet,
                                           const imap::FetchChain& chain, bool uid,
                                           std::shared_ptr<common::pgdb::Pool> db);

// Parses the item list `query` (errors of imap::fetchGenChainConstruct) unless the set names no
// message, and returns FetchIterator's iterator; the pool is taken from `pools` by the folder's
// domain and prefix.
Result<types::ImapFetchIter> NewFetchIter(const Context& ctx, ifaces::MBox& folder, std::string_view msgSet,
                                          std::string_view query, bool uid, pool::Pool& pools);

}  // namespace vesk::plugins::mailstorage::pgsql2::iterators
