// The walk over the messages of a sequence set with their files, on which STORE, COPY, FETCH and
// SEARCH rest, and the map of a folder's "cur" directory it matches rows to.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/message/imap_msg_info.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

class folder;

// The files of the folder's "cur" by message identifier (the name before its first ":"); of two
// names with one identifier the one read later wins. Failures are DEBUG lines: a directory that
// cannot be opened gives an empty map, a read error keeps what was read.
std::map<std::string, std::string> getDirNames(const Context& ctx, const folder& f);

// Called once per message in ascending UID order with its record (Params "path" set to its file);
// or once with an empty record and the error that ended the walk. Returns false to stop.
using InfoConsumer = std::function<bool(common::message::ImapMsgInfo& info, const Error& err)>;

// The messages of one set of one folder. The sequence-number map is validated and the directory
// map taken when the iterator is made; rows whose mid has no file in that map are passed over.
// Every row is read before the consumer runs, so the consumer may write to the index. Runs on the
// folder's thread while the folder is open.
class infoIterator {
public:
  void Run(const InfoConsumer& consumer) const;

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
  infoIterator(const Context& ctx, folder* f, std::string condition, std::vector<std::string> args,
               std::map<std::string, std::string> files)
      : ctx_(ctx), f_(f), condition_(std::move(condition)), args_(std::move(args)), files_(std::move(files)) {}

  Context ctx_;
  folder* f_;
  std::string condition_;  // empty: the set names no message
  std::vector<std::string> args_;  // the values of the condition's placeholders
  std::map<std::string, std::string> files_;
  // The fresh listing WithFile made during this command, if any.
  mutable std::optional<std::map<std::string, std::string>> fresh_;
};

// The iterator over `set` (UIDs when `uid`, else sequence numbers) of `f`; "*" is UIDNEXT - 1 or
// the message count. Fails when the map cannot be validated or the figures read.
Result<infoIterator> newInfoIterator(const Context& ctx, std::string_view set, folder& f, bool uid);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
