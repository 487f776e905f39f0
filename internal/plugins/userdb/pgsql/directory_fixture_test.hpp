// The fixture of the plug-in's directory tests: a database of its own behind the source "src"
// (master users: the group "top"), migrated through the plug-in and, for the tests that ask,
// filled with testdata/directory.sql; a superuser connection that loads and reads plain SQL.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/pgdb/conn.hpp"
#include "internal/plugins/userdb/pgsql/pgsql.hpp"
#include "internal/plugins/userdb/pgsql/sql/records_fixture_test.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::plugins::userdb::pgsql {

using sql::Strings;

class DirectoryTest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override;
  void TearDown() override;

  // Loads testdata/directory.sql.
  void LoadFixture();
  // The source's record as the fixture writes it (superuser, MasterUsersGroup "top").
  ConnParams Params() const;
  void SetParams(const std::string& sourceId, const ConnParams& p);
  // Each row of the statement as its columns joined by "|" (NULL as "NULL").
  Strings Rows(const std::string& sql, const common::pgdb::Params& params = {});
  std::string One(const std::string& sql, const common::pgdb::Params& params = {});
  void Exec(const std::string& sql);
  // Every row of every directory table, for comparing before and after a failed call.
  Strings Snapshot();
  // A login role with a password that may read and write the directory's tables but create
  // nothing; dropped when the test ends.
  std::string LimitedRole(const std::string& password);
  // The ids of the live server sessions of `role`, sorted.
  Strings Sessions(const std::string& role);

  static constexpr const char* kSource = "src";
  const Context ctx = Context::Background();
  std::shared_ptr<testsupport::memsettings::Store> store = std::make_shared<testsupport::memsettings::Store>();
  std::optional<testsupport::memsettings::ScopedActive> active;
  pgsqlUserDB udb;
  std::optional<common::pgdb::Conn> admin;
  std::vector<std::string> roles;
};

// The fixture with testdata/directory.sql loaded.
class FilledDirectoryTest : public DirectoryTest {
protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    LoadFixture();
  }
};

}  // namespace vesk::plugins::userdb::pgsql
