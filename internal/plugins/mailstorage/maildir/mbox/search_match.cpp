/*
 * Decides whether one message meets a parsed SEARCH tree. The tree passes once through
 * searchFoldTexts, because searchMatch looks for its texts by plain substring in values that are
 * already lower-cased. searchMatch walks the tree and asks a searchMessage for what each criterion
 * needs; that object opens the message on first need and keeps the decoded values, texts and date
 * for later criteria. searchReads tells beforehand how much of a message a tree can ask for. Close
 * comes after the match and reports failures of its own.
 */
#include "internal/plugins/mailstorage/maildir/mbox/search_match.hpp"

#include <algorithm>

#include "internal/common/helpers/rfc2047.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/rawmessage/header.hpp"
#include "internal/common/rawmessage/imapview/imapview.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/common/rawmessage/date.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/text_parts.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
namespace unicode = common::helpers::unicode;
using imap::search::Criterion;
using imap::search::Kind;

namespace {

// A field's value as searched: encoded words decoded (the value as written when a word cannot
// be), line breaks as blanks, lower-cased.
std::string searchableValue(common::message::ImapMessageHeaderFields& field) {
  // Word by word, through the character-set lookup ENVELOPE uses: a word in an unknown character
  // set stays as written and its neighbours still decode.
  std::string value = common::helpers::DecodeWords(field.Value());
  // Runs after decoding, so line breaks that came out of encoded words are covered too. Each byte
  // is replaced on its own: a CR LF pair becomes two blanks.
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return unicode::ToLower(value);
}

// Uses up the iterator as far as the first hit. An empty text is found in every value, so it asks
// only whether there is a field at all.
bool anyFieldHolds(common::message::ImapMessageHeaderFields& fields, std::string_view lowered) {
  while (fields.Next()) {
    if (searchableValue(fields).find(lowered) != std::string::npos) return true;
  }
  return false;
}

// Depth first: every part of a multipart entity until its reader ends or fails; the texts of an
// embedded message (message/rfc822) as those of any message, its header values into `headers`;
// the decoded text of any other
// entity of a text type ("text/*", delivery and disposition reports, message/partial).
void collectTexts(common::message::ImapMessage& entity, std::vector<std::string>& out,
                  std::vector<std::string>& headers, int depth = 0) {
  auto* view = dynamic_cast<common::rawmessage::imapview::EntityView*>(&entity);
  if (view != nullptr && view->IsEmbeddedMessage()) {
    // Multipart levels count toward the depth as well. At the limit the embedded message adds
    // neither texts nor headers, and the search goes on without an error.
    if (depth >= common::rawmessage::kMaxNesting) return;
    auto body = entity.GetBody();
    if (!body) return;
    auto inner = common::rawmessage::Read(common::rawmessage::StringReader(std::move(*body)));
    if (!inner) return;
    rawRfc822message message(nullptr, std::move(*inner));
    // The embedded header is text of the enclosing message too, which TEXT searches.
    auto fields = message.GetHeader()->GetFields();
    while (fields->Next()) headers.push_back(searchableValue(*fields));
    collectTexts(message, out, headers, depth + 1);
    return;
  }
  if (entity.IsMultipart()) {
    auto reader = entity.MultipartReader();
    if (!reader) return;
    for (;;) {
      auto part = reader->NextPart();
      // Leaves the loop at the regular end and on a failed part alike; texts collected so far stay
      // in use.
      if (!part) return;
      collectTexts(**part, out, headers, depth + 1);
    }
  }
  if (!common::util::IsTextMediaType(entity.GetHeader()->ContentType().MediaType)) return;
  auto text = entity.GetDecodedText();
  // A text that cannot be decoded is left out and does not fail the search.
  if (text) out.push_back(unicode::ToLower(*text));
}

// The file name after the last "/" of the record's path; none without a path.
std::optional<std::string_view> fileName(const common::message::ImapMsgInfo& info) {
  const std::string* path = msgPath(info);
  if (path == nullptr) return std::nullopt;
  return msgFileName(*path);
}

// Whether the file name carries `token` among the signs after ":2,"; none without a path.
std::optional<bool> hasSign(const common::message::ImapMsgInfo& info, const std::optional<std::string>& token) {
  const auto name = fileName(info);
  if (!name) return std::nullopt;
  // No token means that the flag has no sign to look for, so no message carries it: Flag fails and
  // Unflag holds for each message with a file name.
  if (!token) return false;
  // For "m1:2,FS" the mark is at 2, so the signs start at 5 and "S" is found in "FS". A name
  // without the mark carries no flags.
  const auto at = name->find(":2,");
  if (at == std::string_view::npos) return false;
  return name->substr(at + 3).find(*token) != std::string_view::npos;
}

Result<bool> sentDateMatch(const Criterion& c, searchMessage& msg) {
  auto date = msg.SentDate();
  if (!date) return Fail(date.error());
  // A message without a usable date meets none of the three sent-date kinds, so a Not around one
  // of them holds for it.
  if (!*date) return false;
  const int64_t d = **date;
  switch (c.kind) {
    case Kind::SentBefore:
      return d < c.from;
    case Kind::SentSince:
      return d >= c.from;
    default:
      return c.from <= d && d <= c.to;
  }
}

}  // namespace

