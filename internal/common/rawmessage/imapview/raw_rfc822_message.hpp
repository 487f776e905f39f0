// The message view of a stored message (a Maildir file, a payload read from PostgreSQL), or of
// one part of it, seen through the raw message reader, with the message's ImapMsgInfo.
#pragma once

#include <memory>

#include "internal/common/errors/error.hpp"
#include "internal/common/rawmessage/imapview/imapview.hpp"
#include "internal/common/message/imap_message.hpp"
#include "internal/common/message/message_reader_writer.hpp"

namespace vesk::common::rawmessage::imapview {

// Close and SeekBody of a view without a file (a part). Matched with Is.
extern const Error ErrInvalidArgument;  // "invalid argument"

// A message or part view. The view of a whole message owns the open message file, closed by
// Close; part views own no file and must not outlive the message view. One caller at a time.
class rawRfc822message final : public EntityView {
public:
  rawRfc822message(std::shared_ptr<message::ImapMsgInfo> info, RawEntity msg,
                   std::unique_ptr<message::MessageReaderWriter> fp = nullptr)
      : EntityView(std::move(msg)), info_(std::move(info)), fp_(std::move(fp)) {}

  // Closes the message file; ErrInvalidArgument for a part.
  Status Close() override;
  // A codec that cannot be opened is "read body text failed: %s"; otherwise as EntityView's.
  Result<std::string> GetDecodedText() override { return decodedText(true); }
  std::shared_ptr<message::ImapMsgInfo> GetInfo() const override { return info_; }
  // Moves the position in the message file (not the parsed body stream); ErrInvalidArgument
  // for a part.
  Result<int64_t> SeekBody(int64_t offset, int whence) override;
  void SetInfo(std::shared_ptr<message::ImapMsgInfo> info) override { info_ = std::move(info); }

private:
  std::unique_ptr<message::ImapMessage> sectionView(RawEntity entity) override;
  PartViewFn partMaker() override;

  std::shared_ptr<message::ImapMsgInfo> info_;
  std::unique_ptr<message::MessageReaderWriter> fp_;
};

// The view of the message in `fp` (read from its current position) with `info`; the view owns
// the file from then on. A header that cannot be read is the traced error, and the file is
// closed.
Result<std::unique_ptr<rawRfc822message>> newRawRfc822message(std::shared_ptr<message::ImapMsgInfo> info,
                                                              std::unique_ptr<message::MessageReaderWriter> fp);

}  // namespace vesk::common::rawmessage::imapview
