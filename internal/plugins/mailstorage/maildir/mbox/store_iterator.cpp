// STORE: the flags of each message of a set changed, with the FETCH-style answer texts.
#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/store_flags.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/info_iterator.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;

// Builds an iterator that changes the flags of a message set lazily. The operation, flag names and
// message set are read at once, so bad input fails here before any message is touched, while the
// changes are made when the returned object is called with a consumer. That object keeps a pointer
// to the folder, so the folder must outlive it. For a message still present, the consumer gets its
// number and perhaps an answer text; for a failure it gets a null value and the error, and the run
// stops.
Result<types::ImapStoreFlagsIter> folder::GetStoreIter(const Context& ctx, std::string_view msgSet,
                                                       std::string_view op, std::string_view flagsS, bool uid,
                                                       bool silent) {
  auto request = imap::ReadStoreFlags(op, flagsS);
  if (!request) return Fail(trace::Trace(request.error()));
  const FlagOp change = request->op == imap::StoreOp::Add   ? FlagOp::Add
                        : request->op == imap::StoreOp::Del ? FlagOp::Del
                                                            : FlagOp::Set;
  std::vector<std::string> names = std::move(request->names);
  auto it = newInfoIterator(ctx, msgSet, *this, uid);
  if (!it) return Fail(trace::Trace(it.error()));
  return types::ImapStoreFlagsIter(
      [this, ctx, it = std::move(*it), change, names = std::move(names), uid,
       silent](const types::ImapStoreConsumer& consumer) {
        // Normalised once for every message (this may store a new keyword's sign).
        const std::vector<std::string> normal = normalFlagNames(ctx, names);
        it.Run([&](common::message::ImapMsgInfo& info, const Error& err) -> bool {
          if (err) {
            consumer(nullptr, err);
            return false;
          }
          Result<FlagChange> changed;
          const auto done = it.WithFile(info, [&](common::message::ImapMsgInfo& i) -> Status {
            changed = changeFlags(ctx, i, change, normal);
            if (!changed) return Fail(changed.error());
            return {};
          });
          // An empty outer result skips just this message without telling the consumer; an error
          // inside it, tested next, ends the run.
          if (!done) return true;  // expunged by another connection meanwhile
          if (!*done) {
            consumer(nullptr, trace::Trace(done->error()));
            return false;
          }
          types::StoreIterValue value{info.Num, {}};
          // The consumer is called even when nothing changed or silent is set, but with an empty
          // Res. Otherwise names A and B on UID 7 give "UID 7 FLAGS (A B)", or "FLAGS (A B)" when
          // uid is false.
          if (!silent && changed->Count > 0) {
            const std::string joined = fmt::format("{}", fmt::join(changed->Names, " "));
            value.Res = uid ? fmt::format("UID {} FLAGS ({})", info.Uid, joined) : fmt::format("FLAGS ({})", joined);
          }
          return consumer(&value, Error());
        });
      });
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
