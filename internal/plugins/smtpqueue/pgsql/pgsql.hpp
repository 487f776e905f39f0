// The PostgreSQL SMTP queue "pgsqlSmtpQueue": the outgoing mail of every node of a cluster in one
// PostgreSQL database. This file holds the plug-in object, its identity and settings, opening the
// database with its migrations, the connection test and the ping-before-use with reconnect.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/common/pgdb/pool.hpp"
#include "internal/common/pgdb/reconnect.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/smtpqueue/unimplemented.hpp"
#include "internal/plugins/smtpqueue/records.hpp"

namespace vesk::plugins::smtpqueue::pgsql {

inline constexpr std::string_view Name = "pgsqlSmtpQueue";
inline constexpr std::string_view Desc = "PostgreSQL smtp queue";
inline constexpr int PType = base::PTypeSmtpQueue;
// "plugins|3|pgsqlSmtpQueue": every setting of this plug-in is "<root>|<field>".
extern const std::string sdbPluginRoot;

// The text of a ping that fails within the cool-down after a failed reconnect.
inline constexpr std::string_view kReconnectWaitText =
    "previous reconnect attempt failed. waiting reconnect timeout";

// The pool and the settings record (ConnParams) are shared by every caller; all operations may
// run from many threads at once.
class pgsqlQ final : public Unimplemented {
public:
  // `now` is the clock of the reconnect cool-down; null: the steady clock.
  explicit pgsqlQ(common::pgdb::ReconnectOptions::SteadyNow now = nullptr);
  ~pgsqlQ() override;

  // --- Identity and settings (the key is ignored: a queue has one record) -----------------
  Status DelSettings(const Context& ctx, std::string_view key) override;  // does nothing
  Result<std::string> GetDesc(const Context& ctx) override;
  // Host "localhost", Port 5432, Db "vesk_smtp_queue", User "postgres", Pass "", MaxConn 5,
  // MaxQueueItems 20.
  Result<base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  // A ConnParams read from the active settings store.
  Result<base::SettingsRecord> GetSettings(const Context& ctx, std::string_view key) override;
  // Copies the node identifier of the system configuration; opens nothing. Always true.
  bool Init(const Context& ctx) override;
  // Writes a ConnParams into the active settings store, MaxConn raised to at least 3; any other
  // record is an error and writes nothing.
  Status SetSettings(const Context& ctx, std::string_view key,
                     const base::SettingsRecord& settings) override;

  // --- Database ---------------------------------------------------------------------------
  // Tests connection values without storing them: creates and drops a table "foo_bar" in one
  // transaction on a pool of its own. `dir` is ignored.
  Status Check(const Context& ctx, std::string_view dir, std::string_view host, std::string_view db,
               std::string_view user, std::string_view password, int64_t maxConn,
               int64_t port) override;
  // Closes the pool, if any; the next ping reconnects. Always succeeds.
  Status Close(const Context& ctx) override;
  // The Host setting.
  Result<std::string> GetHost(const Context& ctx) override;
  // Reads the stored settings, makes a new pool from them and migrates the database.
  Status Open(const Context& ctx) override;

  // Kept for callers of the old command interface: always the traced "deprecated".
  Status Do(const Context& ctx, std::string_view command,
            const std::map<std::string, std::any>& args);

private:
  friend struct PgsqlQTestPeer;

  // A usable pool for the queue operations: creates it from the last Open's values when there is
  // none, and after a failed ping closes it and connects and migrates anew, at most once per
  // cool-down of 5 seconds while the server stays unreachable. A ping that failed because `ctx`
  // ended is returned as it is, without a reconnect.
  Result<std::shared_ptr<common::pgdb::Pool>> ping(const Context& ctx);

  common::pgdb::ReconnectingPool conn;
  mutable std::mutex mu_;  // guards nodeId
  std::string nodeId;
};

}  // namespace vesk::plugins::smtpqueue::pgsql
