// The schema-migration runner: applies pending up migrations in version order, or takes every
// applied one back, one locked step per migration, keeping the version in the version table.
// Each step is one transaction holding the migration and its new version, so a step that fails
// or is interrupted leaves the version where it was and a later run simply tries it again.
// A database already at the last version is "no change", which is success.
#pragma once

#include <optional>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/migrate/driver.hpp"
#include "internal/common/migrate/source.hpp"

namespace vesk::common::migrate {

// The version table says a migration failed part-way (only a runner that committed its steps in
// pieces leaves that); an operator must repair the schema and the row before migrations can run
// again. Matched with Is; the error's text names the version.
extern const Error ErrDirty;
// Another runner held the lock longer than the lock timeout.
extern const Error ErrLockTimeout;

struct Outcome {
  std::optional<uint64_t> from;  // the version before the run
  std::optional<uint64_t> to;    // the version after it
  int applied = 0;               // migrations run
  bool NoChange() const { return applied == 0; }
};

// Applies every migration above the recorded version. Fails on a dirty version, on a recorded
// version the source does not know (or cannot read: its read error is returned), and with the
// first failing step's error; steps before it stay applied. A script that cannot be read fails
// its step before the version is touched, so it leaves no dirty version behind.
Result<Outcome> Up(const Context& ctx, Driver& driver, const Source& source);
// Runs the down migrations from the recorded version back to the first; afterwards no version is
// recorded (the version table stays, empty).
Result<Outcome> Down(const Context& ctx, Driver& driver, const Source& source);

}  // namespace vesk::common::migrate
