/*
 * Turns the text of an IMAP FETCH request into a chain of handlers, and lets each handler write
 * its own fragment of the response for one message. fetchGenChainConstruct splits the query with
 * regular expressions and builds the handlers, and PlanFetch then sums up what the finished chain
 * needs: the UID, the \Seen flag, the message bytes. A handler's Result takes its answer from the
 * message record, from the folder, or from the bytes, which it parses afresh and walks down to the
 * addressed part. What it cuts from the bytes goes through ApplyPartial and PartialFragment, which
 * write the range and the literal. Handlers built with a FetchFolder keep a plain pointer to it,
 * so the folder must outlive the chain.
 */
#include "internal/plugins/mailstorage/imap/fetch.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/common/helpers/re_groups.hpp"
#include "internal/common/helpers/strings.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::imap {

// The parsing functions below return their refusals untraced, while errors met inside a handler's
// Result are wrapped with Trace.
const Error errFetchUnknownKW = NewError("fetch. unknown kw");
const Error errFetchUnexpectedKWParam = NewError("fetch. unexpected param");
const Error errFetchUnknownBodyParam = NewError("fetch. unknown body param");
const Error errFetchUnexpectedHeaders = NewError("fetch. unexpected headers");
const Error errFetchNoHeaders = NewError("fetch. no headers");
const Error errFetchMimeOnlyForPart = NewError("fetch. mime only for part");
const Error errFetchIterMsgError = NewError("fetch iter. msg error");

namespace rm = common::rawmessage;
namespace helpers = common::helpers;
namespace journal = common::journal;
using common::trace::Trace;

