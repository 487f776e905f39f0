// The walk over the messages of a sequence set with their files, on which STORE, COPY, FETCH and
// SEARCH rest, and the map of a folder's "cur" directory it matches rows to.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/message/imap_msg_info.hpp"
#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/cur_listing.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

class folder;

// How a walk reads each message's file, so that the files can be read ahead of it: not at all, its
// header block, or all of it.
enum class fileReading { None, Header, Whole };

// Called once per message in ascending UID order with its record (Params "path" set to its file);
// or once with an empty record and the error that ended the walk. Returns false to stop.
using InfoConsumer = std::function<bool(common::message::ImapMsgInfo& info, const Error& err)>;

// The messages of one set of one folder. The sequence-number map is validated and the directory
// map taken when the iterator is made; rows whose mid has no file in that map are passed over.
// Every row is read before the consumer runs, so the consumer may write to the index. Runs on the
// folder's thread while the folder is open.
class infoIterator {
public:
  // `reading`: what the consumer reads of each file; unless None, a thread of the walk reads the
  // next files (and the folder's index, when the walk is long enough to read most of it) into
  // the page cache while the consumer answers the earlier ones.
  void Run(const InfoConsumer& consumer, fileReading reading = fileReading::None) const;

  // Runs `attempt` on the message `info` of this iterator. When it fails while the message's file
  // is missing from its listed path (another connection renamed it for a flag change, or removed
  // it), the message is looked up again by its mid in a fresh listing of "cur" (one per command,
  // made again only when a path it gave has gone too, a few times at most) and `attempt` runs
  // again on the new path. Returns the attempt's status, or nullopt when the message has no file any more
  // (expunged meanwhile: a DEBUG line, and the caller passes it over).
  std::optional<Status> WithFile(common::message::ImapMsgInfo& info,
                                 const std::function<Status(common::message::ImapMsgInfo&)>& attempt) const;

private:
  friend Result<infoIterator> newInfoIterator(const Context&, std::string_view, folder&, bool);
  using ranges = std::vector<imap::seqset::Range>;
  infoIterator(const Context& ctx, folder* f, bool uid, std::optional<ranges> set,
               std::shared_ptr<const curSnapshot> files)
      : ctx_(ctx), f_(f), uid_(uid), set_(std::move(set)), files_(std::move(files)) {}
  bool contains(uint64_t n) const;

  Context ctx_;
  folder* f_;
  bool uid_;  // the set names UIDs, else sequence numbers
  // The set's numbers as disjoint inclusive ranges in ascending order; none when the set names no
  // message (then nothing is read).
  std::optional<ranges> set_;
  // The folder's listing of "cur" when the iterator was made (none when the set names nothing).
  std::shared_ptr<const curSnapshot> files_;
  // The fresh listing WithFile made during this command, if any.
  mutable std::shared_ptr<const curSnapshot> fresh_;
};

// The iterator over `set` (UIDs when `uid`, else sequence numbers) of `f`; "*" is UIDNEXT - 1 or
// the message count. Fails when the map cannot be validated or the figures read.
Result<infoIterator> newInfoIterator(const Context& ctx, std::string_view set, folder& f, bool uid);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
