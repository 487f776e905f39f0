// The product's built-in plug-ins. Each line makes one new, empty plug-in object; keep the order.

#include "internal/loader/builtin_plugins.hpp"

#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"
#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"
#include "internal/plugins/userdb/jsonfile/jsonfile.hpp"
#include "internal/plugins/userdb/ldap/ldap.hpp"
#include "internal/plugins/userdb/pgsql/pgsql.hpp"

namespace vesk::loader {

std::vector<PluginFactory> BuiltinPluginFactories() {
  return {
      // 1. jsonFileUserDB (internal/plugins/userdb/jsonfile)
      [] { return std::make_shared<plugins::userdb::jsonfile::jsonUserDB>(); },
      // 2. ldapUserDB (internal/plugins/userdb/ldap)
      [] { return std::make_shared<plugins::userdb::ldap::ldapUserDB>(); },
      // 3. pgsqlUserDB (internal/plugins/userdb/pgsql)
      [] { return std::make_shared<plugins::userdb::pgsql::pgsqlUserDB>(); },
      // 4. sqliteSettingsDB (internal/plugins/settingsdb/sqlite)
      [] { return plugins::settingsdb::sqlite::New(); },
      // 5. pgsqlSettingsDB (internal/plugins/settingsdb/pgsql)
      [] { return plugins::settingsdb::pgsql::New(); },
      // 6. pgsqlSmtpQueue (internal/plugins/smtpqueue/pgsql)
      [] { return std::make_shared<plugins::smtpqueue::pgsql::pgsqlQ>(); },
      // 7. sqliteFilesSmtpQueue (internal/plugins/smtpqueue/sqlitefiles)
      [] { return std::make_shared<plugins::smtpqueue::sqlitefiles::sqlitefilesQ>(); },
      // 8. maildirStorage (internal/plugins/mailstorage/maildir)
      [] { return plugins::mailstorage::maildir::New(); },
      // 9. pgStorage (internal/plugins/mailstorage/pgsql2)
      [] { return plugins::mailstorage::pgsql2::New(); },
  };
}

}  // namespace vesk::loader
