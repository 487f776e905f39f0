// The message views of queued messages, over the raw message reader's entities.

#include "internal/plugins/smtpqueue/rfc822message.hpp"

#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/rawmessage/imapview/imapview.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::smtpqueue {

namespace rm = common::rawmessage;

const Error ErrInvalid = NewError("invalid argument");

namespace {

// A queued message or one of its parts. The views a view hands out read the same stream.
class rfc822message final : public rm::imapview::EntityView {
public:
  rfc822message(rm::RawEntity e, std::shared_ptr<common::message::MessageReaderWriter> source)
      : EntityView(std::move(e)), rw(std::move(source)) {}

  // Does nothing: the caller that handed over the source closes it.
  Status Close() override { return {}; }
  std::shared_ptr<common::message::ImapMsgInfo> GetInfo() const override { return nullptr; }
  // Moves the source the message was read from; a part view from a part reader has none.
  Result<int64_t> SeekBody(int64_t offset, int whence) override {
    if (!rw) return Fail(ErrInvalid);
    return rw->Seek(offset, whence);
  }
  void SetInfo(std::shared_ptr<common::message::ImapMsgInfo>) override {}

protected:
  std::unique_ptr<common::message::ImapMessage> sectionView(rm::RawEntity entity) override {
    return std::make_unique<rfc822message>(std::move(entity), rw);
  }
  rm::imapview::PartViewFn partMaker() override {
    return [](rm::RawEntity part) { return std::make_unique<rfc822message>(std::move(part), nullptr); };
  }

private:
  std::shared_ptr<common::message::MessageReaderWriter> rw;
};

// A reader over the source that keeps it alive for as long as any part of the message reads.
class sourceReader final : public rm::Reader {
public:
  explicit sourceReader(std::shared_ptr<common::message::MessageReaderWriter> s)
      : src(std::move(s)), r(rm::MessageReader(*src)) {}
  Result<size_t> Read(std::span<char> dst) override { return r->Read(dst); }

private:
  std::shared_ptr<common::message::MessageReaderWriter> src;
  std::shared_ptr<rm::Reader> r;
};

}  // namespace

Result<std::unique_ptr<common::message::ImapMessage>> NewRfc822Message(
    std::shared_ptr<common::message::MessageReaderWriter> source) {
  if (!source) return Fail(common::trace::Error("no message source"));
  auto e = rm::Read(std::make_shared<sourceReader>(source));
  if (!e) return Fail(common::trace::Trace(e.error()));
  return std::make_unique<rfc822message>(std::move(*e), std::move(source));
}

}  // namespace vesk::plugins::smtpqueue
