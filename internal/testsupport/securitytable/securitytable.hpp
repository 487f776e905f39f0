// One table of cases for a settings store's ban list, failed-login counters and refresh-token
// sessions, run against any store through hooks that look at its database, so that every store
// is held to the same answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"

namespace vesk::testsupport::securitytable {

namespace settingsdb = plugins::settingsdb;

// The store under test, and how to look behind it.
struct Target {
  std::shared_ptr<settingsdb::Plugin> store;
  // Moves the time of the row of `ip` in "banned" or "failed_auth" to `seconds` before the
  // database's now.
  std::function<void(std::string_view table, std::string_view ip, int64_t seconds)> backdate;
  // How many whole seconds before the database's now that row's time lies; none without a row.
  std::function<std::optional<int64_t>(std::string_view table, std::string_view ip)> age;
  // Sets the store's wall clock.
  std::function<void(const common::timeutil::Time& now)> setNow;
  // Runs the store's purge of expired sessions.
  std::function<Status(const Context& ctx)> dropExpired;
  // Whether an error is the store's answer for a token without a session.
  std::function<bool(const Error& err)> notFound;
};

struct Case {
  std::string name;
  std::function<void(const Context& ctx, const Target& target)> run;
};

// The cases, in the order they run. They share the store: each one leaves the ban list and its
// own counters and sessions empty.
const std::vector<Case>& Cases();

// Runs every case with GoogleTest expectations.
void RunAll(const Context& ctx, const Target& target);

// Concurrent callers, each thread on the next of `stores` (objects over one database) in turn.
// `threads` threads count `calls` failed logins of `ip` each: every count from 1 to
// threads × calls must come back exactly once.
void ExpectEachFailureCountedOnce(const Context& ctx, const std::vector<std::shared_ptr<settingsdb::Plugin>>& stores,
                                  std::string_view ip, int threads, int calls);
// `threads` threads take each of `tokens` new sessions at the same moment: one of them must get
// it, the others an error that `notFound` accepts.
void ExpectEachTokenTakenOnce(const Context& ctx, const std::vector<std::shared_ptr<settingsdb::Plugin>>& stores,
                              int threads, int tokens, const std::function<bool(const Error& err)>& notFound);

}  // namespace vesk::testsupport::securitytable
