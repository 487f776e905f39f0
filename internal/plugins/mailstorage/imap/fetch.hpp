// IMAP FETCH: the item list parsed into a chain of item handlers, and the response fragment each
// handler writes for one message. The grammar, the error texts and the fragments are shared by
// the mail storages; a storage supplies its folder (the stored texts and flags) and each
// message's bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/message/imap_msg_info.hpp"
#include "internal/types/imap_folder.hpp"

namespace vesk::plugins::mailstorage::imap {

// The parse errors of an item list (plain values, matched with Is), and the iterator's error for
// a message that cannot be read.
extern const Error errFetchUnknownKW;          // "fetch. unknown kw"
extern const Error errFetchUnexpectedKWParam;  // "fetch. unexpected param"
extern const Error errFetchUnknownBodyParam;   // "fetch. unknown body param"
extern const Error errFetchUnexpectedHeaders;  // "fetch. unexpected headers"
extern const Error errFetchNoHeaders;          // "fetch. no headers"
extern const Error errFetchMimeOnlyForPart;    // "fetch. mime only for part"
extern const Error errFetchIterMsgError;       // "fetch iter. msg error"

// What the handlers ask of the folder they answer for: the texts stored for a message and its
// flag names. Used by one thread at a time, as the folder is.
class FetchFolder {
public:
  virtual ~FetchFolder() = default;
  virtual Result<types::MsgBodystructure> GetMsgBodystructure(const Context& ctx,
                                                              const common::message::ImapMsgInfo& info) = 0;
  virtual Result<std::string> GetMsgEnvelopeFields(const Context& ctx,
                                                   const common::message::ImapMsgInfo& info) = 0;
  virtual Result<std::vector<std::string>> GetMsgFlagNames(const Context& ctx,
                                                           const common::message::ImapMsgInfo& info) = 0;
};

// One message as the handlers read it: its record and its stored bytes, which every handler
// parses afresh. Both outlive the call.
struct FetchMessage {
  const common::message::ImapMsgInfo& info;
  std::string_view bytes;
};

// What one parsed item asks for, as the parse read it: a storage that answers items from its own
// records (columns of a query) reads this in place of the handler's own answer.
struct FetchItem {
  enum class Kind {
    Uid,
    Flags,
    InternalDate,
    Rfc822Size,
    Envelope,
    Bodystructure,   // BODYSTRUCTURE and BODYSTRUCTURE.PEEK
    BodyStructure,   // BODY and BODY.PEEK without brackets
    Body,            // BODY[...] and BODY.PEEK[...]
    Rfc822,
    Rfc822Header,
    Rfc822Text,
  };
  Kind kind = Kind::Uid;
  bool peek = false;                 // BODY.PEEK or BODYSTRUCTURE.PEEK
  std::vector<int64_t> part;         // BODY[1.2] and the path of a section (1.2.HEADER)
  std::string section;               // "", "HEADER", "HEADER.FIELDS", "HEADER.FIELDS.NOT", "TEXT", "MIME"
  std::vector<std::string> headers;  // names of HEADER.FIELDS[.NOT], upper-cased
  int64_t setStart = -1;             // partial origin and length; -1 without a range
  int64_t setLen = -1;
};

// One item of the list. Handlers keep no state between messages, so a chain serves every message
// of a command.
class imapFetchKW {
public:
  virtual ~imapFetchKW() = default;
  // The item as parsed.
  const FetchItem& Item() const { return item; }
  // The item's name in upper case ("BODY" also for BODY.PEEK, BODYSTRUCTURE also for its PEEK).
  virtual std::string Kw() const = 0;
  // Whether answering the item marks the message \Seen.
  virtual bool NeedSetSeen() const = 0;
  // Whether the item reads the message's bytes; those that do not answer from the record and the
  // folder, and take an empty `bytes`.
  virtual bool ReadsMessage() const { return true; }
  // The item's response fragment for one message. A missing MIME part is no error; errors of the
  // folder are returned traced.
  virtual vesk::Result<std::string> Result(const Context& ctx, const FetchMessage& msg) const = 0;

