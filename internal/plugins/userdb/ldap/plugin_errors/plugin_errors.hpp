// The LDAP directory's own error values: plain errors without trace lines, compared with Is.
#pragma once

#include "internal/common/errors/error.hpp"

namespace vesk::plugins::userdb::ldap::plugin_errors {

// "no connection with this ID": the source is not listed under the plug-in's "SourceIDs".
extern const Error ErrNoSuchID;
// "not connected": no server of the source accepted the connection.
extern const Error ErrNotConnected;

}  // namespace vesk::plugins::userdb::ldap::plugin_errors
