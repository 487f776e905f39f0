// Test fixtures of the Maildir folder code: a fresh directory per test, and for the folder-index
// tests its index opened through GetInfoDB, rows read back as text and SQLite's own checks.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/sqlitedb/conn.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/info_db.hpp"
#include "internal/plugins/mailstorage/maildir/sql/sql.hpp"

namespace vesk::plugins::mailstorage::maildir::testfixture {

using common::sqlitedb::Conn;
using Rows = std::vector<std::vector<std::string>>;

// A new, empty directory for each test, removed after it.
class TempDirTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / fmt::format("vesk-maildir-{}-{}", getpid(), std::random_device{}());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  Context ctx = Context::Background();
};

class IndexTest : public TempDirTest {
protected:
  void TearDown() override {
    sql::SetClock(nullptr);
    TempDirTest::TearDown();
  }

  // The index of `folder` (the test's directory by default).
  Conn open(const std::filesystem::path& folder = {}) {
    auto conn = mbox::GetInfoDB(ctx, (folder.empty() ? dir : folder).string());
    if (!conn) ADD_FAILURE() << conn.error().Message();
    return conn ? std::move(*conn) : Conn::OpenURI("file::memory:").value();
  }

  // Every row of `sql`, each column as text ("NULL" for NULL).
  Rows rows(Conn& conn, std::string_view sql, const common::sqlitedb::Args& args = {}) {
    Rows out;
    auto st = conn.Exec(ctx, sql, args, [&](const common::sqlitedb::Stmt& s) -> Status {
      auto& row = out.emplace_back();
      for (int i = 0; i < s.ColumnCount(); ++i) row.push_back(s.At<std::optional<std::string>>(i)->value_or("NULL"));
      return {};
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  // SQLite's own checks: the file is sound and every foreign key points at a row.
  void expectSound(Conn& conn) {
    EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(rows(conn, "PRAGMA foreign_key_check"), Rows{});
  }
};

}  // namespace vesk::plugins::mailstorage::maildir::testfixture
