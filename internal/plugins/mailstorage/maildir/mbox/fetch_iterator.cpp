// FETCH: the item list as a handler chain, answered for each message of a set from one reading of
// its file, with \Seen stored before any item is answered.
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/rawmessage/header.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/fetch.hpp"
#include "internal/plugins/mailstorage/imap/flag_names.hpp"
#include "internal/plugins/mailstorage/maildir/flags/flags.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/file_reader_writer.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/info_iterator.hpp"
#include "internal/plugins/mailstorage/maildir/msg/msg.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
namespace journal = common::journal;

namespace {

// What the handlers ask of the folder: its stored texts and a message's flag names.
class fetchFolder final : public imap::FetchFolder, public imap::FlagNameTable {
public:
  explicit fetchFolder(folder& f) : f_(f) {}
  // The stored texts answer; a text not stored yet is built and stored by the folder.
  Result<types::MsgBodystructure> GetMsgBodystructure(const Context& ctx, const common::message::ImapMsgInfo& info) override {
    auto texts = storedTexts(ctx, info);
    if (!texts) return Fail(trace::Trace(texts.error()));
    if ((*texts)->Struct) return types::MsgBodystructure{(*texts)->Struct->Short, (*texts)->Struct->Full};
    return f_.GetMsgBodystructure(ctx, info);
  }
  Result<std::string> GetMsgEnvelopeFields(const Context& ctx, const common::message::ImapMsgInfo& info) override {
    auto texts = storedTexts(ctx, info);
    if (!texts) return Fail(trace::Trace(texts.error()));
    if ((*texts)->Envelope) return *(*texts)->Envelope;
    return f_.GetMsgEnvelopeFields(ctx, info);
  }
  // The names of the signs in the file name, through the folder's sign table read once per FETCH.
  Result<std::vector<std::string>> GetMsgFlagNames(const Context& ctx, const common::message::ImapMsgInfo& info) override {
    const std::string* p = msgPath(info);
    if (p == nullptr) return Fail(trace::Trace(ErrEmptyMsgPath));
    const std::string signs = getMidFlagsFromFName(msgFileName(*p)).Signs;
    std::vector<std::string> tokens;
    tokens.reserve(signs.size());
    for (const char c : signs) tokens.emplace_back(1, c);
    auto names = names_.Names(ctx, tokens);
    if (!names) return Fail(trace::Trace(names.error()));
    return std::move(*names);
  }
  // The folder's flags by sign.
  Result<std::map<std::string, std::string>> ReadFlagNames(const Context& ctx) override {
    auto table = flags::FlagSignsNames(ctx, f_.Index());
    if (!table) return Fail(trace::Trace(table.error()));
    return std::move(*table);
  }
  // Forgets what it read: each run of the iterator reads anew.
  void Reset() {
    names_.Reset();
    texts_.reset();
  }

private:
  // The stored texts of the message. They are read for a window of UIDs from this one on, as the
  // walk goes up the UIDs, and kept for the message's other items and the next messages: a stored
  // text never changes. A text missing from its window is asked of the folder, which answers it
  // when it has been stored since, and otherwise builds and stores it.
  Result<const msg::MsgTexts*> storedTexts(const Context& ctx, const common::message::ImapMsgInfo& info) {
    if (!texts_ || info.Uid < textsFrom_ || info.Uid > textsTo_) {
      constexpr uint64_t maxUid = std::numeric_limits<int64_t>::max();
      const uint64_t to = info.Uid > maxUid - kTextsWindow ? maxUid : info.Uid + kTextsWindow - 1;
      auto texts = msg::GetMsgTextsRange(ctx, f_.Index(), info.Uid, to);
      if (!texts) return Fail(trace::Trace(texts.error()));
      texts_ = std::move(*texts);
      textsFrom_ = info.Uid;
      textsTo_ = to;
    }
    static const msg::MsgTexts none;
    const auto it = texts_->find(info.Uid);
    return it == texts_->end() ? &none : &it->second;
  }

  // UIDs per read of the stored texts: few statements for a long walk, little memory.
  static constexpr uint64_t kTextsWindow = 256;