namespace {

// The item, section and part-number patterns. RE2 matches leftmost-first, so in BODYSTRUCTURE
// the BODY alternative fails at the word boundary and the longer name matches; of the repeated
// bodyargs group the last repetition is kept.
const re2::RE2& fetchQueryRe() {
  // "BODY.PEEK[HEADER]<0.100>" gives kw "BODY.PEEK", bodyargs "HEADER", partial "<0.100>" and
  // arguments "[HEADER]<0.100>". The \S* of the RFC822 alternative also takes a closing
  // parenthesis, but the word boundary after it gives it back, so "RFC822.SIZE)" yields
  // "RFC822.SIZE". The ">" of a partial is optional here so that an unclosed range is captured and
  // can be refused instead of being overlooked.
  static const re2::RE2 re(
      R"(\b(?P<kw>(?i:all)|(?i:fast)|(?i:full)|(?i:body)(?i:\.peek)?|(?i:bodystructure)(?i:\.peek)?|(?i:envelope)|(?i:flags)|(?i:internaldate)|(?i:rfc822\S*)|(?i:uid))\b(?P<arguments>\[(?P<bodyargs>[^\]]+)*\](?P<partial>\<[^>]*\>?)?)?)");
  return re;
}
// A partial range as RFC 3501 writes it: "<" origin "." length ">".
const re2::RE2& fetchPartialRe() {
  static const re2::RE2 re(R"(^<(?P<set>\d+\.\d+)>$)");
  return re;
}
// Splits the text within the brackets: "1.2.HEADER.FIELDS (From To)" gives part_num "1.2.", param
// "HEADER.FIELDS" and headers "From To". The part number keeps its last dot, which partNToIntSlice
// strips.
const re2::RE2& fetchBodyArgsRe() {
  static const re2::RE2 re(
      R"(^(?P<part_num>(?:\d+\.)+)?\b(?P<param>(?i:header)(?:\.(?i:fields)(?i:\.not)?)?|(?i:text)|(?i:mime))\b(?:\s\((?P<headers>[^\)]+)\))?$)");
  return re;
}
// Tells a bare part number from a section. Digits and dots are taken in any order, so "1..2"
// matches as well, and partNToIntSlice then skips the empty piece.
const re2::RE2& fetchBodyPartnumRe() {
  static const re2::RE2 re(R"(^(?P<partnum>[\d.]+)$)");
  return re;
}

// The keys are upper case because the keyword is looked up through upper(). The expansions carry
// parentheses because fetchGenChainConstruct refuses several items without them.
const std::map<std::string, std::string, std::less<>> fetchCommMacros = {
    {"ALL", "(FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)"},
    {"FAST", "(FLAGS INTERNALDATE RFC822.SIZE)"},
    {"FULL", "(FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY)"},
};

// ASCII only and independent of the locale: bytes from 0x80 up pass unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A group that is missing and one that matched nothing both read as "", so callers test for
// emptiness and not for presence.
std::string get(const helpers::GroupMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A reader over bytes that the caller keeps alive: each handler parses the message afresh
// without copying it.
class ViewReader final : public rm::Reader {
public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  // Hands out at most dst.size() bytes and shortens the view by as many. With 10 bytes left and a
  // dst of 4 the calls return 4, 4 and 2, and the next one fails with ErrEOF, which readers take
  // as the ordinary end.
  vesk::Result<size_t> Read(std::span<char> dst) override {
    if (data_.empty()) return Fail(common::message::ErrEOF);
    size_t n = std::min(dst.size(), data_.size());
    std::copy_n(data_.data(), n, dst.data());
    data_.remove_prefix(n);
    return n;
  }

private:
  std::string_view data_;
};

// A freshly parsed message with the part readers of the walk down to one of its entities kept
// alive, since a part reads from its enclosing entity's stream.
struct Addressed {
  // Moved into `part` when the message itself is addressed, so after addressEntity read `part` and
  // not this. Callers of parseMessage alone use it directly.
  rm::RawEntity root;
  std::vector<std::shared_ptr<rm::MultipartReader>> readers;
  // Unset when the number names no part; the handlers answer that with a fixed short literal, not
  // with an error.
  std::optional<rm::RawEntity> part;
};

// The result reads through a view of `bytes` and must not outlive them.
vesk::Result<Addressed> parseMessage(std::string_view bytes) {
  auto root = rm::Read(std::make_shared<ViewReader>(bytes));
  if (!root) return Fail(Trace(root.error()));
  Addressed a{std::move(*root), {}, std::nullopt};
  return a;
}

// The message embedded in a message/rfc822 part, read from the part's body; none when its header
// cannot be read.
std::optional<rm::RawEntity> embeddedMessage(rm::RawEntity& part) {
  // The body is copied into a string that the new reader takes over. The embedded message
  // therefore does not depend on `part`, and callers may overwrite `part` with the result.
  std::string body;
  // A part without a body, or one whose body fails to read, goes on to the parser as empty text.
  if (part.Body) {
    auto read = rm::ReadAll(*part.Body);
    if (read) body = std::move(*read);
  }
  auto inner = rm::Read(rm::StringReader(std::move(body)));
  if (!inner) {
    journal::Debug(Trace(inner.error()));
    return std::nullopt;
  }
  return std::move(*inner);
}

// Walks down one level per number, taking that many parts (0 or less counts as 1): through the
// parts of a multipart entity, and into the message a message/rfc822 part embeds, whose number 1
// is its own body when it is not multipart.
// `oneIsSelf`: a message that is not multipart answers the single number 1 (or less) itself.
vesk::Result<Addressed> addressEntity(std::string_view bytes, std::span<const int64_t> partN,
                                      bool oneIsSelf) {
  auto a = parseMessage(bytes);
  if (!a) return a;
  // HEADER, TEXT and MIME pass oneIsSelf as false: "1.MIME" on a message that is not multipart
  // goes on to the loop, finds no multipart reader and ends without a part. BODY[1] passes true
  // and gets the message itself.
  if (partN.empty() || (oneIsSelf && partN.size() == 1 && partN[0] <= 1 && !a->root.MultipartReader())) {
    a->part = std::move(a->root);
    return a;
  }
  rm::RawEntity* cur = &a->root;
  std::optional<rm::RawEntity> next;
  for (size_t level = 0; level < partN.size(); ++level) {
    const int64_t n = partN[level];
    // Level 0 numbers the parts of the message itself, so unwrapping starts one level down. With
    // {2, 1}, where part 2 is a message/rfc822 holding plain text, level 0 takes two parts, level
    // 1 replaces the second by the message it embeds, and the number 1 keeps that message as the
    // answer.
    if (level > 0 && cur->IsMessage()) {
      next = embeddedMessage(*cur);
      if (!next) {
        a->part.reset();
        return a;
      }
      a->part = std::move(next);
      cur = &*a->part;
      if (!cur->MultipartReader()) {
        if (n > 1) a->part.reset();
        continue;
      }
    }
    // No multipart reader means there is nothing to count through, so a number below a leaf part
    // names no part.
    auto reader = cur->MultipartReader();
    if (!reader) {
      a->part.reset();
      return a;
    }
    // Kept before a->part is replaced below: the part about to be taken reads through this reader,
    // and the entity the reader came from is overwritten.
    a->readers.push_back(reader);
    // Parts can be reached only in sequence, so part 3 takes three NextPart calls and the first
    // two parts are dropped.
    for (int64_t i = 0; i < std::max<int64_t>(n, 1); ++i) {
      auto p = reader->NextPart();
      // Running out of parts and a failure to read the next one end alike, with no part.
      if (!p) {
        a->part.reset();
        return a;
      }
      next = std::move(*p);
    }
    // `next` holds the part until the counting is done, and `cur` must be pointed at its new place
    // before the next level uses it.
    a->part = std::move(next);
    cur = &*a->part;
  }
  return a;
}

// As addressEntity, for the HEADER and TEXT sections: a part number that names a message/rfc822
// part addresses the message it embeds.
vesk::Result<Addressed> addressMessage(std::string_view bytes, std::span<const int64_t> partN) {
  auto a = addressEntity(bytes, partN, false);
  // An empty number is the message itself and is not unwrapped, even if its own type is
  // message/rfc822. A part of another type stays as it is, so "2.HEADER" on a text part answers
  // that part's own header.
  if (!a || partN.empty() || !a->part || !a->part->IsMessage()) return a;
  a->part = embeddedMessage(*a->part);
  return a;
}

// The rest of an entity's body; a read error is written as a DEBUG line and keeps what was read
// until then when `keepOnError`, nothing otherwise.
std::string readBody(rm::RawEntity& entity, bool keepOnError) {
  // Reading uses up the entity's stream, so an entity can be read this way once. The callers here
  // pass false for keepOnError: a body that breaks off halfway is answered as empty, not as a
  // shortened text that looks complete.
  std::string out;
  if (!entity.Body) return out;
  char buf[16384];
  for (;;) {
    auto n = entity.Body->Read(buf);
    if (!n) {
      // ErrEOF is the normal end of the loop and is not logged.
      if (!Is(n.error(), common::message::ErrEOF)) {
        journal::Debug(Trace(n.error()));
        if (!keepOnError) out.clear();
      }
      return out;
    }
    out.append(buf, *n);
  }
}

// The Partial is a view into the block it was cut from, so that block must stay alive until this
// call has copied it.
std::string literal(std::string_view label, const Partial& p) { return PartialFragment(label, p); }

// The block of HEADER.FIELDS(.NOT): the kept fields as read, trimmed, with bare LFs made CRLF,
// joined by CRLF and followed by a blank line; nothing when no field is kept.
template <typename Keep>
std::string headerBlock(rm::Header& header, Keep&& keep) {
  std::string out;
  auto fields = header.Fields();
  while (fields.Next()) {
    // Keys are upper-cased here and the wanted names were upper-cased in newSection, which makes
    // the comparison ignore case.
    if (!keep(upper(fields.Key()))) continue;
    auto raw = fields.Raw();
    if (!raw) journal::Debug(Trace(raw.error()));
    if (!out.empty()) out += "\r\n";
    if (raw) out += helpers::BytesCrlfs(helpers::unicode::TrimSpace(*raw));
  }
  // Trimming took each field's own line end, so the joins and this ending supply them: "From: a"
  // and "To: b" become "From: a\r\nTo: b\r\n\r\n", 18 octets.
  if (!out.empty()) out += "\r\n\r\n";
  return out;
}

// The block of HEADER and RFC822.HEADER: the header's octets, every line as read (lines that
// are no field and folded lines of blanks alone included) and the empty line that ended it, so
// that HEADER and TEXT add up to the whole. `whole` is the message's bytes when the header is the
// message's own: a message that is all header (no empty line) answers its bytes as they are. A
// part's header without any line answers nothing, as it did.
std::string headerOctets(const rm::Header& header, std::optional<std::string_view> whole) {
  if (whole && !header.EndedByEmptyLine()) return helpers::BytesCrlfs(*whole);
  // Tested before the empty line is added, so a part header that consists of the empty line alone
  // gives "" and not a CRLF.
  if (!whole && header.List().empty()) return "";
  std::string out;
  // Line ends are converted field by field: a stored "A: 1\n\nbody" gives "A: 1\r\n" here and
  // "\r\n" below, 8 octets.
  for (const auto& f : header.List()) out += helpers::BytesCrlfs(f.raw);
  if (header.EndedByEmptyLine()) out += "\r\n";
  return out;
}

// Reads the whole text as one number. An empty text, as when the length is missing, fails with
// "invalid syntax".
vesk::Result<int64_t> readPartialNumber(std::string_view text, const FetchOptions& options) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // With clampPartialNumbers a number such as 99999999999999999999 becomes the largest int64_t,
  // which ApplyPartial then limits to the size of the data; without it the request is refused.
  if (ec == std::errc::result_out_of_range && options.clampPartialNumbers) {
    return std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail(NewError(fmt::format("parsing \"{}\": {}", text,
                                     ec == std::errc::result_out_of_range ? "value out of range"
                                                                          : "invalid syntax")));
  }
  return v;
}

// ---- section handlers ----

class sectionKW : public imapFetchKW {
public:
  sectionKW(std::vector<int64_t> partN, int64_t setStart, int64_t setLen)
      : partN(std::move(partN)), setStart(setStart), setLen(setLen) {}
  // Sections do not stand in the chain themselves. The fetchKWBody that owns one decides on \Seen
  // through its own setSeen.
  bool NeedSetSeen() const override { return false; }

