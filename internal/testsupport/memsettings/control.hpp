// The shared pieces of the in-memory store: the call log with the fault hook, and the state of
// its ban list, failed-login counters and named locks.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/common/timeutil/timeutil.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::testsupport::memsettings {

struct Store::Control {
  std::mutex mu;
  std::vector<Call> calls;
  Fault fault;

  Error Enter(std::string_view op, std::string_view key);
};

struct Store::Lists {
  struct Ban {
    common::timeutil::Time bannedAt;
    uint64_t seq = 0;  // order of bans made within the same instant
  };
  struct Counter {
    int64_t attempts = 0;
    common::timeutil::Time lastAttemptAt;
  };

  std::shared_ptr<Control> control;
  std::mutex mu;
  std::map<std::string, Ban> banned;
  uint64_t nextSeq = 0;
  std::map<std::string, Counter> failedAuth;
};

std::shared_ptr<settingsdb::BanList> NewBanList(std::shared_ptr<Store::Lists> lists);
std::shared_ptr<settingsdb::FailedAuthList> NewFailedAuthList(std::shared_ptr<Store::Lists> lists);

}  // namespace vesk::testsupport::memsettings
