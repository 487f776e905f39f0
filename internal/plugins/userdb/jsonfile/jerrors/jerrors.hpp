// The JSON-file directory's own error values: plain errors without trace lines, compared with Is.
#pragma once

#include "internal/common/errors/error.hpp"

namespace vesk::plugins::userdb::jsonfile::jerrors {

// "no db with this ID": the source is not listed under the plug-in's "SourceIDs".
extern const Error ErrNoSuchID;
// "no user with this email": no user has that main address.
extern const Error ErrNoSuchUserEmail;

}  // namespace vesk::plugins::userdb::jsonfile::jerrors