  // Empty for the message itself.
  std::vector<int64_t> partN;
  // -1 when no range was asked; ApplyPartial then leaves the data uncut.
  int64_t setStart;
  int64_t setLen;

protected:
  // The number as it stands before a section name in the label: {1, 2} gives "1.2.", and an empty
  // list gives "".
  std::string prefix() const { return partN.empty() ? std::string() : partNToStr(partN) + "."; }
};

class fetchKWHeader final : public sectionKW {
public:
  using sectionKW::sectionKW;
  std::string Kw() const override { return "HEADER"; }
  vesk::Result<std::string> Result(const Context&, const FetchMessage& msg) const override {
    auto a = addressMessage(msg.bytes, partN);
    if (!a) return Fail(Trace(a.error()));
    // fmt writes the doubled braces as single ones, so this is a literal of two octets, the empty
    // line alone: a missing part answers like a header without fields.
    if (!a->part) return fmt::format("BODY[{}HEADER] {{2}}\r\n\r\n", prefix());
    // The message's bytes are passed only for its own header. For a part they would make
    // headerOctets answer the entire message when the part's header has no empty line.
    std::string block =
        headerOctets(a->part->header, partN.empty() ? std::optional<std::string_view>(msg.bytes) : std::nullopt);
    return literal(fmt::format("BODY[{}HEADER]", prefix()), ApplyPartial(block, setStart, setLen));
  }
};

class fetchKWHeaderFields : public sectionKW {
public:
  // `headers` must arrive upper-cased, since Result compares them with upper-cased keys.
  fetchKWHeaderFields(std::vector<int64_t> partN, int64_t setStart, int64_t setLen,
                      std::vector<std::string> headers, bool negate)
      : sectionKW(std::move(partN), setStart, setLen), headers(std::move(headers)), negate_(negate) {}
  std::string Kw() const override { return negate_ ? "HEADER.FIELDS.NOT" : "HEADER.FIELDS"; }
  vesk::Result<std::string> Result(const Context&, const FetchMessage& msg) const override {
    // The label repeats the names in upper case and not as the client spelled them, for example
    // "BODY[1.HEADER.FIELDS (FROM TO)]".
    std::string label = fmt::format("BODY[{}{} ({})]", prefix(), Kw(), fmt::join(headers, " "));
    auto a = addressMessage(msg.bytes, partN);
    if (!a) return Fail(Trace(a.error()));
    if (!a->part) {
      journal::Debug(common::trace::Error(negate_ ? "message part is nil" : "msg part is nil"));
      return label + " {2}\r\n\r\n";
    }
    std::string block = headerBlock(a->part->header, [&](const std::string& key) {
      // Comparing with negate_ covers both forms: HEADER.FIELDS keeps a key that is in the list,
      // HEADER.FIELDS.NOT one that is not.
      return (std::find(headers.begin(), headers.end(), key) != headers.end()) != negate_;
    });
    return literal(label, ApplyPartial(block, setStart, setLen));
  }

