// The fixture of the directory SQL tests: a migrated database of its own behind a source "src"
// of a pool table, and plain-SQL readers that show what landed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/userdb/pgsql/pool/pool.hpp"
#include "internal/plugins/userdb/pgsql/sql/records_fixture_test.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/types/directory.hpp"

namespace vesk::plugins::userdb::pgsql::sql {

// A time no edit of a test writes: rows set to it show whether an edit touched updated_at.
inline constexpr const char* kPast = "2001-02-03 04:05:06+00";

class SqlTest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override;

  // Each row of the statement as its columns joined by "|" (NULL as "NULL").
  std::vector<std::string> Rows(const std::string& sql, const common::pgdb::Params& params = {});
  // The single value of the statement.
  std::string One(const std::string& sql, const common::pgdb::Params& params = {});
  void Exec(const std::string& sql, const common::pgdb::Params& params = {});
  // Every row of every directory table, for comparing before and after a failed call.
  std::vector<std::string> Snapshot();
  // Inserts a user with its main address and alternates; its id.
  std::string AddUser(const std::string& email, const std::vector<std::string>& alternates = {},
                      const std::string& name = "User");
  std::string AddGroup(const std::string& name, const std::string& email,
                       const std::vector<std::string>& alternates = {});
  std::string AddRedirect(const std::string& name, const std::string& email,
                          const std::vector<std::string>& destinations);

  static constexpr const char* kSource = "src";
  const Context ctx = Context::Background();
  std::shared_ptr<testsupport::memsettings::Store> store = std::make_shared<testsupport::memsettings::Store>();
  std::optional<testsupport::memsettings::ScopedActive> active;
  std::unique_ptr<pool::Pool> registry;
  std::shared_ptr<common::pgdb::Pool> pool;  // the source's pool
};

}  // namespace vesk::plugins::userdb::pgsql::sql
