// SEARCH: the criteria parsed against the folder, then every message of the folder tested in
// UID order, the results handed over in batches.
#include <memory>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/search/criteria.hpp"
#include "internal/plugins/mailstorage/maildir/flags/flags.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/info_iterator.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/search_match.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;

namespace {

// What the criteria parser asks of the folder. A keyword is looked up, never added: a SEARCH
// must not use up the folder's flag signs.
class searchHooks final : public imap::search::SearchFolder {
public:
  explicit searchHooks(folder& f) : f_(f) {}

  Result<uint64_t> GetCurrentMsgCount(const Context& ctx) override { return f_.GetCurrentMsgCount(ctx); }
  Result<uint64_t> GetUidNext(const Context& ctx) override { return f_.GetUidNext(ctx); }
  Result<std::optional<std::string>> LookupFlag(const Context& ctx, std::string_view name) override {
    return flags::FindFlagSign(ctx, f_.Index(), name);
  }

private:
  folder& f_;
};

}  // namespace

Result<types::ImapSearchIter> folder::GetSearchIter(const Context& ctx, std::string_view query, bool uid) {
  searchHooks hooks(*this);
  auto tree = imap::search::Parse(ctx, query, hooks);
  if (!tree) return Fail(trace::Trace(tree.error()));
  auto it = newInfoIterator(ctx, "1:*", *this, uid);
  if (!it) return Fail(trace::Trace(it.error()));
  auto root = std::make_shared<const imap::search::Criterion>(searchFoldTexts(std::move(*tree)));
  // A tree that reads only header fields reads each file's header block alone.
  const searchReading reads = searchReads(*root);
  return types::ImapSearchIter([this, ctx, it = std::move(*it), root, uid, reads](const types::ImapSearchConsumer& consumer) {
    types::SearchBatcher batcher(consumer);
    Error failed;
    bool stopped = false;
    it.Run([&](common::message::ImapMsgInfo& info, const Error& err) -> bool {
      if (err) {
        failed = err;
        return false;
      }
      if (info.Uid == 0) {
        failed = trace::Error("zero uid");
        return false;
      }
      searchMessage msg(info, [&] { return GetSearchImapMessage(ctx, info); },
                        reads == searchReading::Header ? searchMessage::HeaderOpener([&] { return GetSearchImapHeader(ctx, info); })
                                                       : nullptr);
      auto matched = searchMatch(*root, msg, recent_);
      auto closed = msg.Close();
      if (!matched || !closed) {
        failed = trace::Trace(matched ? closed.error() : matched.error());
        return false;
      }
      if (!batcher.Add(*matched ? (uid ? info.Uid : info.Num) : 0)) {
        stopped = true;
        return false;
      }
      return true;
    }, reads == searchReading::None ? fileReading::None : reads == searchReading::Header ? fileReading::Header : fileReading::Whole);
    // An error is handed over alone, in place of the entries not yet handed over.
    if (failed) {
      consumer({}, failed);
    } else if (!stopped) {
      batcher.Flush();
    }
  });
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
