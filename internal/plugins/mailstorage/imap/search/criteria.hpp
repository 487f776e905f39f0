// The criteria of an IMAP SEARCH as a tree that every mail storage evaluates its own way: the
// parser of the criteria text, the folder hooks it asks while parsing, and a text rendering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"

namespace vesk::plugins::mailstorage::imap::search {

// What the parser asks of the searched folder.
class SearchFolder {
public:
  virtual ~SearchFolder() = default;
  // The number of messages: the largest sequence number of a message set.
  virtual Result<uint64_t> GetCurrentMsgCount(const Context& ctx) = 0;
  // The next UID to be given; UIDNEXT - 1 is the largest UID of a UID set.
  virtual Result<uint64_t> GetUidNext(const Context& ctx) = 0;
  // The storage's own token for the flag `name` (a system flag such as "\Seen" or a keyword),
  // compared without regard to case; none when the folder does not know the flag. Never adds a
  // flag to the folder.
  virtual Result<std::optional<std::string>> LookupFlag(const Context& ctx,
                                                        std::string_view name) = 0;
};

enum class Kind {
  And,         // every child matches; no child: nothing matches
  Or,          // a child matches; no child: nothing matches
  Not,         // some child does not match; no child: nothing matches
  NumSet,      // sequence number in the set
  Uid,         // UID in the set
  All,         // every message
  Recent,      // message in the folder's recent set
  Flag,        // flag present
  Unflag,      // flag absent
  Header,      // a header field named `name` contains `text`
  Body,        // a text part of the body contains `text`
  Text,        // a header value or a text part contains `text`
  Before,      // internal date < from
  Since,       // internal date >= from
  On,          // from <= internal date <= to
  SentBefore,  // Date field < from
  SentSince,   // Date field >= from
  SentOn,      // from <= Date field <= to
  Larger,      // size > from
  Smaller,     // size < from
};

// One criterion. Texts are kept as the client wrote them; each storage folds case as it matches.
struct Criterion {
  Kind kind = Kind::And;
  std::string keyword;           // the keyword in upper case; empty for the parser's own nodes
  std::vector<Criterion> kws;    // And, Or, Not
  std::string name;              // Flag, Unflag: the flag name; Header: the field name
  std::optional<std::string> flagToken;  // Flag, Unflag: LookupFlag's answer
  std::string text;              // Header, Body, Text: the text searched for; NumSet, Uid: the set
  uint64_t setMax = 0;           // NumSet, Uid: the largest number of the set ("*")
  seqset::Set set;               // NumSet, Uid: the set read from `text` up to `setMax`
  int64_t from = 0;              // dates: the day's start in Unix seconds; sizes: the size
  int64_t to = 0;                // On, SentOn: the day's last second
};

// Parses the criteria text into a root And of the top-level criteria. Fails with "invalid search
// query string" when the text ends while operands, arguments, a quoted text or a group are
// wanted, with "unknown kw" for a token that is no criterion, and with the argument readers' and
// the folder hooks' errors.
Result<Criterion> Parse(const Context& ctx, std::string_view query, SearchFolder& folder);

// The tree as one line for tests and logs, e.g.
// (and (UNSEEN "\Seen"=S) (SUBJECT "Subject" "hello world") (seq "1:*" 3)).
std::string Render(const Criterion& c);

}  // namespace vesk::plugins::mailstorage::imap::search
