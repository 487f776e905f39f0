// The settings-migration command: its five flags and the fixed sequence of steps that copies the
// settings from the configured store into the PostgreSQL store named on the command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "internal/common/cli/cli.hpp"
#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::cmd::app {

// Set once by the flag parsing, then only read.
extern std::string host;
extern int64_t port;
extern std::string dbname;
extern std::string user;
extern std::string pass;

// The command-line application; its action runs every step with `rootCtx`.
common::cli::App New(const Context& rootCtx);

// One step of the sequence and the line written after it succeeds (none when empty).
struct Step {
  std::function<Status(const Context&)> run;
  std::string doneLine;
};

// Runs the steps in order, writing each done line (flushed) to `out`; the first failure is
// returned traced and no later step runs.
Status RunSteps(const Context& ctx, std::span<const Step> steps, std::FILE* out = stdout);

// The steps of the command, in the order they run.
Status initComponents(const Context& ctx);
Status copyGeneralSettings(const Context& ctx);
Status copyLists(const Context& ctx);
Status copyQueue(const Context& ctx);
Status copyUserDBs(const Context& ctx);
Status copyMailstorages(const Context& ctx);
Status saveCfg(const Context& ctx);

}  // namespace vesk::cmd::app
