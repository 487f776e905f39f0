// The product's built-in plug-ins. Each line makes one new, empty plug-in object; keep the order.

#include "internal/loader/builtin_plugins.hpp"

#include "internal/plugins/userdb/jsonfile/jsonfile.hpp"
#include "internal/plugins/userdb/ldap/ldap.hpp"
#include "internal/plugins/userdb/pgsql/pgsql.hpp"

namespace vesk::loader {

std::vector<PluginFactory> BuiltinPluginFactories() {
  return {
      [] { return std::make_shared<plugins::userdb::jsonfile::jsonUserDB>(); },  // 1.
      [] { return std::make_shared<plugins::userdb::ldap::ldapUserDB>(); },      // 2.
      [] { return std::make_shared<plugins::userdb::pgsql::pgsqlUserDB>(); },    // 3.
      // 4. sqliteSettingsDB (internal/plugins/settingsdb/sqlite)
      // 5. pgsqlSettingsDB (internal/plugins/settingsdb/pgsql)
      // 6. pgsqlSmtpQueue (internal/plugins/smtpqueue/pgsql)
      // 7. sqliteFilesSmtpQueue (internal/plugins/smtpqueue/sqlitefiles)
      // 8. maildirStorage (internal/plugins/mailstorage/maildir)
      // 9. pgStorage (internal/plugins/mailstorage/pgsql2)
  };
}

}  // namespace vesk::loader
