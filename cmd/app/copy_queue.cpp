// The queue step: the configured SMTP queue's own settings, through the queue plug-in.
#include "cmd/app/app.hpp"
#include "cmd/app/plugin_lookup.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/smtpqueue/plugin.hpp"
#include "internal/settings/settings.hpp"

namespace vesk::cmd::app {

using common::trace::Trace;

Status copyQueue(const Context& ctx) {
  MakeSourceActive();
  auto name = settings::System.SmtpQueue.Get(ctx);
  if (!name) return Fail(Trace(name.error()));
  // No configured queue counts as success, and the target is left untouched.
  if (name->empty()) return {};
  auto queue = pluginOf<plugins::smtpqueue::Plugin>(ctx, *name, plugins::base::PTypeSmtpQueue);
  if (!queue) return Fail(Trace(queue.error()));
  // Has to run while the source is active; the empty key stands for the queue's single record.
  auto record = (*queue)->GetSettings(ctx, "");
  if (!record) return Fail(Trace(record.error()));

  // Active until the function returns, so SetSettings works on the target and a failure still
  // restores the source.
  TargetActive target;
  if (auto st = (*queue)->SetSettings(ctx, "", *record); !st) return Fail(Trace(st.error()));
  return {};
}

}  // namespace vesk::cmd::app
