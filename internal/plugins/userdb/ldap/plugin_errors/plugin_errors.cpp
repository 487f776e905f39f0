/*
 * Holds the single definitions of the two error values that the header declares extern.
 */
#include "internal/plugins/userdb/ldap/plugin_errors/plugin_errors.hpp"

namespace vesk::plugins::userdb::ldap::plugin_errors {

const Error ErrNoSuchID = NewError("no connection with this ID");
const Error ErrNotConnected = NewError("not connected");

}  // namespace vesk::plugins::userdb::ldap::plugin_errors
