// The Maildir evaluation of SEARCH criteria on one message: flags from its file name, dates and
// size from its index row, texts from its parsed file, which is opened only when a criterion
// asks for its content.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/common/message/imap_msg_info.hpp"
#include "internal/common/rawmessage/header.hpp"
#include "internal/common/rawmessage/imapview/imapview.hpp"
#include "internal/plugins/mailstorage/imap/search/criteria.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/raw_rfc822_message.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

// The tree with the texts of its header, BODY and TEXT criteria lower-cased by the simple case
// mapping, as searchMatch expects them.
imap::search::Criterion searchFoldTexts(imap::search::Criterion c);

// What the criteria of a tree read of a message's file: nothing (flags, dates, sizes, sets), its
// header block only (header fields, the Date field), or its body too (BODY, TEXT).
enum class searchReading { None, Header, Body };
searchReading searchReads(const imap::search::Criterion& c);

// The header block of a message file read by itself (see folder::GetSearchImapHeader), and the
// status of the file's closing, which the search reports as a view's closing would be.
struct searchHeader {
  common::rawmessage::Header header;
  Status closed;
};

// One message under test: its record, and its parsed file from the first criterion that needs
// it on. Not thread-safe; the view is closed by Close.
class searchMessage {
public:
  using Opener = std::function<Result<std::unique_ptr<rawRfc822message>>()>;
  using HeaderOpener = std::function<Result<searchHeader>()>;
  // `openHeader`, when given, reads the header block alone for the header criteria; it is given
  // only when no criterion of the tree reads the body.
  searchMessage(const common::message::ImapMsgInfo& info, Opener open, HeaderOpener openHeader = nullptr)
      : info_(info), open_(std::move(open)), openHeader_(std::move(openHeader)) {}

  const common::message::ImapMsgInfo& Info() const { return info_; }
  // The parsed file, opened on the first call; the opener's error.
  Result<common::message::ImapMessage*> View();
  // The searchable values (see searchHeaderMatch) of the top-level fields named `name`, decoded
  // once per message and field name.
  Result<const std::vector<std::string>*> FieldValues(std::string_view name);
  // The decoded texts of the text parts, depth first, lower-cased; read once.
  Result<const std::vector<std::string>*> BodyTexts();
  // The header values of the embedded messages, as TEXT searches them; read with BodyTexts.
  Result<const std::vector<std::string>*> EmbeddedHeaderTexts();
  // The first Date field as Unix seconds; none when missing or unreadable.
  Result<std::optional<int64_t>> SentDate();
  // Closes the view when one was opened.
  Status Close();

private:
  const common::message::ImapMsgInfo& info_;
  Opener open_;
  // The header block, read alone (openHeader_) or taken from the view.
  Result<common::message::ImapMessageHeader*> header();

  HeaderOpener openHeader_;
  std::unique_ptr<rawRfc822message> view_;
  std::optional<searchHeader> headerOnly_;
  std::unique_ptr<common::message::ImapMessageHeader> headerView_;
  std::map<std::string, std::vector<std::string>, std::less<>> fieldValues_;
  std::optional<std::vector<std::string>> bodyTexts_;
  std::vector<std::string> embeddedHeaders_;
  std::optional<std::optional<int64_t>> sentDate_;
};

// Whether the message matches `c` (texts folded by searchFoldTexts); `recent` holds the mids of
// the folder's recent messages. Fails only when the file is needed and cannot be opened.
Result<bool> searchMatch(const imap::search::Criterion& c, searchMessage& msg, const std::set<std::string>& recent);

// Whether a top-level header field named `name` (any case) holds `lowered` in its value, encoded
// words decoded, line breaks as blanks, lower-cased.
bool searchHeaderMatch(std::string_view name, std::string_view lowered, common::message::ImapMessage& msg);
// The same over the values of every top-level header field.
bool searchAllHeadersMatch(std::string_view lowered, common::message::ImapMessage& msg);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
