// The settings-migration command: its five flags and the fixed sequence of steps that copies the
// settings from the configured store into the PostgreSQL store named on the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/cli/cli.hpp"
#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"

namespace vesk::cmd::app {

// Set once by the flag parsing, then only read.
extern std::string host;
extern int64_t port;
extern std::string dbname;
extern std::string user;
extern std::string pass;

// The two stores of the run, set by initComponents, and the target's open parameters, which
// saveCfg writes into the system configuration.
extern std::shared_ptr<plugins::settingsdb::Plugin> SourceSettings;
extern std::shared_ptr<plugins::settingsdb::Plugin> TargetSettings;
extern std::map<std::string, std::string> settParams;

// The switching rule of the copy steps: a step reads with the source active; once it makes the
// target active for its writes, the source is active again on every way out.
void MakeSourceActive();
class TargetActive {
public:
  TargetActive();
  ~TargetActive();
  TargetActive(const TargetActive&) = delete;
  TargetActive& operator=(const TargetActive&) = delete;
};

// The command-line application; its action runs every step with `rootCtx`.
common::cli::App New(const Context& rootCtx);

using StepFunc = std::function<Status(const Context&)>;

// One step of the sequence and the line written after it succeeds (none when empty).
struct Step {
  StepFunc run;
  std::string doneLine;
};

// `step` with the source answering its reads from one scan of the store when the store can
// (settingsdb::ReadPass): reading a large store stays linear in its size. While a RunReadPass
// is alive, the steps share one scan: the first step begins it and leaves it open.
StepFunc WithSourceReadPass(StepFunc step);

// The scope of a run whose copy steps share one read pass of the source, which the run only
// reads: its end ends the pass, on every way out. One at a time, on the thread that runs the
// steps.
class RunReadPass {
public:
  RunReadPass();
  ~RunReadPass();
  RunReadPass(const RunReadPass&) = delete;
  RunReadPass& operator=(const RunReadPass&) = delete;
};

// `step` with the target collecting its writes when it can (settingsdb::WriteBatch): they go in
// groups, each one transaction on one round trip. What the step wrote before a failure of its own
// is still sent; the step's error wins over that sending's.
StepFunc WithTargetWriteBatch(StepFunc step);
// A copy step as the command runs it: WithSourceReadPass over WithTargetWriteBatch.
StepFunc CopyPass(StepFunc step);

// Runs the steps in order, writing each done line (flushed) to `out`; the first failure is
// returned traced and no later step runs.
Status RunSteps(const Context& ctx, std::span<const Step> steps, std::FILE* out = stdout);

// Ends the run without an error line: the system configuration names no store to copy from, or
// names the target's kind itself. The entry writes the text alone and exits with status 1.
extern const Error ErrNoSourceStore;

// Ends the run's background work; call after cancelling the root context, before the process
// ends. Closes every settings store and SMTP queue, then lets go of the stores, the active store
// and the registry, whose plug-ins join their threads as they are destroyed.
void Shutdown();

// Builds the plug-in registry; the entry sets it to the loader of the built-in plug-ins.
using LoadPluginsFunc = std::function<Status(const Context&)>;
extern LoadPluginsFunc LoadPluginsForRun;

// How long the run waits for any one answer of the target database: a statement, a script or a
// group of statements sent at once. Past it the run ends with "no answer from host=... port=...
// within ...". The environment variable, a duration such as "60s" or "500ms", replaces the
// default.
inline constexpr std::chrono::seconds kAnswerTimeout{60};
inline constexpr std::string_view kAnswerTimeoutVariable = "VESK_MIGRATE_ANSWER_TIMEOUT";
// kAnswerTimeout, or the variable's duration; an unreadable or non-positive value fails.
Result<std::chrono::milliseconds> AnswerTimeout();

Result<bool> initSourceSettings(const Context& ctx);
Status initTargetSettings(const Context& ctx);

// The steps of the command, in the order they run.
Status initComponents(const Context& ctx);
Status copyGeneralSettings(const Context& ctx);
Status copyLists(const Context& ctx);
Status copyQueue(const Context& ctx);
Status copyUserDBs(const Context& ctx);
Status copyMailstorages(const Context& ctx);
Status saveCfg(const Context& ctx);

// Parts of the steps, run in this order by their step.
Status copyGenSrv(const Context& ctx);
Status copyGenSmtp(const Context& ctx);
Status copyGenQueueAndLMTP(const Context& ctx);
Status copyGenImap(const Context& ctx);
Status copyGenWebSmapAvTransportEnc(const Context& ctx);
Status copyGenAuth(const Context& ctx);
Status copyGenSystemLogReports(const Context& ctx);
Status copyHttpCals(const Context& ctx);
Status copyGreylist(const Context& ctx);
Status copyBlackWhite(const Context& ctx);

}  // namespace vesk::cmd::app
