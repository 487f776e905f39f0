#include "internal/common/migrate/runner.hpp"

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::migrate {

const Error ErrDirty = NewError("dirty database version");
const Error ErrLockTimeout = NewError("timeout: can't acquire the migration lock");

namespace {

enum class Direction { Up, Down };

Error dirtyError(const VersionState& st) {
  return trace::Trace(WrapError(
      fmt::format("dirty database version {}: a migration failed part-way under an earlier runner; repair the "
                  "schema and the version row, then migrate again",
                  st.version ? fmt::format("{}", *st.version) : std::string("(none)")),
      ErrDirty));
}

// Whether the source knows the recorded version, as a migration of either direction. A read
// that fails for another reason than a missing file (a template that does not render) is that
// failure, not an unknown version.
Status known(const Source& source, uint64_t version) {
  auto up = source.ReadUp(version);
  if (up) return {};
  auto down = source.ReadDown(version);
  if (down) return {};
  if (!Is(up.error(), ErrNotExist)) return Fail(trace::Trace(up.error()));
  if (!Is(down.error(), ErrNotExist)) return Fail(trace::Trace(down.error()));
  return Fail(trace::Errorf("no migration found for the recorded version {}", version));
}

// The script of a step; a version without a file of this direction just moves the version.
Result<Script> scriptOf(const Source& source, uint64_t version, Direction dir) {
  auto script = dir == Direction::Up ? source.ReadUp(version) : source.ReadDown(version);
  if (script) return script;
  if (Is(script.error(), ErrNotExist)) return Script{fmt::format("{} (no file)", version), ""};
  return Fail(trace::Trace(script.error()));
}

struct Step {
  uint64_t run;                    // the migration whose script runs
  std::optional<uint64_t> result;  // the version recorded afterwards
};

// The next step from `current`, or none when there is nothing left to do.
Result<std::optional<Step>> nextStep(const Source& source, std::optional<uint64_t> current, Direction dir) {
  if (dir == Direction::Up) {
    auto next = current ? source.Next(*current) : source.First();
    if (!next) {
      if (Is(next.error(), ErrNotExist)) return std::nullopt;
      return Fail(trace::Trace(next.error()));
    }
    return Step{*next, *next};
  }
  if (!current) return std::nullopt;
  auto prev = source.Prev(*current);
  if (!prev && !Is(prev.error(), ErrNotExist)) return Fail(trace::Trace(prev.error()));
  return Step{*current, prev ? std::optional<uint64_t>(*prev) : std::nullopt};
}

// Takes the lock, reads the version and runs one step; false when there was nothing left.
Result<bool> runStep(const Context& ctx, Driver& driver, const Source& source, Direction dir, Outcome& out,
                     bool first) {
  if (auto st = driver.Lock(ctx); !st) return Fail(trace::Trace(st.error()));
  auto fail = [&](const Error& err) -> Result<bool> {
    driver.Abort(ctx);
    return Fail(trace::Trace(err));
  };
  auto state = driver.Version(ctx);
  if (!state) return fail(state.error());
  if (first) out.from = out.to = state->version;
  if (state->dirty) return fail(dirtyError(*state));
  if (state->version) {
    if (auto st = known(source, *state->version); !st) return fail(st.error());
  }
  auto step = nextStep(source, state->version, dir);
  if (!step) return fail(step.error());
  if (!*step) {
    if (auto st = driver.Unlock(ctx); !st) return fail(st.error());
    return false;
  }
  auto script = scriptOf(source, (*step)->run, dir);
  if (!script) return fail(script.error());
  // The version goes into the step's transaction first, so the migration's own COMMIT, or the
  // driver's at the end of the step, commits both together: a step that fails or is cut off
  // leaves the version where it was, never half-applied or dirty.
  if (auto st = driver.SetVersion(ctx, (*step)->result, false); !st) return fail(st.error());
  if (auto st = driver.Run(ctx, *script); !st) {
    return fail(WrapError(fmt::format("migration {} failed: {}", script->identifier, trace::UnTrace(st.error()).Message()),
                          st.error()));
  }
  if (auto st = driver.Unlock(ctx); !st) return fail(st.error());
  out.to = (*step)->result;
  ++out.applied;
  return true;
}

Result<Outcome> run(const Context& ctx, Driver& driver, const Source& source, Direction dir) {
  Outcome out;
  for (bool first = true;; first = false) {
    auto more = runStep(ctx, driver, source, dir, out, first);
    if (!more) return Fail(trace::Trace(more.error()));
    if (!*more) return out;
  }
}

}  // namespace

Result<Outcome> Up(const Context& ctx, Driver& driver, const Source& source) {
  auto out = run(ctx, driver, source, Direction::Up);
  if (!out) return Fail(trace::Trace(out.error()));
  return out;
}

Result<Outcome> Down(const Context& ctx, Driver& driver, const Source& source) {
  auto out = run(ctx, driver, source, Direction::Down);
  if (!out) return Fail(trace::Trace(out.error()));
  return out;
}

}  // namespace vesk::common::migrate