  folder& f_;
  imap::FlagNames names_{*this};
  std::optional<std::map<uint64_t, msg::MsgTexts>> texts_;
  uint64_t textsFrom_ = 0, textsTo_ = 0;
};

// The bytes of the record's file, when it can be read and its header parsed; otherwise the cause
// is a DEBUG line and the result empty.
std::optional<std::string> readMessage(const common::message::ImapMsgInfo& info) {
  const std::string* path = msgPath(info);
  if (path == nullptr) return std::nullopt;
  auto bytes = common::fsutil::ReadRegularFile(*path);
  if (!bytes) {
    journal::Debug(trace::Trace(bytes.error()));
    return std::nullopt;
  }
  if (auto st = imap::CheckMessageHeader(*bytes); !st) {
    journal::Debug(trace::Trace(st.error()));
    return std::nullopt;
  }
  return imap::AnsweredForm(std::move(*bytes));
}

// The record's file opened as a message view opens it (for reading and writing), with its header
// read as the view's reading would; when either fails, the cause is a DEBUG line and the result
// empty. Nothing more is built: no item reads the bytes.
std::unique_ptr<fileReaderWriter> openCheckedHeader(const Context& ctx, const common::message::ImapMsgInfo& info) {
  const std::string* path = msgPath(info);
  if (path == nullptr) return nullptr;
  auto rw = openFileReaderWriter(ctx, *path, msgFileName(*path));
  if (!rw) {
    journal::Debug(trace::Trace(rw.error()));
    return nullptr;
  }
  auto header = common::rawmessage::ReadHeader(*common::rawmessage::Buffered(common::rawmessage::MessageReader(**rw)));
  if (!header) {
    (void)(*rw)->Close();
    journal::Debug(trace::Trace(header.error()));
    return nullptr;
  }
  return std::move(*rw);
}

}  // namespace

Result<types::ImapFetchIter> folder::GetFetchIter(const Context& ctx, std::string_view msgSet, std::string_view query,
                                                  bool uid) {
  // The handlers keep a pointer to the adapter, which lives as long as the iterator.
  auto adapter = std::make_shared<fetchFolder>(*this);
  auto chain = imap::fetchGenChainConstruct(ctx, query, adapter.get());
  if (!chain) return Fail(trace::Trace(chain.error()));
  // In UID mode the UID is the first fragment of every response.
  auto plan = imap::PlanFetch(ctx, std::move(*chain), uid);
  auto it = newInfoIterator(ctx, msgSet, *this, uid);
  if (!it) return Fail(trace::Trace(it.error()));
  auto flagsKw = imap::newFetchKWFlags(ctx, adapter.get());
  return types::ImapFetchIter([this, ctx, adapter, plan = std::move(plan), flagsKw,
                               it = std::move(*it)](const types::ImapFetchConsumer& consumer) {
    const auto& chain = plan.chain;
    adapter->Reset();
    it.Run([&](common::message::ImapMsgInfo& info, const Error& err) -> bool {
      if (err) {
        consumer(nullptr, trace::Trace(err));
        return false;
      }
      // \Seen is stored before any item is answered, so that FLAGS shows it: the requested FLAGS,
      // or one added at the end of this message's response when the flags changed.
      bool addFlags = false;
      // The file is opened once (after the rename above) and its header parsed, as each item's
      // own reading would. When an item reads the bytes, they are read whole, and every item
      // parses its own view of them, so the items answer as from separate readings.
      std::string bytes;
      const auto done = it.WithFile(info, [&](common::message::ImapMsgInfo& i) -> Status {
        if (plan.needSeen) {
          auto changed = addFlagNamesToMsg(ctx, i, {"\\Seen"});
          if (!changed) return Fail(trace::Trace(changed.error()));
          addFlags = imap::NeedsExtraFlags(plan, changed->Count > 0);
        }
        if (plan.readsMessage) {
          auto read = readMessage(i);
          if (!read) return Fail(imap::errFetchIterMsgError);
          bytes = std::move(*read);
          return {};
        }
        auto view = openCheckedHeader(ctx, i);
        if (!view) return Fail(imap::errFetchIterMsgError);
        if (auto st = view->Close(); !st) return Fail(trace::Trace(st.error()));
        return {};
      });
      if (!done) return true;  // expunged by another connection meanwhile
      if (!*done) {
        consumer(nullptr, done->error());
        return false;
      }
      const imap::FetchMessage msg{info, bytes};
      std::vector<std::string> fragments;
      fragments.reserve(chain.size() + 1);
      auto answer = [&](const imap::imapFetchKW& kw) {
        auto res = kw.Result(ctx, msg);
        if (!res) {
          consumer(nullptr, trace::Trace(res.error()));
          return false;
        }
        fragments.push_back(std::move(*res));
        return true;
      };
      for (const auto& kw : chain) {
        if (!answer(*kw)) return false;
      }
      if (addFlags && !answer(*flagsKw)) return false;
      const types::FetchIterValue value{info.Num, imap::JoinFetchResponse(fragments)};
      return consumer(&value, Error());
    }, plan.readsMessage ? fileReading::Whole : fileReading::Header);
  });
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
