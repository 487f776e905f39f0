// The file queue "sqliteFilesSmtpQueue" of a single node: queue items, the duplicate-delivery map
// and the moderated senders in one SQLite database, each queued message's bytes in a spool file
// of its own. This file holds the plug-in object, its identity and settings, opening the
// database and the directory test.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/common/sqlitedb/pool.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/smtpqueue/unimplemented.hpp"
#include "internal/plugins/smtpqueue/records.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {

inline constexpr std::string_view Name = "sqliteFilesSmtpQueue";
inline constexpr std::string_view Desc = "Sqlite metadata and message files";
inline constexpr int PType = base::PTypeSmtpQueue;
// "plugins|3|sqliteFilesSmtpQueue": the plug-in's one setting is "<root>|SMTPQueueDir".
extern const std::string sdbPluginRoot;

// All operations may run from many threads at once; those on the held database run one at a
// time, since it has one connection.
class sqlitefilesQ final : public Unimplemented {
public:
  sqlitefilesQ() = default;
  ~sqlitefilesQ() override;

  // --- Identity and settings (the key is ignored: a queue has one record) -----------------
  Status DelSettings(const Context& ctx, std::string_view key) override;  // does nothing
  Result<std::string> GetDesc(const Context& ctx) override;
  // The data directory of the main configuration followed by "/queue".
  Result<base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  // A PathParams read from the active settings store.
  Result<base::SettingsRecord> GetSettings(const Context& ctx, std::string_view key) override;
  bool Init(const Context& ctx) override;  // nothing to prepare; true
  // Writes a PathParams into the active settings store; any other record is an error and writes
  // nothing.
  Status SetSettings(const Context& ctx, std::string_view key,
                     const base::SettingsRecord& settings) override;

  // --- Database ---------------------------------------------------------------------------
  // Tests whether `dir` can hold a queue: makes it, writes and removes a file "temp.file" and a
  // database "temp.sqlite3" with a table in it. The other values are ignored; nothing of the
  // object or its settings changes. Failures to make the directory or the file come untraced.
  Status Check(const Context& ctx, std::string_view dir, std::string_view host, std::string_view db,
               std::string_view user, std::string_view password, int64_t maxConn,
               int64_t port) override;
  // Closes the held database, if any.
  Status Close(const Context& ctx) override;
  // Nothing to give back: this queue hands out no claims. Always succeeds.
  Status FinishProcess(const Context& ctx) override;
  // "": the queue has no database server.
  Result<std::string> GetHost(const Context& ctx) override;
  // Opens the configured queue database (see getQueueDB) and holds it until Close; a failure
  // leaves no database held.
  Status Open(const Context& ctx) override;

  // Kept for callers of the old command interface: always the traced "deprecated".
  Status Do(const Context& ctx, std::string_view command,
            const std::map<std::string, std::any>& args);

private:
  friend struct SqlitefilesQTestPeer;

  mutable std::mutex mu_;  // guards db
  // The database opened by Open, one connection; none before Open, after a failed Open and
  // after Close.
  std::shared_ptr<common::sqlitedb::Pool> db;
};

}  // namespace vesk::plugins::smtpqueue::sqlitefiles
