// Where the long jobs of the mail storages (mailbox export, permanent deletion) keep their state:
// the active settings store.
#pragma once

#include "internal/common/helpers/jobtasks/jobtasks.hpp"

namespace vesk::plugins::settingsdb {

// Reads and writes through the store active at the moment of each call (GetString, SetString);
// with none active, each call fails with ErrNoSettingsDB.
common::helpers::jobtasks::StateStore JobStateStore();

}  // namespace vesk::plugins::settingsdb
