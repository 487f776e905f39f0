// FETCH items of the PostgreSQL mail storage as SQL: for each parsed item, the column, the join
// and the bound values it adds to the one statement that reads a command's messages, and the
// fragments rendered from the stored header pairs that the mailbox's routines return.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/param.hpp"
#include "internal/common/pgdb/querier.hpp"
#include "internal/plugins/mailstorage/imap/flag_names.hpp"
#include "internal/plugins/mailstorage/imap/fetch.hpp"

namespace vesk::plugins::mailstorage::pgsql2::fetch {

// What one item adds to the statement. `join` is empty when the column needs none; two items that
// need the same table return the same join text, so the statement joins it once. `values` are
// bound as $n, $n+1, ... in this order.
struct QueryPart {
  std::string column;
  std::string join;
  std::vector<common::pgdb::Param> values;
};

// Whether the stored rows can address the part path: each number fits a smallint. A path that
// does not names no part and its item answers its empty form.
bool PathFits(std::span<const int64_t> path);

// The item's contribution, with `n` the next free placeholder number. The prefix must be a
// mailbox table prefix (letters, digits, "_"); an error otherwise. Only HEADER.FIELDS[.NOT] of
// the message binds values: the part path as $n::smallint[] and the lower-cased names as
// $n+1::text[].
Result<QueryPart> QueryPartOf(const imap::FetchItem& item, std::string_view prefix, int n);

// One stored header field as the routines return it: name and raw value.
using HeaderPair = std::array<std::string, 2>;

// The header block of stored pairs: one "name: value" line per pair (the value trimmed, each LF
// not after a CR made CRLF), joined by CRLF and followed by CRLF CRLF when not empty. With
// `names` (upper-cased) only the pairs whose name is among them are kept, or with `negate` only
// those whose name is not.
std::string HeaderBlock(std::span<const HeaderPair> pairs, std::span<const std::string> names = {},
                        bool filter = false, bool negate = false);

// The fragment of a header item (HEADER, HEADER.FIELDS[.NOT], MIME, RFC822.HEADER) from the pairs
// read for one message: with no pair, HEADER and HEADER.FIELDS[.NOT] answer "{2}\r\n\r\n" without
// origin, MIME "{0}", RFC822.HEADER its fragment of length 0.
std::string HeaderFragment(const imap::FetchItem& item, std::span<const HeaderPair> pairs);

// The pairs of a header routine's text[][] result as the server writes it ("{{From,a@b},...}");
// none for NULL. Malformed text is an error.
Result<std::vector<HeaderPair>> DecodeHeaderPairs(std::optional<std::string_view> literal);

// Whether the item is answered from the stored message itself: BODY[] and BODY[path], the TEXT
// sections, RFC822, RFC822.TEXT, HEADER and RFC822.HEADER (the header's lines as read, lines that
// are no field included), and the header sections of a part (HEADER, HEADER.FIELDS[.NOT]
// with a path), whose stored rows are the part's own MIME header and not the header of a message
// the part embeds. MIME too is read from the message.
bool FromPayload(const imap::FetchItem& item);

// The form an item answers when there is nothing to render: its part does not exist, its path
// names no part (PathFits), or the stored message cannot be parsed.
std::string EmptyForm(const imap::FetchItem& item);

// The mailbox's flag table as tokens (a flag row's id in decimal, as a message's flag array holds
// it) to names. `q` must outlive the table; a prefix that is no identifier is an error.
class FlagTable final : public imap::FlagNameTable {
public:
  FlagTable(common::pgdb::Querier& q, std::string prefix) : q_(q), prefix_(std::move(prefix)) {}
  Result<std::map<std::string, std::string>> ReadFlagNames(const Context& ctx) override;

private:
  common::pgdb::Querier& q_;
  std::string prefix_;
};

}  // namespace vesk::plugins::mailstorage::pgsql2::fetch
