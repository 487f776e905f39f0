// The export job: starting an export, its task, and the stored map of export states.

#include "internal/common/helpers/maildirexport/exporter.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/format/format.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::helpers::maildirexport {

using InfoMap = std::map<std::string, ExportInfo>;
using timeutil::Time;

namespace {

// `f_bfree` counts units of `f_frsize`, so 1000 blocks of 4096 give 4096000 bytes. After a failed
// query the 0 makes Start refuse any estimate above 0.
uint64_t FreeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_frsize);
}

std::string Hostname() {
  // A truncated name may come back without a terminator; the zeroed array and the byte held back
  // from the call supply one.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The text after the first "@" up to a second one, if any; none without "@".
std::optional<std::string> DomainOf(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = address.substr(at + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

// The percent as stored: truncated toward zero, within the range of the stored integer.
int64_t TruncatePercent(double percent) {
  // NaN has to be caught first, since clamp would let it through to a cast that is undefined for
  // it. Otherwise 42.9 becomes 42 and -0.5 becomes 0.
  if (std::isnan(percent)) return 0;
  constexpr double kMax = 9.2e18;  // below 2^63, so the conversion is defined
  return static_cast<int64_t>(std::trunc(std::clamp(percent, -kMax, kMax)));
}

}  // namespace

// The stored map an address belongs to, and the address's entry in it.
struct Exporter::Where {
  std::string key;  // "<root>|<domain>|ExportInfos"
  std::string address;
};

// The store calls use `ctx_`, while the tasks get a child context from `tasks_`. Destroying the
// job ends only the child, so a task that is being waited for can still store its final state.
Exporter::Exporter(const Context& ctx, jobtasks::StateStore state, Options opts)
    : ctx_(ctx), state_(std::move(state)), opts_(std::move(opts)), tasks_(ctx) {
  if (!opts_.now) opts_.now = [] { return Time::Now(); };
  if (!opts_.freeSpace) opts_.freeSpace = FreeSpace;
  if (!opts_.hostname) opts_.hostname = Hostname;
}

Exporter::~Exporter() = default;

std::unique_ptr<Exporter> NewExporter(const Context& ctx, jobtasks::StateStore state,
                                      Options opts) {
  return std::make_unique<Exporter>(ctx, std::move(state), std::move(opts));
}

// Addresses of one domain under one root get the same key, and so share one stored map and one
// lock.
Result<Exporter::Where> Exporter::Locate(std::string_view root, std::string_view address) const {
  const auto domain = DomainOf(address);
  if (!domain) {
    return Fail(trace::Errorf("address without a domain: {}", format::Quote(address)));
  }
  return Where{fmt::format("{}|{}|ExportInfos", root, *domain), std::string(address)};
}

namespace {

// Empty text is an empty map, not a decoding error. Text that does not decode fails, which keeps a
// caller from writing a new map over entries it could not read.
Result<InfoMap> ReadMap(const jobtasks::StateStore& state, const Context& ctx,
                        const std::string& key) {
  auto text = state.load(ctx, key);
  if (!text) return Fail(trace::Trace(text.error()));
  InfoMap infos;
  if (text->empty()) return infos;
  if (auto st = records::DecodeJsonText(*text, infos); !st) return Fail(trace::Trace(st.error()));
  return infos;
}

vesk::Status WriteMap(const jobtasks::StateStore& state, const Context& ctx,
                      const std::string& key, const InfoMap& infos) {
  if (auto st = state.save(ctx, key, records::ToJsonText(infos)); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace

// The caller holds the lock of `w.key`. The map is read afresh here so that the entries of other
// addresses are written back as they now stand.
vesk::Status Exporter::PutLocked(const Where& w, const std::optional<ExportInfo>& info) {
  auto infos = ReadMap(state_, ctx_, w.key);
  if (!infos) return Fail(trace::Trace(infos.error()));
  if (info) {
    (*infos)[w.address] = *info;
  } else {
    infos->erase(w.address);
  }
  if (auto st = WriteMap(state_, ctx_, w.key, *infos); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Takes the lock itself, so code that already holds it must call PutLocked instead: a std::mutex
// cannot be locked twice by one thread.
vesk::Status Exporter::Put(const Where& w, const std::optional<ExportInfo>& info) {
  auto lock = jobtasks::LockKey(w.key);
  return PutLocked(w, info);
}

Result<ExportInfo> Exporter::GetInfoLocked(const Where& w) {
  auto infos = ReadMap(state_, ctx_, w.key);
  if (!infos) return Fail(trace::Trace(infos.error()));
  const auto it = infos->find(w.address);
  if (it == infos->end()) return ExportInfo{};
  const ExportInfo& info = it->second;
  // With now at 12:01:00 the limit is 12:00:00; an update at exactly that time is still kept.
  if (info.Status != Status::Active || info.LastUpdate >= opts_.now().Add(-kStaleAfter)) {
    return info;
  }
  if (auto st = PutLocked(w, std::nullopt); !st) return Fail(trace::Trace(st.error()));
  return ExportInfo{};
}

Result<ExportInfo> Exporter::GetInfo(std::string_view root, std::string_view address) {
  auto w = Locate(root, address);
  if (!w) return Fail(w.error());
  auto lock = jobtasks::LockKey(w->key);
  auto info = GetInfoLocked(*w);
  if (!info) return Fail(trace::Trace(info.error()));
  return info;
}

vesk::Status Exporter::SetProgress(std::string_view root, std::string_view address,
                                   double percent) {
  auto w = Locate(root, address);
  if (!w) return Fail(w.error());
  auto lock = jobtasks::LockKey(w->key);
  auto info = GetInfoLocked(*w);
  if (!info) return Fail(trace::Trace(info.error()));
  // An entry just dropped as stale reads as NotFound, so a late report does not bring it back.
  // Each stored report renews LastUpdate, which is what keeps a long export from going stale.
  if (info->Status != Status::Active) return {};
  info->PercentComplete = TruncatePercent(percent);
  info->LastUpdate = opts_.now();
  if (auto st = PutLocked(*w, *info); !st) return Fail(trace::Trace(st.error()));
  return {};
}

vesk::Status Exporter::Finish(std::string_view root, std::string_view address) {
  auto w = Locate(root, address);
  if (!w) return Fail(w.error());
  if (auto st = Put(*w, std::nullopt); !st) return Fail(trace::Trace(st.error()));
  return {};
}

vesk::Status Exporter::Start(std::string_view root, std::string_view address,
                             std::string_view targetFolder, EstimateFunc estimate, WorkFunc work) {
  auto w = Locate(root, address);
  if (!w) return Fail(w.error());
  // The export's task is known by its map and address. The claim is taken under the map's lock,
  // so of two concurrent starts only one goes on; the other, like a start while this process
  // still runs the export (its stored entry may have been dropped as stale), changes nothing.
  const std::string task = w->key + "|" + w->address;
  {
    auto lock = jobtasks::LockKey(w->key);
    auto current = GetInfoLocked(*w);
    if (!current) return Fail(trace::Trace(current.error()));
    // The claim is tried only when no state is recorded, so returning here leaves no claim behind.
    // Past this block, every way out has to release the claim or hand it to Run.
    if (current->Status != Status::NotFound || !tasks_.Claim(task)) return {};
  }

  ExportInfo info;
  info.Status = Status::Active;
  info.LastUpdate = opts_.now();
  info.TargetFolder = std::string(targetFolder);
  info.Hostname = opts_.hostname();

  // A failed export is recorded in the state; `Start` itself still succeeds.
  auto fail = [&](std::string text) -> vesk::Status {
    info.Status = Status::Error;
    info.Error = std::move(text);
    // The state is stored before the claim is released; the other way round, a new start could
    // slip in between and have its entry overwritten by this error.
    jobtasks::DebugOnFailure(Put(*w, info));
    tasks_.Release(task);
    return {};
  };

  if (auto made = fsutil::MkdirAll(info.TargetFolder, 0700); !made) {
    return fail(fmt::format("Не получилось создать папку: {}", made.error().Message()));
  }
  auto size = jobtasks::Guarded<Result<int64_t>>([&] { return estimate(tasks_.Ctx()); });
  if (!size) {
    journal::Debug(trace::Trace(size.error()));
    return fail("");
  }
  const uint64_t free = opts_.freeSpace(info.TargetFolder);
  // An estimate of 1000 bytes needs about 1100 free: 1099 is refused and 1101 passes. An estimate
  // of 0 passes even with nothing free, as the comparison is strict.
  if (static_cast<double>(*size) * 1.1 > static_cast<double>(free)) {
    return fail("Недостаточно места в целевой папке");
  }

  // Until here only the claim marks the export, and GetInfo still answers NotFound. The Active
  // entry must be stored before the task starts, or it could overwrite the final state of a quick
  // export.
  jobtasks::DebugOnFailure(Put(*w, info));
  // `w` and `info` are copied because the task outlives this call; `this` stays valid because
  // `tasks_` joins the task on destruction.
  auto started = tasks_.Run(task, [this, w = *w, info, work = std::move(work)] {
    RunExport(w, info, work);
  });
  // Run has already released the claim when it fails, so only the state is left to record.
  if (!started) {
    journal::Debug(trace::Trace(started.error()));
    info.Status = Status::Error;
    jobtasks::DebugOnFailure(Put(*w, info));
  }
  return {};
}

// Runs on the task's thread. `info` is the copy made at the start, so the final entry has the
// start time as LastUpdate and no percent, whatever was reported meanwhile.
void Exporter::RunExport(const Where& w, ExportInfo info, const WorkFunc& work) {
  const Time began = opts_.now();
  auto done = jobtasks::Guarded<vesk::Status>([&] { return work(tasks_.Ctx()); });
  if (done) {
    info.Status = Status::Finished;
  } else {
    journal::Debug(trace::Trace(done.error()));
    info.Status = Status::Error;
  }
  info.Duration = opts_.now().UnixNano() - began.UnixNano();
  // The final state replaces any progress stored meanwhile; its failure has no one to go to.
  (void)Put(w, info);
}

}  // namespace vesk::common::helpers::maildirexport
