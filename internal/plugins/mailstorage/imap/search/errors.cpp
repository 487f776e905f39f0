/*
 * Defines the shared error values once for the whole program, so that Is can match them in any
 * caller.
 */
#include "internal/plugins/mailstorage/imap/search/errors.hpp"

namespace vesk::plugins::mailstorage::imap::search {

const Error ErrInvalidQuery = NewError("invalid search query string");
const Error ErrUnknownKw = NewError("unknown kw");
const Error ErrTooDeep = NewError("search query nested too deeply");

}  // namespace vesk::plugins::mailstorage::imap::search
