// The user-directory plug-in "pgsqlUserDB": users, nested groups and redirects in a PostgreSQL
// database, one database per configured source.
#pragma once

#include <memory>
#include <string_view>

#include "internal/plugins/userdb/pgsql/pool/pool.hpp"
#include "internal/plugins/userdb/unimplemented.hpp"

namespace vesk::plugins::userdb::pgsql {

inline constexpr std::string_view Name = "pgsqlUserDB";
inline constexpr int PType = base::PTypeUserDB;
inline constexpr std::string_view Desc = "PostgreSQL User DB";
// The root of the plug-in's settings, "plugins|<kind>|<name>": the sources are listed under
// "<root>|SourceIDs", each source's record under "<root>|<source id>|<field>".
inline constexpr std::string_view sdbPluginRoot = "plugins|1|pgsqlUserDB";

// The settings record is a userdb::ConnParams. The plug-in keeps no copy of it: every call reads
// the active settings store. Safe to call from any thread.
// Every directory operation is still the traced "not implemented" of Unimplemented.
class pgsqlUserDB final : public Unimplemented {
 public:
  // --- Identity and settings ---------------------------------------------------------------
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  // Makes the empty table of source pools; opens no database; true.
  bool Init(const Context& ctx) override;
  // Host "localhost", Port 5432, Db "vesk_userdb", User "postgres", MaxConn 5, the rest empty.
  Result<base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  // tools::GetSettings with the plug-in's root.
  Result<base::SettingsRecord> GetSettings(const Context& ctx, std::string_view sourceId) override;
  // tools::SetSettings of a ConnParams; any other record is refused with "wrong type".
  Status SetSettings(const Context& ctx, std::string_view sourceId,
                     const base::SettingsRecord& settings) override;
  // tools::DelSettings; the source's database and open connections are not touched.
  Status DelSettings(const Context& ctx, std::string_view sourceId) override;

 private:
  // The sources' connection pools, made by Init.
  std::shared_ptr<pool::Pool> pool;
};

}  // namespace vesk::plugins::userdb::pgsql
