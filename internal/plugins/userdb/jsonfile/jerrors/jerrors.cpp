/*
 * Gives the header's two extern errors their one definition, built during static initialization.
 */
#include "internal/plugins/userdb/jsonfile/jerrors/jerrors.hpp"

namespace vesk::plugins::userdb::jsonfile::jerrors {

const Error ErrNoSuchID = NewError("no db with this ID");
const Error ErrNoSuchUserEmail = NewError("no user with this email");

}  // namespace vesk::plugins::userdb::jsonfile::jerrors
