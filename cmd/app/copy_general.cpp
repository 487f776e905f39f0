// The general-settings step: 61 settings of the model, group by group. Each group is read whole
// with the source active, then written with the target active.
#include <variant>
#include <vector>

#include "cmd/app/app.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/settings/settings.hpp"

namespace vesk::cmd::app {

namespace {

using common::noerrors::PanicToError;
using common::trace::Trace;
namespace sb = settings::base;

using Value = std::variant<bool, int64_t, std::string, std::vector<std::string>, std::vector<int64_t>>;

// One setting to copy: how to read it from the active store and how to write a value read.
struct Row {
  // Reads whichever store is active when it is called, not when the row is built, so copyRows
  // decides the store by switching before the call.
  std::function<Value(const Context&)> get;
  // The value must hold the type that `get` of the same row returns.
  std::function<void(const Context&, const Value&)> set;
};

// Erases the type of a setting so that settings of different types fit in one list. V is what
// MustGet returns, for example int64_t for MsgSizeLimit, and must be one of the alternatives of
// Value. Both lambdas keep their own copy of the handle.
template <typename Handle>
Row RowOf(const Handle& h) {
  using V = std::decay_t<decltype(h.MustGet(std::declval<const Context&>()))>;
  // std::get throws if the value holds another type than V. That cannot happen while a value goes
  // back to the row it was read from.
  return {[h](const Context& ctx) -> Value { return h.MustGet(ctx); },
          [h](const Context& ctx, const Value& v) { h.MustSet(ctx, std::get<V>(v)); }};
}

// Reads every row, then writes every row, each pass inside one panic guard.
Status copyRows(const Context& ctx, const std::vector<Row>& rows) {
  // Reading comes first and fills `values` completely, so one switch to the target serves the
  // whole group instead of one switch per setting.
  MakeSourceActive();
  std::vector<Value> values;
  values.reserve(rows.size());
  // MustGet reports a failure by a panic, which the guard turns into an error.
  if (Error err = PanicToError([&] {
        for (const Row& r : rows) values.push_back(r.get(ctx));
      })) {
    // No row of the group has been written yet: if the fourth of five reads fails, the three
    // values already read are dropped.
    return Fail(Trace(err));
  }
  // Made only after the last read, because a read made while it is alive would go to the target.
  // Its destructor makes the source active again on both returns below.
  TargetActive target;
  if (Error err = PanicToError([&] {
        // values[i] belongs to rows[i], as the reads were pushed in row order. A failure at row i
        // ends the loop with rows 0 to i-1 already set; nothing here takes them back.
        for (size_t i = 0; i < rows.size(); ++i) rows[i].set(ctx, values[i]);
      })) {
    return Fail(Trace(err));
  }
  return {};
}

}  // namespace

Status copyGenSrv(const Context& ctx) {
  const auto& s = settings::Srv;
  if (auto st = copyRows(ctx, {RowOf(s.ServerName), RowOf(s.MsgSizeLimit), RowOf(s.MigrationMode),
                               RowOf(s.LocalhostIP), RowOf(s.VarDir)});
      !st) {
    return Fail(Trace(st.error()));
  }
  return {};
}

// Copies the switches and limits of greylisting only; its entries and their timestamps are moved
// by copyGreylist in the list step.
Status copyGenSmtp(const Context& ctx) {
  const auto& s = settings::SMTP;
  if (auto st = copyRows(ctx, {RowOf(s.ListenIP), RowOf(s.PlainListenPort), RowOf(s.SslListenPort),
                               RowOf(s.MaxClients), RowOf(s.Access.FullAllowedHosts),
                               RowOf(s.Access.AllowEmptySenderForFullAllowedHosts),
                               RowOf(s.Access.BlackWhiteLists), RowOf(s.GreyList.Enable),
                               RowOf(s.GreyList.RecordLifetimeHours),
                               RowOf(s.GreyList.WhitelistRecordLifetimeHours),
                               RowOf(s.GreyList.CleanExpiredGreyRecordsIntervalSec),
                               RowOf(s.GreyList.SkipDomains), RowOf(s.DNSBL.Enable),
                               RowOf(s.DNSBL.ListedAtThreshold), RowOf(s.SPF.BlockSpfFailedSenders),
                               RowOf(s.SPF.AllowSPFNoneOrNeutral)});
      !st) {
    return Fail(Trace(st.error()));
  }
  return {};
}

// Queue and LMTP rows form one group, so an LMTP setting that cannot be read holds back the queue
// settings as well. RetryStrategy is the one row that uses the integer-list alternative of Value.
Status copyGenQueueAndLMTP(const Context& ctx) {
  const auto& q = settings::Queue;
  const auto& l = settings::LMTP;
  if (auto st = copyRows(ctx, {RowOf(q.ConcurrentJobs), RowOf(q.JobTtlMinutes), RowOf(q.RetryStrategy),
                               RowOf(q.SendMessages.RemoteTLSMinVer), RowOf(q.SendMessages.TimeoutSec),
                               RowOf(l.Delivery), RowOf(l.Host), RowOf(l.Port)});
      !st) {
    return Fail(Trace(st.error()));
  }
  return {};
}

Status copyGenImap(const Context& ctx) {
  const auto& i = settings::IMAP;
  if (auto st = copyRows(ctx, {RowOf(i.ListenIP), RowOf(i.PlainListenPort), RowOf(i.SslListenPort),
                               RowOf(i.MaxClients), RowOf(i.PathSep)});
      !st) {
    return Fail(Trace(st.error()));
  }
  return {};
}

// The certificate and its key are in the same group, so neither is written when the other cannot
// be read.
Status copyGenWebSmapAvTransportEnc(const Context& ctx) {
  const auto& sa = settings::SpamAV;
  const auto& te = settings::TransportEnc;
  if (auto st = copyRows(ctx, {RowOf(settings::Web.InboxCn), RowOf(sa.MilterScan), RowOf(sa.MilterHostPort),
                               RowOf(sa.MilterNetTimeout), RowOf(te.TLSMinVer), RowOf(te.SslCert),
                               RowOf(te.SslKey)});
      !st) {
    return Fail(Trace(st.error()));
  }
  return {};
}

Status copyGenAuth(const Context& ctx) {
  const auto& a = settings::Auth;
  if (auto st = copyRows(ctx, {RowOf(a.MasterUserSep), RowOf(a.NeedTLS), RowOf(a.AllowCrossDomainSharedAccess),
                               RowOf(a.Security.Enable), RowOf(a.Security.MaxFailedAuthAttempts),
                               RowOf(a.Security.FailedAuthLookupMinutes), RowOf(a.Security.BanTimeMinutes),
                               RowOf(a.Security.FailedAuthWhitelist)});
      !st) {
    return Fail(Trace(st.error()));
  }
  return {};
}

Status copyGenSystemLogReports(const Context& ctx) {
  const auto& s = settings::System;
  const auto& r = settings::Reports;
  if (auto st = copyRows(ctx, {RowOf(s.UserDBProviders), RowOf(s.MailStorages), RowOf(s.SmtpQueue),
                               RowOf(settings::Log.ConnOpenClose), RowOf(r.AllowNotifyExternalUsers),
                               RowOf(r.RetryBeforeNotify)});
      !st) {
    return Fail(Trace(st.error()));
  }
  return {};
}

Status copyHttpCals(const Context& ctx) {
  const auto& h = settings::HTTP;
  const auto& c = settings::Cals;
  if (auto st = copyRows(ctx, {RowOf(h.PlainPort), RowOf(h.SslPort), RowOf(c.ShowFromNWeeks),
                               RowOf(c.ShowToNWeeks), RowOf(c.AllowFreebusy), RowOf(c.SenderLP)});
      !st) {
    return Fail(Trace(st.error()));
  }
  return {};
}

// The groups are independent passes: when one fails, those before it stay in the target and those
// after it are not started. A failed read in the fourth group, for example, leaves the first three
// copied. The order matters to the test of failed reads, which expects the settings to arrive in
// this sequence.
Status copyGeneralSettings(const Context& ctx) {
  for (auto* copier : {copyGenSrv, copyGenSmtp, copyGenQueueAndLMTP, copyGenImap,
                       copyGenWebSmapAvTransportEnc, copyGenAuth, copyGenSystemLogReports, copyHttpCals}) {
    if (auto st = copier(ctx); !st) return Fail(Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::cmd::app
