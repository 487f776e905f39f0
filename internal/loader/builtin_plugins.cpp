// The product's built-in plug-ins. Each line makes one new, empty plug-in object; keep the order.

#include "internal/loader/builtin_plugins.hpp"

#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"

namespace vesk::loader {

std::vector<PluginFactory> BuiltinPluginFactories() {
  return {
      // 1. jsonFileUserDB (internal/plugins/userdb/jsonfile)
      // 2. ldapUserDB (internal/plugins/userdb/ldap)
      // 3. pgsqlUserDB (internal/plugins/userdb/pgsql)
      // 4. sqliteSettingsDB (internal/plugins/settingsdb/sqlite)
      // 5. pgsqlSettingsDB (internal/plugins/settingsdb/pgsql)
      [] { return std::make_shared<plugins::smtpqueue::pgsql::pgsqlQ>(); },              // 6.
      [] { return std::make_shared<plugins::smtpqueue::sqlitefiles::sqlitefilesQ>(); },  // 7.
      // 8. maildirStorage (internal/plugins/mailstorage/maildir)
      // 9. pgStorage (internal/plugins/mailstorage/pgsql2)
  };
}

}  // namespace vesk::loader