  std::vector<std::string> headers;  // upper-cased

private:
  bool negate_;
};

class fetchKWText final : public sectionKW {
public:
  using sectionKW::sectionKW;
  std::string Kw() const override { return "TEXT"; }
  vesk::Result<std::string> Result(const Context&, const FetchMessage& msg) const override {
    auto a = addressMessage(msg.bytes, partN);
    if (!a) return Fail(Trace(a.error()));
    if (!a->part) {
      journal::Debug(common::trace::Error("message part is nil"));
      return fmt::format("BODY[{}TEXT] {{0}}\r\n", prefix());
    }
    std::string body = readBody(*a->part, false);
    return literal(fmt::format("BODY[{}TEXT]", prefix()), ApplyPartial(body, setStart, setLen));
  }
};

class fetchKWMime final : public sectionKW {
public:
  // The -1 values mean an uncut answer, and buildBody copies them into the item description. partN
  // must not be empty, which newSection checks; the label therefore writes the dot before MIME
  // without a test.
  explicit fetchKWMime(std::vector<int64_t> partN) : sectionKW(std::move(partN), -1, -1) {}
  std::string Kw() const override { return "MIME"; }
  vesk::Result<std::string> Result(const Context&, const FetchMessage& msg) const override {
    std::string label = fmt::format("BODY[{}.MIME]", partNToStr(partN));
    // MIME asks for the header of the part itself, so a message/rfc822 part is not replaced by the
    // message it embeds, as addressMessage would do.
    auto a = addressEntity(msg.bytes, partN, false);
    if (!a) return Fail(Trace(a.error()));
    if (!a->part) {
      journal::Debug(common::trace::Error("message part is nil"));
      return label + " {0}\r\n";
    }
    // The part header's octets as stored, 8-bit bytes included, and the blank line that ends it
    // (alone for a part without header lines).
    std::string block;
    for (const auto& f : a->part->header.List()) block += helpers::BytesCrlfs(f.raw);
    block += "\r\n";
    return literal(label, ApplyPartial(block, -1, -1));
  }
};

// ---- item handlers ----

class fetchKWBody final : public imapFetchKW {
public:
  std::string Kw() const override { return "BODY"; }
  bool NeedSetSeen() const override { return setSeen; }
  // The structure comes from the folder, so a bare BODY can be answered without the message bytes
  // being loaded.
  bool ReadsMessage() const override { return !structure; }
  // The three forms are tried in this order: the structure, a named section, then a numbered part
  // or the whole message. A section carries its own part number and range, so partnum, setStart
  // and setLen of this object matter only to the last form.
  vesk::Result<std::string> Result(const Context& ctx, const FetchMessage& msg) const override {
    if (structure) {
      auto s = mbox->GetMsgBodystructure(ctx, msg.info);
      if (!s) return Fail(Trace(s.error()));
      return "BODY " + s->Body;
    }
    if (section) {
      auto r = section->Result(ctx, msg);
      if (!r) return Fail(Trace(r.error()));
      return r;
    }
    std::string label = fmt::format("BODY[{}]", partNToStr(partnum));
    // The whole message is answered as stored, byte for byte.
    if (partnum.empty()) return literal(label, ApplyPartial(msg.bytes, setStart, setLen));
    // With oneIsSelf true, BODY[1] of a message that is not multipart answers that message's body.
    auto a = addressEntity(msg.bytes, partnum, true);
    if (!a) return Fail(Trace(a.error()));
    if (!a->part) {
      journal::Debug(common::trace::Error("message part is nil"));
      return label + " {0}\r\n";
    }
    // A multipart part too is answered as stored: its boundaries and inner headers included.
    std::string body = helpers::BytesCrlfs(readBody(*a->part, false));
    // The cut comes after the line ends were made CRLF, so origin and length count the octets the
    // client sees: a part body "a\nb" with <2.2> is cut from "a\r\nb" and gives "\nb".
    return literal(label, ApplyPartial(body, setStart, setLen));
  }

