// Test helpers of the file queue's tests: a queue in a temporary folder with an in-memory
// settings store, and looks at its database and files.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/storepair/query_rows.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles::testutil {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

inline const std::string kKey = "plugins|3|sqliteFilesSmtpQueue|SMTPQueueDir";

// The message of an error without its trace lines.
inline std::string Text(const Error& err) { return err ? common::trace::UnTrace(err).Message() : "no error"; }

// Rows of a query, columns joined by "/", NULL as "NULL".
inline Strings Rows(common::sqlitedb::Conn& conn, std::string_view sql) {
  return testsupport::storepair::QueryRows(Context::Background(), conn, sql);
}

inline unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A fresh temporary folder, an in-memory settings store made active, and a queue object.
class QueueDirTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("vesk-filequeue-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir);
    q.Init(ctx);
  }
  void TearDown() override {
    q.Close(ctx);
    fs::remove_all(dir);
  }

  // Opens the queue in `queueDir` (stored as the setting first).
  Status OpenIn(const fs::path& queueDir) {
    if (auto st = store->SetString(ctx, kKey, queueDir.string()); !st) return st;
    return q.Open(ctx);
  }

  const Context ctx = Context::Background();
  std::shared_ptr<testsupport::memsettings::Store> store = std::make_shared<testsupport::memsettings::Store>();
  testsupport::memsettings::ScopedActive active{store};
  fs::path dir;
  sqlitefilesQ q;
};

}  // namespace vesk::plugins::smtpqueue::sqlitefiles::testutil
