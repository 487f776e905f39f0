// The Maildir storage's message views: a stored message file, or one part of it, seen through
// the raw message reader, with the message's ImapMsgInfo.
#pragma once

#include <memory>

#include "internal/common/errors/error.hpp"
#include "internal/common/rawmessage/imapview/imapview.hpp"
#include "internal/common/message/imap_message.hpp"
#include "internal/common/message/message_reader_writer.hpp"
#include "internal/types/storage.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

// Close and SeekBody of a view without a file (a part). Matched with Is.
extern const Error ErrInvalidArgument;  // "invalid argument"

// A message or part view. The view of a whole message owns the open message file, closed by
// Close; part views own no file and must not outlive the message view. One caller at a time.
class rawRfc822message final : public common::rawmessage::imapview::EntityView {
public:
  rawRfc822message(std::shared_ptr<common::message::ImapMsgInfo> info, common::rawmessage::RawEntity msg,
                   std::unique_ptr<common::message::MessageReaderWriter> fp = nullptr)
      : EntityView(std::move(msg)), info_(std::move(info)), fp_(std::move(fp)) {}

  // Closes the message file; ErrInvalidArgument for a part.
  Status Close() override;
  std::shared_ptr<common::message::ImapMsgInfo> GetInfo() const override { return info_; }
  // Moves the position in the message file (not the parsed body stream); ErrInvalidArgument
  // for a part.
  Result<int64_t> SeekBody(int64_t offset, int whence) override;
  void SetInfo(std::shared_ptr<common::message::ImapMsgInfo> info) override { info_ = std::move(info); }

private:
  std::unique_ptr<common::message::ImapMessage> sectionView(common::rawmessage::RawEntity entity) override;
  common::rawmessage::imapview::PartViewFn partMaker() override;

  std::shared_ptr<common::message::ImapMsgInfo> info_;
  std::unique_ptr<common::message::MessageReaderWriter> fp_;
};

// The view of the message in `fp` (read from its current position) with `info`; the view owns
// the file from then on. A header that cannot be read is the traced error, and the file is
// closed.
Result<std::unique_ptr<rawRfc822message>> newRawRfc822message(std::shared_ptr<common::message::ImapMsgInfo> info,
                                                              std::unique_ptr<common::message::MessageReaderWriter> fp);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
