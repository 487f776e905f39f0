#include "internal/plugins/mailstorage/imap/search/errors.hpp"

namespace vesk::plugins::mailstorage::imap::search {

const Error ErrInvalidQuery = NewError("invalid search query string");
const Error ErrUnknownKw = NewError("unknown kw");

}  // namespace vesk::plugins::mailstorage::imap::search