  FetchItem item;
};

using FetchChain = std::vector<std::shared_ptr<const imapFetchKW>>;

// What every storage answers alike about a chain: in UID mode the UID comes first (a UID handler
// is put at the head when the list lacks one); whether FLAGS was asked; whether any item sets
// \Seen; whether any item reads the message's bytes.
struct FetchPlan {
  FetchChain chain;
  bool hasUid = false;
  bool hasFlags = false;
  bool needSeen = false;
  bool readsMessage = false;
};
FetchPlan PlanFetch(const Context& ctx, FetchChain chain, bool uid);

// The FLAGS fragment of flag names: "FLAGS (a b)".
std::string FlagsFragment(std::span<const std::string> names);
// Whether a response gets the extra FLAGS fragment after its items: the command set \Seen, FLAGS
// was not asked, and the message's flags changed.
inline bool NeedsExtraFlags(const FetchPlan& plan, bool seenChanged) {
  return plan.needSeen && !plan.hasFlags && seenChanged;
}
// A message's response text: its fragments, in chain order, joined by single blanks.
std::string JoinFetchResponse(std::span<const std::string> fragments);

// How a storage reads an item list where the storages differ.
struct FetchOptions {
  // A partial-range number too large for 64 bits is read as the largest value instead of
  // failing the parse.
  bool clampPartialNumbers = false;
};

// The handler chain of an item list, in the order of the items: a macro (ALL, FAST, FULL) alone
// is expanded; several items must be enclosed in parentheses. `folder` answers the stored texts
// and flags and must outlive the chain. Errors are the plain values above, or the integer
// reader's error for a partial number too large.
Result<FetchChain> fetchGenChainConstruct(const Context& ctx, std::string_view query,
                                          FetchFolder* folder, const FetchOptions& options = {});

// Whether the header of a message's bytes can be read, as every handler that parses the message
// needs; the reader's refusal, traced. A storage checks this once per message before answering.
Status CheckMessageHeader(std::string_view bytes);

// The number of bare LFs (not preceded by CR) in `bytes`: what the CRLF form adds to its size.
size_t BareLfCount(std::string_view bytes);
// A stored message in the form IMAP answers it (RFC 3501 2.3.4): every bare LF made CRLF. The
// bytes themselves, not copied, when they have none. A storage hands the handlers this form and
// counts RFC822.SIZE on it; the stored file stays as delivered.
std::string AnsweredForm(std::string bytes);

// The handlers that others build directly (the iterator appends FLAGS).
std::shared_ptr<const imapFetchKW> newFetchKWFlags(const Context& ctx, FetchFolder* folder);
std::shared_ptr<const imapFetchKW> newFetchKWUid(const Context& ctx);

// A BODY or BODY.PEEK handler from the text between the brackets (`bodyArgs`), the partial range
// without its angle brackets (`bSet`), the part-number text (`partnum`) and whether the item is
// the bare BODY (`structure`).
Result<std::shared_ptr<const imapFetchKW>> newFetchKWBody(const Context& ctx, FetchFolder* folder,
                                                          std::string_view bodyArgs,
                                                          std::string_view bSet,
                                                          std::string_view partnum, bool structure,
                                                          const FetchOptions& options = {});
Result<std::shared_ptr<const imapFetchKW>> newFetchKWBodyPeek(
    const Context& ctx, FetchFolder* folder, std::string_view bodyArgs, std::string_view bSet,
    std::string_view partnum, bool structure, const FetchOptions& options = {});

// Part numbers joined by "." ("" for none).
std::string partNToStr(std::span<const int64_t> partN);
// The text trimmed of "." at both ends and split at "."; empty pieces skipped. A piece that is no
// 64-bit number (one too large) is written as a DEBUG line and fails with "fetch. unknown body
// param".
Result<std::vector<int64_t>> partNToIntSlice(const Context& ctx, std::string_view text);

// The INTERNALDATE fragment of a time in Unix seconds, in the process's local zone:
// INTERNALDATE "07-Mar-2024 09:05:00 +0300".
std::string InternalDateFragment(int64_t unixSeconds);

// The bytes of `data` that a partial range <setStart.setLen> selects for one message, the length
// lowered to fit, and the origin text "<start>"; all of `data` and "" when setStart is -1. A start
// beyond the end selects nothing and is marked `pastEnd`.
struct Partial {
  std::string_view data;
  std::string origin;
  bool pastEnd = false;
};
Partial ApplyPartial(std::string_view data, int64_t setStart, int64_t setLen);
// The fragment of a section: "LABEL<origin> {n}\r\ndata", or the empty string `LABEL<origin> ""`
// for an origin beyond the end.
std::string PartialFragment(std::string_view label, const Partial& p);

}  // namespace vesk::plugins::mailstorage::imap
