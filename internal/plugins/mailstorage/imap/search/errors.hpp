// The parse errors of the SEARCH criteria, shared values that callers match with Is.
#pragma once

#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::imap::search {

// "invalid search query string": the text ends while operands, arguments, a quoted text or the
// end of a group are wanted.
extern const Error ErrInvalidQuery;
// "unknown kw": a token that is neither a message set, a parenthesis, OR, NOT nor a keyword.
extern const Error ErrUnknownKw;
// "search query nested too deeply": more than 1000 levels of OR, NOT and groups.
extern const Error ErrTooDeep;

}  // namespace vesk::plugins::mailstorage::imap::search
