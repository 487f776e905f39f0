/*
 * Decides which store the settings code works on, and wraps copy steps in a read pass on the
 * source and a write batch on the target. The source is the resting state: TargetActive switches
 * away from it for one scope and its destructor switches back. Both wrappers run the step
 * unchanged when the store does not offer the interface.
 */
#include "cmd/app/app.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/read_pass.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/settingsdb/write_batch.hpp"

namespace vesk::cmd::app {

std::shared_ptr<plugins::settingsdb::Plugin> SourceSettings;
std::shared_ptr<plugins::settingsdb::Plugin> TargetSettings;
std::map<std::string, std::string> settParams;

void MakeSourceActive() { plugins::settingsdb::Settings.Set(SourceSettings); }

TargetActive::TargetActive() { plugins::settingsdb::Settings.Set(TargetSettings); }

TargetActive::~TargetActive() { MakeSourceActive(); }

namespace {

// The run's shared pass: whether a RunReadPass is alive, and the store whose pass it began.
bool runPassOpen = false;
std::shared_ptr<plugins::settingsdb::ReadPass> runPass;

}  // namespace

RunReadPass::RunReadPass() { runPassOpen = true; }

// Ends the shared pass if a step began one; without any such step runPass is still null.
RunReadPass::~RunReadPass() {
  if (runPass) runPass->EndReadPass();
  runPass.reset();
  runPassOpen = false;
}

StepFunc WithSourceReadPass(StepFunc step) {
  return [step = std::move(step)](const Context& ctx) -> Status {
    const auto pass = std::dynamic_pointer_cast<plugins::settingsdb::ReadPass>(SourceSettings);
    if (!pass) return step(ctx);
    if (runPassOpen) {
      // The shared pass begins with the first step that needs it and is reused by later ones; a
      // changed source store ends the old pass first.
      if (runPass != pass) {
        if (runPass) runPass->EndReadPass();
        runPass.reset();
        if (auto st = pass->BeginReadPass(ctx); !st) return Fail(common::trace::Trace(st.error()));
        runPass = pass;
      }
      return step(ctx);
    }
    if (auto st = pass->BeginReadPass(ctx); !st) return Fail(common::trace::Trace(st.error()));
    // Ends the pass on every way out of the step, an exception included.
    struct EndPass {
      plugins::settingsdb::ReadPass& pass;
      ~EndPass() { pass.EndReadPass(); }
    } end{*pass};
    return step(ctx);
  };
}

StepFunc WithTargetWriteBatch(StepFunc step) {
  return [step = std::move(step)](const Context& ctx) -> Status {
    const auto batch = std::dynamic_pointer_cast<plugins::settingsdb::WriteBatch>(TargetSettings);
    if (!batch) return step(ctx);
    batch->BeginWriteBatch();
    const Status st = step(ctx);
    // The batch is ended even after a failed step, so it does not stay open; the step's own error
    // is then reported ahead of the sending error.
    const Status sent = batch->EndWriteBatch(ctx);
    if (!st) return Fail(common::trace::Trace(st.error()));
    if (!sent) return Fail(common::trace::Trace(sent.error()));
    return {};
  };
}

// The batch is the inner wrapper, so its writes are sent before a pass begun for this step ends.
StepFunc CopyPass(StepFunc step) { return WithSourceReadPass(WithTargetWriteBatch(std::move(step))); }

}  // namespace vesk::cmd::app