// Folds the whole tree, children included. Only the texts of these three kinds change; a field
// name keeps its case, as FieldValues brings it to its canonical form.
Criterion searchFoldTexts(Criterion c) {
  if (c.kind == Kind::Header || c.kind == Kind::Body || c.kind == Kind::Text) c.text = unicode::ToLower(c.text);
  for (auto& child : c.kws) child = searchFoldTexts(std::move(child));
  return c;
}

Result<common::message::ImapMessage*> searchMessage::View() {
  // After a failed opening view_ stays empty, so a later call tries again. The pointer handed out
  // is valid until Close.
  if (!view_) {
    auto opened = open_();
    if (!opened) return Fail(trace::Trace(opened.error()));
    view_ = std::move(*opened);
  }
  return view_.get();
}

searchReading searchReads(const Criterion& c) {
  switch (c.kind) {
    case Kind::Body:
    case Kind::Text:
      return searchReading::Body;
    case Kind::Header:
    case Kind::SentBefore:
    case Kind::SentSince:
    case Kind::SentOn:
      return searchReading::Header;
    default:
      break;
  }
  // A group needs as much as its most demanding child: OR over a Header and a Body criterion gives
  // Body. Flags, sizes and internal dates come from the record and give None. std::max relies on
  // the enumerators being declared in rising order.
  searchReading most = searchReading::None;
  for (const auto& child : c.kws) most = std::max(most, searchReads(child));
  return most;
}

Result<common::message::ImapMessageHeader*> searchMessage::header() {
  if (!headerView_) {
    // The header-only opener serves only while the message is not open; once it is, its own header
    // is used and nothing is read a second time.
    if (openHeader_ && !view_) {
      auto read = openHeader_();
      if (!read) return Fail(trace::Trace(read.error()));
      headerOnly_ = std::move(*read);
      headerView_ = std::make_unique<common::rawmessage::imapview::HeaderView>(headerOnly_->header);
    } else {
      auto view = View();
      if (!view) return Fail(view.error());
      headerView_ = (*view)->GetHeader();
    }
  }
  return headerView_.get();
}

Result<const std::vector<std::string>*> searchMessage::FieldValues(std::string_view name) {
  // The canonical key lets "subject" and "SUBJECT" share one entry. A field the message lacks is
  // remembered as an empty list.
  const std::string key = common::rawmessage::CanonicalKey(name);
  if (const auto it = fieldValues_.find(key); it != fieldValues_.end()) return &it->second;
  auto h = header();
  if (!h) return Fail(h.error());
  std::vector<std::string> values;
  auto fields = (*h)->FieldsByKey(name);
  while (fields->Next()) values.push_back(searchableValue(*fields));
  return &fieldValues_.emplace(key, std::move(values)).first->second;
}

Result<const std::vector<std::string>*> searchMessage::BodyTexts() {
  // The body is a stream read once: every BODY and TEXT criterion of the tree shares one reading.
  if (!bodyTexts_) {
    auto view = View();
    if (!view) return Fail(view.error());
    // Set only once the view is open, so a failed opening is not remembered as a message without
    // texts.
    bodyTexts_.emplace();
    collectTexts(**view, *bodyTexts_, embeddedHeaders_);
  }
  return &*bodyTexts_;
}

Result<const std::vector<std::string>*> searchMessage::EmbeddedHeaderTexts() {
  // BodyTexts fills embeddedHeaders_ on the way, so it has to run first.
  if (auto texts = BodyTexts(); !texts) return Fail(texts.error());
  return &embeddedHeaders_;
}

Result<std::optional<int64_t>> searchMessage::SentDate() {
  if (!sentDate_) {
    auto h = header();
    if (!h) return Fail(h.error());
    auto date = common::rawmessage::ParseMailDate((*h)->Get("Date"));
    // The outer optional says that the date was looked for, the inner one whether it could be
    // parsed; a bad Date field is thus parsed once only.
    sentDate_ = date ? std::optional<int64_t>(*date) : std::nullopt;
  }
  return *sentDate_;
}

