// The product's built-in plug-ins. Each line makes one new, empty plug-in object; keep the order.

#include "internal/loader/builtin_plugins.hpp"

#include <memory>

#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"

namespace vesk::loader {

std::vector<PluginFactory> BuiltinPluginFactories() {
  return {
      // 1. jsonFileUserDB (internal/plugins/userdb/jsonfile)
      // 2. ldapUserDB (internal/plugins/userdb/ldap)
      // 3. pgsqlUserDB (internal/plugins/userdb/pgsql)
      // 4. sqliteSettingsDB (internal/plugins/settingsdb/sqlite)
      // 5. pgsqlSettingsDB (internal/plugins/settingsdb/pgsql)
      // 6. pgsqlSmtpQueue (internal/plugins/smtpqueue/pgsql)
      // 7. sqliteFilesSmtpQueue (internal/plugins/smtpqueue/sqlitefiles)
      [] { return std::make_shared<plugins::mailstorage::maildir::maildirStorage>(); },  // 8.
      [] { return std::make_shared<plugins::mailstorage::pgsql2::pgStorage>(); },  // 9.
  };
}

}  // namespace vesk::loader
