/*
 * Turns an open reader-writer into a message view and derives part views from it. The view made by
 * newRawRfc822message holds the file. Those made by sectionView and partMaker get only the info
 * and an entity, so the missing file is what makes Close and SeekBody fail on them.
 */
#include "internal/common/rawmessage/imapview/raw_rfc822_message.hpp"

#include "internal/common/rawmessage/stream.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::rawmessage::imapview {

namespace trace = common::trace;

const Error ErrInvalidArgument = NewError("invalid argument");

Status rawRfc822message::Close() {
  if (!fp_) return Fail(ErrInvalidArgument);
  return fp_->Close();
}

Result<int64_t> rawRfc822message::SeekBody(int64_t offset, int whence) {
  if (!fp_) return Fail(ErrInvalidArgument);
  return fp_->Seek(offset, whence);
}

std::unique_ptr<message::ImapMessage> rawRfc822message::sectionView(RawEntity entity) {
  return std::make_unique<rawRfc822message>(info_, std::move(entity));
}

// The info pointer is captured here, so a later SetInfo on this view does not reach parts from a
// reader made before it.
PartViewFn rawRfc822message::partMaker() {
  return [info = info_](RawEntity part) -> std::unique_ptr<message::ImapMessage> {
    return std::make_unique<rawRfc822message>(info, std::move(part));
  };
}

Result<std::unique_ptr<rawRfc822message>> newRawRfc822message(std::shared_ptr<message::ImapMsgInfo> info,
                                                              std::unique_ptr<message::MessageReaderWriter> fp) {
  auto msg = Read(MessageReader(*fp));
  if (!msg) {
    (void)fp->Close();
    return Fail(trace::Trace(msg.error()));
  }
  // Moving the pointer leaves the reader-writer at the same address, so what was read through *fp
  // still refers to a live object.
  return std::make_unique<rawRfc822message>(std::move(info), std::move(*msg), std::move(fp));
}

}  // namespace vesk::common::rawmessage::imapview