Status searchMessage::Close() {
  // Dropped before the header or the view it was obtained from.
  headerView_.reset();
  if (headerOnly_) {
    // The header-only reading carries its own closing status, which surfaces here: a message that
    // matched can still end in an error.
    Status st = std::move(headerOnly_->closed);
    headerOnly_.reset();
    if (!st) return Fail(trace::Trace(st.error()));
  }
  if (!view_) return {};
  auto st = view_->Close();
  view_.reset();
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

bool searchHeaderMatch(std::string_view name, std::string_view lowered, common::message::ImapMessage& msg) {
  return anyFieldHolds(*msg.GetHeader()->FieldsByKey(name), lowered);
}

bool searchAllHeadersMatch(std::string_view lowered, common::message::ImapMessage& msg) {
  return anyFieldHolds(*msg.GetHeader()->GetFields(), lowered);
}

// Children are tested in order and the walk stops as soon as the result is settled, so a flag test
// placed before a Body test can spare the reading of the file. An error met on the way ends the
// whole match.
Result<bool> searchMatch(const Criterion& c, searchMessage& msg, const std::set<std::string>& recent) {
  const common::message::ImapMsgInfo& info = msg.Info();
  auto bodyMatch = [&]() -> Result<bool> {
    auto texts = msg.BodyTexts();
    if (!texts) return Fail(texts.error());
    for (const auto& t : **texts) {
      if (t.find(c.text) != std::string::npos) return true;
    }
    return false;
  };
  switch (c.kind) {
    case Kind::And:
    case Kind::Or:
    case Kind::Not: {
      // A group without children matches nothing, not even as Not.
      if (c.kws.empty()) return false;
      for (const auto& child : c.kws) {
        auto m = searchMatch(child, msg, recent);
        if (!m) return Fail(m.error());
        if (c.kind == Kind::And && !*m) return false;
        if (c.kind == Kind::Or && *m) return true;
        // Not negates its children taken together: NOT (FROM barry SUBJECT test) holds as soon as
        // one of the two fails.
        if (c.kind == Kind::Not && !*m) return true;
      }
      // Here no child settled the result: all held for And and for Not, none for Or.
      return c.kind == Kind::And;
    }
    case Kind::NumSet:
      return c.set.Contains(info.Num);
    case Kind::Uid:
      return c.set.Contains(info.Uid);
    case Kind::All:
      return true;
    case Kind::Recent: {
      const auto name = fileName(info);
      // The set is asked for the name before the first colon, "m1" for "m1:2,S"; a name without a
      // colon is taken whole.
      return name && recent.contains(std::string(name->substr(0, name->find(':'))));
    }
    case Kind::Flag:
    case Kind::Unflag: {
      // Without a file name neither form holds.
      const auto has = hasSign(info, c.flagToken);
      if (!has) return false;
      return c.kind == Kind::Flag ? *has : !*has;
    }
    case Kind::Header: {
      auto values = msg.FieldValues(c.name);
      if (!values) return Fail(values.error());
      for (const auto& v : **values) {
        if (v.find(c.text) != std::string::npos) return true;
      }
      return false;
    }
    case Kind::Body:
      return bodyMatch();
    case Kind::Text: {
      auto view = msg.View();
      if (!view) return Fail(view.error());
      // The message's own header comes first, as a hit there spares the decoding of the body.
      if (searchAllHeadersMatch(c.text, **view)) return true;
      auto body = bodyMatch();
      // Returns on a failure as well as on a hit; only a clear miss goes on to the embedded
      // headers.
      if (!body || *body) return body;
      auto headers = msg.EmbeddedHeaderTexts();
      if (!headers) return Fail(headers.error());
      for (const auto& t : **headers) {
        if (t.find(c.text) != std::string::npos) return true;
      }
      return false;
    }
    case Kind::Before:
      return info.Date < c.from;
    case Kind::Since:
      return info.Date >= c.from;
    case Kind::On:
      // Both ends count, whereas Before leaves its bound out and Since takes it in.
      return c.from <= info.Date && info.Date <= c.to;
    case Kind::SentBefore:
    case Kind::SentSince:
    case Kind::SentOn:
      return sentDateMatch(c, msg);
    case Kind::Larger:
      // For sizes the bound is in from, and both tests are strict: a message of 1000 meets neither
      // LARGER 1000 nor SMALLER 1000.
      return info.Size > c.from;
    case Kind::Smaller:
      return info.Size < c.from;
  }
  return false;
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
