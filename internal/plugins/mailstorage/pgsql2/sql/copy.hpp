// COPY of a message set from one folder to another: within a mailbox, between mailboxes, to and
// from the shared folders, and between two storage databases of a domain.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Copies the messages of the folder `srcName` of the mailbox `srcPrefix` that `setCondList` (a
// condition on "m.num" or "m.uid" as seqset::ConditionGenerator renders it, never "()"; its
// placeholders numbered from $2, with their values in `setArgs`) selects
// into the folder `dstName` of `dstPrefix`, in UID order, each with its payload, flags by name,
// header items, text index, structures and envelope; the copies get the destination's next UIDs
// and its figures are recounted. Marked (expunged) messages are copied too when `dstRecovery`,
// and then \Deleted is not carried. Quota in KiB: each message adds size/1024; unless
// `dstShared` or `uQuota` <= 0, usage + total above `uQuota` (or above `trashQuota` when
// `dstName` is `trashName`) stops the copy.
// 0: all copied. 1: the quota stopped the copy, and nothing of it was kept. An error: nothing was
// kept either (one transaction, or one on each database when the two differ, committed only
// when the whole set is copied). A missing destination folder fails with pgdb::ErrNoRows, as
// does a source message without a payload row.
Result<int> ImapCopyMessageSet(const Context& ctx, pool::Pool& pools, std::string_view domain,
                               std::string_view srcPrefix, std::string_view dstPrefix, std::string_view srcName,
                               std::string_view dstName, int64_t usage, int64_t uQuota, int64_t trashQuota,
                               std::string_view trashName, std::string_view setCondList,
                               std::span<const std::string> setArgs, bool dstShared, bool dstRecovery);

// Gives the copy `dstUid` (a message id) the flags of the source message `srcUid` (a message id),
// by name through the destination's find-or-create; "\Deleted" exactly is left out when
// `dstRecovery`. Sets `needRecalcUnseen` when the source lacks \Seen and `needRecalcDeleted` when
// it has \Deleted (any case), never clears them. `srcTx` and `dstTx` may be one transaction.
Status CopyMsgFlags(const Context& ctx, common::pgdb::Tx& srcTx, common::pgdb::Tx& dstTx, std::string_view srcPrefix,
                    std::string_view dstPrefix, int64_t srcUid, int64_t dstUid, bool dstRecovery,
                    bool& needRecalcUnseen, bool& needRecalcDeleted);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
