// For tests: the rows of a query on a database file, read on a connection of the test's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::testsupport::storepair {

// Each row's columns joined by "/", NULL as "NULL"; a failure is a test failure and no rows.
inline std::vector<std::string> QueryRows(const Context& ctx, common::sqlitedb::Conn& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto st = conn.Exec(ctx, sql, {}, [&](const common::sqlitedb::Stmt& s) -> Status {
    std::string row;
    for (int i = 0; i < s.ColumnCount(); ++i) {
      row += (i ? "/" : "") + s.At<std::optional<std::string>>(i).value().value_or("NULL");
    }
    out.push_back(row);
    return {};
  });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

// The same on the database file at `path`.
inline std::vector<std::string> QueryRows(const Context& ctx, const std::string& path, std::string_view sql) {
  auto conn = common::sqlitedb::Conn::OpenPath(path);
  EXPECT_TRUE(conn) << conn.error().Message();
  if (!conn) return {};
  return QueryRows(ctx, *conn, sql);
}

}  // namespace vesk::testsupport::storepair
