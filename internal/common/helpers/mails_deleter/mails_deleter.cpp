// The permanent-deletion job: its stored state, the refusal of a second start, and the task that
// turns the storage's reports into a percentage and a log line.

#include "internal/common/helpers/mails_deleter/mails_deleter.hpp"

#include <mutex>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::helpers::mails_deleter {

using timeutil::Time;
using records::MailsPermDeletionInfo;

namespace {

// Runs a find and an optional delete in the background for one domain and keeps the progress as
// JSON text under one key per root and domain. Start checks and records the state under the key's
// lock, then hands a shared Job to RunJob, which stores it again after each step. GetInfo reads
// the stored text, not the Job, so another process can follow the run. Where both locks are
// needed, the Job's mutex is taken before the key's lock; the opposite order could deadlock.
std::string SettingKey(std::string_view root, std::string_view domain) {
  return fmt::format("{}|{}|MailsPermDeletetionInfo", root, domain);
}

// No job yet: the filter "date = <today>" (the local date of `now`), nothing found or deleted.
MailsPermDeletionInfo DefaultInfo(const Time& now) {
  // The offset is looked up for this very instant, so the date is right on both sides of a clock
  // change.
  const Time local = now.In(timeutil::LocalOffsetAt(now.Unix()));
  const std::string date = local.FormatRFC3339Nano().substr(0, 10);  // YYYY-MM-DD
  MailsPermDeletionInfo info;
  info.Condition.Op = "and";
  info.Condition.Conditions = std::vector<std::vector<std::string>>{{"date", "=", date}};
  return info;
}

}  // namespace

std::string FilterText(const records::RuleConditionStruct& condition) {
  std::vector<std::string> parts;
  // A condition list that is absent yields no parts, and the text is then empty. With a single
  // condition the operator does not appear.
  for (const auto& c : records::Items(condition.Conditions)) {
    parts.push_back(fmt::format("({})", fmt::join(c, " ")));
  }
  return fmt::format("{}", fmt::join(parts, fmt::format(" {} ", condition.Op)));
}

// One running job: its state and the counters of its progress reports, under one mutex.
struct Deleter::Job {
  std::mutex mu;
  std::string key;
  MailsPermDeletionInfo info;
  size_t mailboxes = 0;  // in the map the find function returned
  size_t finished = 0;   // mailboxes reported
  int64_t deleted = 0;   // messages reported
};

Deleter::Deleter(const Context& ctx, jobtasks::StateStore state, Options opts)
    : ctx_(ctx), state_(std::move(state)), opts_(std::move(opts)), tasks_(ctx) {
  // Filled in once here, so the later calls of now need no check for an empty function.
  if (!opts_.now) opts_.now = [] { return Time::Now(); };
}

Deleter::~Deleter() = default;

std::unique_ptr<Deleter> NewDeleter(const Context& ctx, jobtasks::StateStore state,
                                    Options opts) {
  return std::make_unique<Deleter>(ctx, std::move(state), std::move(opts));
}

