/*
 * Builds the migration command and runs it step by step. New gives the flag parser the addresses
 * of the five globals below, so the parsed values land there before the action starts the steps.
 * The action opens one shared read pass, lists the steps and hands them to RunSteps, whose result
 * is the result of the command.
 */
#include "cmd/app/app.hpp"

#include <array>

#include "internal/common/trace/trace.hpp"

namespace vesk::cmd::app {

std::string host;
int64_t port = 0;
std::string dbname;
std::string user;
std::string pass;

Status RunSteps(const Context& ctx, std::span<const Step> steps, std::FILE* out) {
  for (const auto& step : steps) {
    if (auto st = step.run(ctx); !st) return Fail(common::trace::Trace(st.error()));
    // With an empty line `out` is not touched, so it may be null when no step has a line.
    if (!step.doneLine.empty()) {
      std::fputs((step.doneLine + "\n").c_str(), out);
      std::fflush(out);
    }
  }
  return {};
}

common::cli::App New(const Context& rootCtx) {
  using common::cli::Flag;
  common::cli::App a;
  a.usage = "Vesk mail server migrate settings_db utility";
  a.flags = {
      {.name = "host", .alias = "s", .usage = "db server host", .required = true, .stringTarget = &host},
      {.name = "port", .alias = "p", .usage = "db server port", .type = Flag::Type::Int64, .required = true,
       .int64Target = &port},
      {.name = "dbname", .alias = "d", .usage = "db name", .required = true, .stringTarget = &dbname},
      {.name = "user", .alias = "u", .usage = "db user", .required = true, .stringTarget = &user},
      {.name = "pass", .alias = "w", .usage = "db password", .required = true, .stringTarget = &pass},
  };
  // The framework's per-run context is not used: every step runs with the root context.
  a.action = [rootCtx](const Context&) -> Status {
    // Declared ahead of the steps so that it outlives RunSteps: the pass ends on return, after a
    // failed step too.
    const RunReadPass onePass;
    const std::array<Step, 7> steps = {{
        {initComponents, ""},
        {CopyPass(copyGeneralSettings), "general settings copied"},
        {CopyPass(copyLists), "lists copied"},
        {CopyPass(copyQueue), "queue settings copied"},
        {CopyPass(copyUserDBs), "userdb settings copied"},
        {CopyPass(copyMailstorages), "mailstorages settings copied"},
        {saveCfg, "new config saved"},
    }};
    return RunSteps(rootCtx, steps);
  };
  return a;
}

}  // namespace vesk::cmd::app
