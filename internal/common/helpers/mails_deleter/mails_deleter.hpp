// The permanent-deletion job of a mail domain: finds (and in delete mode deletes) the messages
// that match a filter in one background task, and keeps the job's state as a
// MailsPermDeletionInfo under "<root>|<domain>|MailsPermDeletetionInfo" in the state store its
// caller gives (the active settings store).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/helpers/jobtasks/jobtasks.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/common/records/jobs.hpp"

namespace vesk::common::helpers::mails_deleter {

// An active state not updated for longer than this is cleared when it is read.
inline constexpr auto kStaleAfter = std::chrono::seconds(60);

// Stores the job's current state again, which refreshes its last update.
using SaveFunc = std::function<Status()>;
// The number of matching messages per mailbox key (the storage's own mailbox identifier).
using FindFunc =
    std::function<Result<std::map<std::string, int64_t>>(const Context& ctx, const SaveFunc& save)>;
// Reports one finished mailbox with the number of messages deleted in it; a failed store of the
// state comes back, and the delete function decides whether to go on.
using ProgressFunc = std::function<Status(int64_t deleted)>;
// Deletes the matches of the listed mailboxes; may report from several threads at once.
using DeleteFunc = std::function<Status(const Context& ctx, const std::vector<std::string>& keys,
                                        const ProgressFunc& progress)>;

// What the job takes from the machine; tests replace it. An empty member takes the default.
struct Options {
  std::function<timeutil::Time()> now;  // the system clock in the local zone
};

// Thread-safe. Every operation takes the storage plug-in's settings root and a mail domain.
class Deleter {
public:
  Deleter(const Context& ctx, jobtasks::StateStore state, Options opts);
  // Ends the task's context and waits for the running jobs.
  ~Deleter();
  Deleter(const Deleter&) = delete;
  Deleter& operator=(const Deleter&) = delete;

  // The domain's state over the default record (filter "date = <today's local date>", "and").
  // An active state last updated more than 60 s ago is cleared as by Finish and read as the
  // default.
  Result<records::MailsPermDeletionInfo> GetInfo(std::string_view root, std::string_view domain);
  // Records `info` (filter and mode) as the running job, 0 percent and no error, and starts its
  // task. Refused with "permanent deletion is already running for %q", storing nothing, while
  // the stored state is active and fresh or this process still runs the domain's job.
  Status Start(std::string_view root, std::string_view domain, records::MailsPermDeletionInfo info,
               FindFunc find, DeleteFunc del);
  // Stores "null", so that the next reading gives the default record.
  Status Finish(std::string_view root, std::string_view domain);

private:
  struct Job;
  Result<records::MailsPermDeletionInfo> GetInfoLocked(const std::string& key);
  Status StoreLocked(const std::string& key, records::MailsPermDeletionInfo* info);
  Status Store(const std::string& key, records::MailsPermDeletionInfo* info);
  void RunJob(Job& job, const FindFunc& find, const DeleteFunc& del);

  const Context ctx_;  // every state-store call
  const jobtasks::StateStore state_;
  Options opts_;
  jobtasks::TaskSet tasks_;  // last: its tasks end before the other members go
};

// A job whose find and delete functions run with `ctx` (the storage plug-in's Init context) and
// whose state is kept in `state`.
std::unique_ptr<Deleter> NewDeleter(const Context& ctx, jobtasks::StateStore state,
                                    Options opts = {});

// The filter in words: each condition's strings joined by spaces in parentheses, joined by the
// operator: "(date = 2025-01-31) and (a b c)".
std::string FilterText(const records::RuleConditionStruct& condition);

}  // namespace vesk::common::helpers::mails_deleter