// The caller must hold the key's lock. The time is stamped into the caller's own record, so the
// copy in memory and the stored text agree.
Status Deleter::StoreLocked(const std::string& key, MailsPermDeletionInfo* info) {
  std::string text = "null";
  if (info) {
    info->LastUpdate = opts_.now();
    text = records::ToJsonText(*info);
  }
  if (auto st = state_.save(ctx_, key, text); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// For callers that do not hold the key's lock yet; code inside the lock calls StoreLocked instead.
Status Deleter::Store(const std::string& key, MailsPermDeletionInfo* info) {
  auto lock = jobtasks::LockKey(key);
  return StoreLocked(key, info);
}

Result<MailsPermDeletionInfo> Deleter::GetInfoLocked(const std::string& key) {
  auto text = state_.load(ctx_, key);
  if (!text) return Fail(trace::Trace(text.error()));
  const Time now = opts_.now();
  // Decoding goes over the default record, so keys missing from the text keep their default
  // values, and a stored "null" leaves the default whole.
  MailsPermDeletionInfo info = DefaultInfo(now);
  if (!text->empty()) {
    if (auto st = records::DecodeJsonText(*text, info); !st) return Fail(trace::Trace(st.error()));
  }
  // Strictly older: a state of exactly 60 s still counts as running. The age matters only for an
  // active state; a finished result stays readable however old it is.
  if (info.Active && info.LastUpdate < now.Add(-kStaleAfter)) {
    if (auto st = StoreLocked(key, nullptr); !st) return Fail(trace::Trace(st.error()));
    return DefaultInfo(now);
  }
  return info;
}

Result<MailsPermDeletionInfo> Deleter::GetInfo(std::string_view root, std::string_view domain) {
  const std::string key = SettingKey(root, domain);
  auto lock = jobtasks::LockKey(key);
  auto info = GetInfoLocked(key);
  if (!info) return Fail(trace::Trace(info.error()));
  return info;
}

Status Deleter::Finish(std::string_view root, std::string_view domain) {
  if (auto st = Store(SettingKey(root, domain), nullptr); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status Deleter::Start(std::string_view root, std::string_view domain, MailsPermDeletionInfo info,
                      FindFunc find, DeleteFunc del) {
  auto job = std::make_shared<Job>();
  job->key = SettingKey(root, domain);
  {
    // Checked and recorded under the state's lock: of two concurrent starts one is refused.
    auto lock = jobtasks::LockKey(job->key);
    auto current = GetInfoLocked(job->key);
    if (!current) return Fail(trace::Trace(current.error()));
    // The stored state covers jobs of other processes, the claim those of this one. The claim is
    // still needed when a slow job's state has gone stale and GetInfoLocked has just cleared it.
    if (current->Active || !tasks_.Claim(job->key)) {
      return Fail(trace::Errorf("permanent deletion is already running for {}",
                                format::Quote(domain)));
    }
    info.Active = true;
    info.Error.clear();
    info.Percent = 0;
    if (auto st = StoreLocked(job->key, &info); !st) {
      // Without this the key would stay claimed with no task behind it, and later starts would be
      // refused.
      tasks_.Release(job->key);
      return Fail(trace::Trace(st.error()));
    }
  }
  // Moved only after the store, so the job's copy carries the same LastUpdate as the stored text.
  job->info = std::move(info);
  // The task holds a share of the job, which keeps it alive after Start returns.
  auto started = tasks_.Run(job->key, [this, job, find = std::move(find), del = std::move(del)] {
    RunJob(*job, find, del);
  });
  // The state was already stored as active, so it is stored again as inactive with the error;
  // otherwise readers would see a running job until it went stale.
  if (!started) {
    std::lock_guard lock(job->mu);
    job->info.Active = false;
    job->info.Error = trace::UnTrace(started.error()).Message();
    jobtasks::DebugOnFailure(Store(job->key, &job->info));
    return Fail(trace::Trace(started.error()));
  }
  return {};
}

void Deleter::RunJob(Job& job, const FindFunc& find, const DeleteFunc& del) {
  // Takes the job's mutex itself, so RunJob must not hold it while find runs.
  const SaveFunc save = [this, &job]() -> Status {
    std::lock_guard lock(job.mu);
    return Store(job.key, &job.info);
  };
  auto found = jobtasks::Guarded<Result<std::map<std::string, int64_t>>>(
      [&] { return find(tasks_.Ctx(), save); });

  std::unique_lock lock(job.mu);
  MailsPermDeletionInfo& info = job.info;
  // A failed find ends the job at 100 percent, unlike a failed delete, which keeps the percentage
  // it had reached.
  if (!found) {
    journal::Debug(trace::Trace(found.error()));
    info.Error = trace::UnTrace(found.error()).Message();
    info.Active = false;
    info.Percent = 100;
    jobtasks::DebugOnFailure(Store(job.key, &info));
    return;
  }
  if (info.OnlyFind) {
    int64_t count = 0;
    for (const auto& [mailbox, n] : *found) count += n;
    info.Percent = 100;
    info.Active = false;
    info.Count = count;
    jobtasks::DebugOnFailure(Store(job.key, &info));
    return;
  }

  std::vector<std::string> keys;
  keys.reserve(found->size());
  for (const auto& [mailbox, n] : *found) keys.push_back(mailbox);
  job.mailboxes = keys.size();
  // The delete function calls progress, which locks this mutex; holding it across the call would
  // deadlock.
  lock.unlock();

  const ProgressFunc progress = [this, &job](int64_t deleted) -> Status {
    std::lock_guard lock(job.mu);
    job.finished++;
    job.deleted += deleted;
    // 100 is kept for the end of the whole run; a report with no mailboxes to count (an empty
    // map) would divide by zero and counts as the last one.
    int64_t percent = 99;
    // With three mailboxes the reports give 1/3 = 33, 2/3 = 66 and then 99.
    if (job.finished < job.mailboxes) {
      percent = static_cast<int64_t>(static_cast<double>(job.finished) /
                                     static_cast<double>(job.mailboxes) * 100);
    }
    job.info.Percent = std::min<int64_t>(percent, 99);
    return Store(job.key, &job.info);
  };
  auto done = jobtasks::Guarded<Status>([&] { return del(tasks_.Ctx(), keys, progress); });

  lock.lock();
  // Only success resets Count; after a failure the record keeps the Count it was started with.
  if (done) {
    info.Percent = 100;
    info.Count = 0;
  } else {
    journal::Debug(trace::Trace(done.error()));
    info.Error = trace::UnTrace(done.error()).Message();
  }
  info.Active = false;
  // Logged after a failure too, since the messages reported before it are already deleted.
  if (job.deleted != 0) {
    journal::MailsPermDeletionInfo(fmt::format("Deleted {} mails via filter: {}", job.deleted,
                                               FilterText(info.Condition)));
  }
  jobtasks::DebugOnFailure(Store(job.key, &info));
}

}  // namespace vesk::common::helpers::mails_deleter