  // Set by buildBody for a BODY that reads content, and cleared again for the PEEK form.
  bool setSeen = false;
  // Null for a bare BODY, a plain part number and BODY[].
  std::shared_ptr<const imapFetchKW> section;
  // Without a section, empty means the whole message.
  std::vector<int64_t> partnum;
  bool structure = false;
  int64_t setStart = -1;
  int64_t setLen = -1;
  // Not owned; used for the structure form.
  FetchFolder* mbox = nullptr;
};

class fetchKWBodyPeek final : public imapFetchKW {
public:
  // Copies the item so that `peek` can be set here while the wrapped body stays const.
  explicit fetchKWBodyPeek(std::shared_ptr<const fetchKWBody> body) : body_(std::move(body)) {
    item = body_->item;
    item.peek = true;
  }
  // The response carries no PEEK: the label is written by the wrapped body as "BODY[...]".
  std::string Kw() const override { return "BODY"; }
  bool NeedSetSeen() const override { return false; }
  bool ReadsMessage() const override { return body_->ReadsMessage(); }
  vesk::Result<std::string> Result(const Context& ctx, const FetchMessage& msg) const override {
    return body_->Result(ctx, msg);
  }

private:
  std::shared_ptr<const fetchKWBody> body_;
};

class fetchKWBodystructure final : public imapFetchKW {
public:
  explicit fetchKWBodystructure(FetchFolder* mbox) : mbox_(mbox) {}
  std::string Kw() const override { return "BODYSTRUCTURE"; }
  bool NeedSetSeen() const override { return false; }
  // Answered by the folder from the message record, as are ENVELOPE and FLAGS, so a fetch of these
  // items alone does not need the bytes.
  bool ReadsMessage() const override { return false; }
  vesk::Result<std::string> Result(const Context& ctx, const FetchMessage& msg) const override {
    auto s = mbox_->GetMsgBodystructure(ctx, msg.info);
    if (!s) return Fail(Trace(s.error()));
    return "BODYSTRUCTURE " + s->Bodystructure;
  }

private:
  FetchFolder* mbox_;
};

class fetchKWEnvelope final : public imapFetchKW {
public:
  explicit fetchKWEnvelope(FetchFolder* mbox) : mbox_(mbox) {}
  std::string Kw() const override { return "ENVELOPE"; }
  bool NeedSetSeen() const override { return false; }
  bool ReadsMessage() const override { return false; }
  vesk::Result<std::string> Result(const Context& ctx, const FetchMessage& msg) const override {
    auto e = mbox_->GetMsgEnvelopeFields(ctx, msg.info);
    if (!e) return Fail(Trace(e.error()));
    return "ENVELOPE " + *e;
  }

private:
  FetchFolder* mbox_;
};

class fetchKWFlags final : public imapFetchKW {
public:
  explicit fetchKWFlags(FetchFolder* mbox) : mbox_(mbox) {}
  std::string Kw() const override { return "FLAGS"; }
  bool NeedSetSeen() const override { return false; }
  bool ReadsMessage() const override { return false; }
  vesk::Result<std::string> Result(const Context& ctx, const FetchMessage& msg) const override {
    auto f = mbox_->GetMsgFlagNames(ctx, msg.info);
    if (!f) return Fail(Trace(f.error()));
    return FlagsFragment(*f);
  }

private:
  FetchFolder* mbox_;
};

class fetchKWInternaldate final : public imapFetchKW {
public:
  std::string Kw() const override { return "INTERNALDATE"; }
  bool NeedSetSeen() const override { return false; }
  bool ReadsMessage() const override { return false; }
  vesk::Result<std::string> Result(const Context&, const FetchMessage& msg) const override {
    return InternalDateFragment(msg.info.Date);
  }
};

class fetchKWRfc822 final : public imapFetchKW {
public:
  std::string Kw() const override { return "RFC822"; }
  // RFC822 and RFC822.TEXT count as reading the message and ask for \Seen, as BODY[] and
  // BODY[TEXT] do, while RFC822.HEADER behaves like BODY.PEEK[HEADER].
  bool NeedSetSeen() const override { return true; }
  vesk::Result<std::string> Result(const Context&, const FetchMessage& msg) const override {
    // The empty origin leaves out the "<n>" after the label, as these items take no range.
    return literal("RFC822", Partial{msg.bytes, ""});
  }
};

class fetchKWRfc822Header final : public imapFetchKW {
public:
  std::string Kw() const override { return "RFC822.HEADER"; }
  bool NeedSetSeen() const override { return false; }
  vesk::Result<std::string> Result(const Context&, const FetchMessage& msg) const override {
    auto a = parseMessage(msg.bytes);
    if (!a) return Fail(Trace(a.error()));
    // This is the message's own header, so the bytes go along for a message that is all header.
    std::string block = headerOctets(a->root.header, msg.bytes);
    return literal("RFC822.HEADER", Partial{block, ""});
  }
};

class fetchKWRfc822Size final : public imapFetchKW {
public:
  std::string Kw() const override { return "RFC822.SIZE"; }
  bool NeedSetSeen() const override { return false; }
  bool ReadsMessage() const override { return false; }
  vesk::Result<std::string> Result(const Context&, const FetchMessage& msg) const override {
    // The size comes from the record and is not counted from the bytes, which may not have been
    // loaded, since ReadsMessage is false.
    return fmt::format("RFC822.SIZE {}", msg.info.Size);
  }
};

class fetchKWRfc822Text final : public imapFetchKW {
public:
  std::string Kw() const override { return "RFC822.TEXT"; }
  bool NeedSetSeen() const override { return true; }
  vesk::Result<std::string> Result(const Context&, const FetchMessage& msg) const override {
    auto a = parseMessage(msg.bytes);
    if (!a) return Fail(Trace(a.error()));
    std::string body = readBody(a->root, false);
    return literal("RFC822.TEXT", Partial{body, ""});
  }
};

class fetchKWUid final : public imapFetchKW {
public:
  std::string Kw() const override { return "UID"; }
  bool NeedSetSeen() const override { return false; }
  bool ReadsMessage() const override { return false; }
  vesk::Result<std::string> Result(const Context&, const FetchMessage& msg) const override {
    return fmt::format("UID {}", msg.info.Uid);
  }
};

using kwConstructor = std::function<std::shared_ptr<const imapFetchKW>(const Context&, FetchFolder*)>;

// A handler with its item description.
template <typename T, typename... Args>
std::shared_ptr<const imapFetchKW> described(FetchItem::Kind kind, bool peek, Args&&... args) {
  // Made as a mutable T so that the item can be filled in, then handed out as a pointer to const.
  auto kw = std::make_shared<T>(std::forward<Args>(args)...);
  kw->item.kind = kind;
  kw->item.peek = peek;
  return kw;
}
using K = FetchItem::Kind;

// The items that take no arguments. BODY and BODY.PEEK are missing because fetchGenChainConstruct
// builds them from their brackets and range.
const std::map<std::string, kwConstructor, std::less<>>& fetchKwMap() {
  static const std::map<std::string, kwConstructor, std::less<>> m = {
      {"BODYSTRUCTURE", [](const Context&, FetchFolder* f) { return described<fetchKWBodystructure>(K::Bodystructure, false, f); }},
      // BODYSTRUCTURE.PEEK answers as BODYSTRUCTURE does.
      {"BODYSTRUCTURE.PEEK", [](const Context&, FetchFolder* f) { return described<fetchKWBodystructure>(K::Bodystructure, true, f); }},
      {"ENVELOPE", [](const Context&, FetchFolder* f) { return described<fetchKWEnvelope>(K::Envelope, false, f); }},
      {"FLAGS", [](const Context& ctx, FetchFolder* f) { return newFetchKWFlags(ctx, f); }},
      {"INTERNALDATE", [](const Context&, FetchFolder*) { return described<fetchKWInternaldate>(K::InternalDate, false); }},
      {"RFC822", [](const Context&, FetchFolder*) { return described<fetchKWRfc822>(K::Rfc822, false); }},
      {"RFC822.HEADER", [](const Context&, FetchFolder*) { return described<fetchKWRfc822Header>(K::Rfc822Header, false); }},
      {"RFC822.SIZE", [](const Context&, FetchFolder*) { return described<fetchKWRfc822Size>(K::Rfc822Size, false); }},
      {"RFC822.TEXT", [](const Context&, FetchFolder*) { return described<fetchKWRfc822Text>(K::Rfc822Text, false); }},
      {"UID", [](const Context& ctx, FetchFolder*) { return newFetchKWUid(ctx); }},
  };
  return m;
}

vesk::Result<std::shared_ptr<const imapFetchKW>> newSection(const Context& ctx, std::string_view bodyArgs,
                                                            int64_t setStart, int64_t setLen) {
  // The pattern is anchored at both ends, so any text left over beside the section refuses it.
  auto m = helpers::ReGroupsToMap(fetchBodyArgsRe(), bodyArgs);
  if (!m) return Fail(errFetchUnknownBodyParam);
  std::string param = upper(get(*m, "param"));
  std::string headers = get(*m, "headers");
  auto parsedPartN = partNToIntSlice(ctx, get(*m, "part_num"));
  if (!parsedPartN) return Fail(parsedPartN.error());
  std::vector<int64_t> partN = std::move(*parsedPartN);
  if (param == "HEADER" || param == "TEXT" || param == "MIME") {
    // A list of names belongs to the HEADER.FIELDS forms; "HEADER (From)" is refused and not
    // answered with the whole header.
    if (!headers.empty()) return Fail(errFetchUnexpectedHeaders);
    if (param == "HEADER") return std::make_shared<fetchKWHeader>(std::move(partN), setStart, setLen);
    if (param == "TEXT") return std::make_shared<fetchKWText>(std::move(partN), setStart, setLen);
    // Without a number the MIME section would address the message itself, which has HEADER for
    // that purpose.
    if (partN.empty()) return Fail(errFetchMimeOnlyForPart);
    return std::make_shared<fetchKWMime>(std::move(partN));
  }
  if (param == "HEADER.FIELDS" || param == "HEADER.FIELDS.NOT") {
    if (headers.empty()) return Fail(errFetchNoHeaders);
    std::vector<std::string> names;
    // Split at single spaces: "from to" gives FROM, then TO. For the last name `sp` is npos, so
    // substr takes the whole rest before the loop ends.
    std::string_view rest = helpers::unicode::TrimSpace(headers);
    for (;;) {
      size_t sp = rest.find(' ');
      names.push_back(upper(rest.substr(0, sp)));
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    return std::make_shared<fetchKWHeaderFields>(std::move(partN), setStart, setLen, std::move(names),
                                                 param == "HEADER.FIELDS.NOT");
  }
  return Fail(errFetchUnknownBodyParam);
}

vesk::Result<std::shared_ptr<fetchKWBody>> buildBody(const Context& ctx, FetchFolder* folder,
                                                     std::string_view bodyArgs, std::string_view bSet,
                                                     std::string_view partnum, bool structure,
                                                     const FetchOptions& options) {
  auto body = std::make_shared<fetchKWBody>();
  body->mbox = folder;
  // bSet is the range without its angle brackets: "0.100" gives start 0 and length 100. Without a
  // dot the length is read from "" and fails.
  if (!bSet.empty()) {
    size_t dot = bSet.find('.');
    auto start = readPartialNumber(bSet.substr(0, dot), options);
    if (!start) return Fail(start.error());
    auto len = readPartialNumber(dot == std::string_view::npos ? "" : bSet.substr(dot + 1), options);
    if (!len) return Fail(len.error());
    body->setStart = *start;
    body->setLen = *len;
  }
  // Set as for a plain BODY; newFetchKWBodyPeek clears it afterwards.
  body->setSeen = !structure;
  body->item.kind = structure ? FetchItem::Kind::BodyStructure : FetchItem::Kind::Body;
  body->item.setStart = body->setStart;
  body->item.setLen = body->setLen;
  if (!bodyArgs.empty()) {
    auto section = newSection(ctx, bodyArgs, body->setStart, body->setLen);
    if (!section) return Fail(section.error());
    // The cast holds because each handler newSection returns derives from sectionKW.
    const auto& s = static_cast<const sectionKW&>(**section);
    body->item.section = s.Kw();
    body->item.part = s.partN;
    // Taken from the section and not from the request, because MIME replaces the range by -1.
    body->item.setStart = s.setStart;
    body->item.setLen = s.setLen;
    if (const auto* hf = dynamic_cast<const fetchKWHeaderFields*>(&s)) body->item.headers = hf->headers;
    body->section = std::move(*section);
  }
  auto partN = partNToIntSlice(ctx, partnum);
  if (!partN) return Fail(partN.error());
  body->partnum = std::move(*partN);
  // With a section the item already has the section's part number, and partnum is empty in the
  // calls made here.
  if (!body->section) body->item.part = body->partnum;
  body->structure = structure;
  return body;
}

}  // namespace

// "a\nb\r\n\n" counts 2: the first LF follows "a", the second follows a CR, and the third follows
// an LF.
size_t BareLfCount(std::string_view bytes) {
  size_t n = 0;
  for (size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    // An LF as the first byte has nothing before it and counts as bare; the test for 0 also keeps
    // the index from going below the start.
    if (i == 0 || bytes[i - 1] != '\r') ++n;
  }
  return n;
}

// Taken by value so that bytes without a bare LF are moved out again and not copied or rebuilt.
std::string AnsweredForm(std::string bytes) {
  if (BareLfCount(bytes) == 0) return bytes;
  return helpers::BytesCrlfs(bytes);
}

// Parses the message just as the handlers will and drops the result, so a header they would fail
// on can be found beforehand.
Status CheckMessageHeader(std::string_view bytes) {
  auto a = parseMessage(bytes);
  if (!a) return Fail(Trace(a.error()));
  return {};
}

std::shared_ptr<const imapFetchKW> newFetchKWFlags(const Context&, FetchFolder* folder) {
  return described<fetchKWFlags>(FetchItem::Kind::Flags, false, folder);
}

std::shared_ptr<const imapFetchKW> newFetchKWUid(const Context&) {
  return described<fetchKWUid>(FetchItem::Kind::Uid, false);
}

FetchPlan PlanFetch(const Context& ctx, FetchChain chain, bool uid) {
  FetchPlan plan;
  for (const auto& kw : chain) {
    const FetchItem::Kind kind = kw->Item().kind;
    plan.hasUid = plan.hasUid || kind == FetchItem::Kind::Uid;
    plan.hasFlags = plan.hasFlags || kind == FetchItem::Kind::Flags;
    plan.needSeen = plan.needSeen || kw->NeedSetSeen();
    plan.readsMessage = plan.readsMessage || kw->ReadsMessage();
  }
  // For a UID fetch the UID goes first unless the client asked for it: {FLAGS} becomes {UID,
  // FLAGS}. plan.hasUid stays false then and so tells what the query held. The added handler needs
  // neither \Seen nor the bytes, so the other sums stay right.
  if (uid && !plan.hasUid) chain.insert(chain.begin(), newFetchKWUid(ctx));
  plan.chain = std::move(chain);
  return plan;
}

// No names give "FLAGS ()".
std::string FlagsFragment(std::span<const std::string> names) {
  return fmt::format("FLAGS ({})", fmt::join(names, " "));
}

std::string JoinFetchResponse(std::span<const std::string> fragments) {
  return fmt::format("{}", fmt::join(fragments, " "));
}

Result<std::shared_ptr<const imapFetchKW>> newFetchKWBody(const Context& ctx, FetchFolder* folder,
                                                          std::string_view bodyArgs,
                                                          std::string_view bSet,
                                                          std::string_view partnum, bool structure,
                                                          const FetchOptions& options) {
  auto body = buildBody(ctx, folder, bodyArgs, bSet, partnum, structure, options);
  if (!body) return Fail(body.error());
  return std::shared_ptr<const imapFetchKW>(std::move(*body));
}

Result<std::shared_ptr<const imapFetchKW>> newFetchKWBodyPeek(const Context& ctx, FetchFolder* folder,
                                                              std::string_view bodyArgs,
                                                              std::string_view bSet,
                                                              std::string_view partnum,
                                                              bool structure,
                                                              const FetchOptions& options) {
  auto body = buildBody(ctx, folder, bodyArgs, bSet, partnum, structure, options);
  if (!body) return Fail(body.error());
  (*body)->setSeen = false;
  // setSeen had to be cleared first, since the wrapper holds the body as const.
  return std::shared_ptr<const imapFetchKW>(std::make_shared<fetchKWBodyPeek>(std::move(*body)));
}

Result<FetchChain> fetchGenChainConstruct(const Context& ctx, std::string_view query,
                                          FetchFolder* folder, const FetchOptions& options) {
  // A copy, because a macro replaces the text and the parentheses test below must see the
  // replacement.
  std::string text(query);
  auto matches = helpers::ReGroupsToMapMultiple(fetchQueryRe(), text);
  // A macro counts only as the sole item. In "(ALL UID)" it is left unexpanded, is not found in
  // fetchKwMap and refuses the query.
  if (matches.size() == 1) {
    auto macro = fetchCommMacros.find(upper(get(matches[0], "kw")));
    if (macro != fetchCommMacros.end()) {
      text = macro->second;
      matches = helpers::ReGroupsToMapMultiple(fetchQueryRe(), text);
    }
  }
  // "FLAGS UID" is refused and "(FLAGS UID)" accepted; a single item may stand with or without
  // parentheses.
  if (matches.size() > 1 && !(text.starts_with('(') && text.ends_with(')'))) {
    return Fail(errFetchUnknownKW);
  }
  FetchChain chain;
  for (const auto& m : matches) {
    std::string name = upper(get(m, "kw"));
    std::string bodyArgs = get(m, "bodyargs");
    // The angle text behind the brackets must be a whole partial range: <1>, <-1.5> or <1.2
    // would otherwise be left out and answer the whole body.
    const std::string partial = get(m, "partial");
    std::string set;
    if (!partial.empty()) {
      auto range = helpers::ReGroupsToMap(fetchPartialRe(), partial);
      if (!range) {
        return Fail(name == "BODY" || name == "BODY.PEEK" ? errFetchUnknownBodyParam : errFetchUnexpectedKWParam);
      }
      set = get(*range, "set");
    }
    if (name == "BODY" || name == "BODY.PEEK") {
      const bool peek = name == "BODY.PEEK";
      const auto build = peek ? newFetchKWBodyPeek : newFetchKWBody;
      vesk::Result<std::shared_ptr<const imapFetchKW>> h;
      // "BODY" has no brackets and asks for the structure. "BODY[1.2]" goes to the second branch
      // as a part number. "BODY[]" and "BODY[1.TEXT]" go to the last: its empty bodyArgs mean the
      // whole message, others a section.
      if (get(m, "arguments").empty()) {
        h = build(ctx, folder, "", "", "", true, options);
      } else if (!bodyArgs.empty() && helpers::ReGroupsToMap(fetchBodyPartnumRe(), bodyArgs)) {
        h = build(ctx, folder, "", set, bodyArgs, false, options);
      } else {
        h = build(ctx, folder, bodyArgs, set, "", false, options);
      }
      if (!h) return Fail(h.error());
      chain.push_back(std::move(*h));
      continue;
    }
    auto ctor = fetchKwMap().find(name);
    // Reached for instance by "RFC822.FOO", which the item pattern lets through.
    if (ctor == fetchKwMap().end()) {
      journal::Debug(fmt::format("unknown FETCH Kw: {}", name));
      return Fail(errFetchUnknownKW);
    }
    if (!bodyArgs.empty() || !set.empty()) return Fail(errFetchUnexpectedKWParam);
    chain.push_back(ctor->second(ctx, folder));
  }
  // A query in which the pattern found no item at all ends here, so a chain that is returned has
  // at least one handler.
  if (chain.empty()) return Fail(errFetchUnknownKW);
  return chain;
}

std::string partNToStr(std::span<const int64_t> partN) { return fmt::format("{}", fmt::join(partN, ".")); }

// Reads "1.2." as {1, 2}; dots at either end are dropped first, since a section's part number
// arrives with its last dot. An empty text gives an empty list, the message itself.
Result<std::vector<int64_t>> partNToIntSlice(const Context&, std::string_view text) {
  while (text.starts_with('.')) text.remove_prefix(1);
  while (text.ends_with('.')) text.remove_suffix(1);
  const std::string_view whole = text;
  std::vector<int64_t> out;
  while (!text.empty()) {
    size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    // After the last piece the rest becomes empty, which ends the loop.
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (piece.empty()) continue;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // A number too large to be any part's number names no part: it must not read as the whole
    // message, which the empty list would address. Parts are numbered from 1 (RFC 3501 6.4.5).
    if (ec != std::errc() || ptr != piece.data() + piece.size() || v == 0) {
      journal::Debug(fmt::format("part number {} of {} cannot be read", piece, whole));
      return Fail(errFetchUnknownBodyParam);
    }
    out.push_back(v);
  }
  return out;
}

// Example: 0 seconds at an offset of 19800 gives "01-Jan-1970 05:30:00 +0530".
std::string InternalDateFragment(int64_t unixSeconds) {
  // English names whatever the locale is, indexed by tm_mon, which runs from 0 to 11.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int32_t offset = common::timeutil::LocalOffsetAt(unixSeconds);
  // The seconds are shifted by the offset and then split as UTC, so the clock time shown and the
  // zone printed come from the same offset.
  const std::time_t local = static_cast<std::time_t>(unixSeconds + offset);
  std::tm tm{};
  gmtime_r(&local, &tm);
  // The sign is printed on its own, so hours and minutes must come from a positive number: -12600
  // gives 3 and 30, written "-0330".
  const int32_t absOffset = offset < 0 ? -offset : offset;
  return fmt::format("INTERNALDATE \"{:02}-{}-{:04} {:02}:{:02}:{:02} {}{:02}{:02}\"", tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     offset < 0 ? '-' : '+', absOffset / 3600, absOffset % 3600 / 60);
}

// The result is a view into `data`. For 10 bytes, <8.100> gives the last 2 under "<8>", <10.5> an
// empty literal under "<10>", and <11.5> is past the end.
Partial ApplyPartial(std::string_view data, int64_t setStart, int64_t setLen) {
  if (setStart < 0) return Partial{data, ""};
  const uint64_t size = data.size();
  // RFC 3501 6.4.5: an origin beyond the end answers the empty string, under the origin asked.
  if (static_cast<uint64_t>(setStart) > size) return Partial{{}, fmt::format("<{}>", setStart), true};
  const uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(setStart), size);
  // Comparing with size - start, which cannot go below 0 here, avoids adding start and length, a
  // sum that could overflow with clamped numbers.
  const uint64_t len = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(setLen, 0)), size - start);
  return Partial{data.substr(start, len), fmt::format("<{}>", start)};
}

// The label "BODY[TEXT]" with origin "<8>" and the data "ab" gives "BODY[TEXT]<8> {2}\r\nab".
std::string PartialFragment(std::string_view label, const Partial& p) {
  if (p.pastEnd) return fmt::format("{}{} \"\"", label, p.origin);
  std::string out = fmt::format("{}{} {{{}}}\r\n", label, p.origin, p.data.size());
  // Marks where the data begins, so that the replacement below leaves the label and the size
  // alone.
  const size_t from = out.size();
  out += p.data;
  // A literal may not carry NUL (RFC 3501 4.3); 0x80 stands in for it, keeping the size.
  std::replace(out.begin() + static_cast<ptrdiff_t>(from), out.end(), '\0', '\x80');
  return out;
}

}  // namespace vesk::plugins::mailstorage::imap
