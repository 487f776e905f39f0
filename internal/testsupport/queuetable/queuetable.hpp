// One table of cases for an SMTP queue, driven through the queue plug-in interface, so that the
// PostgreSQL queue and the file queue are held to the same answers; where the two differ by
// design, the answer each gives is stated in Expectations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/plugins/smtpqueue/plugin.hpp"

namespace vesk::testsupport::queuetable {

namespace smtpqueue = plugins::smtpqueue;

// The rows where the two queues answer differently.
struct Expectations {
  // GetQueueItems: true lists every item on every call (nothing is claimed and the caller picks
  // the due items); false hands out only due items and each of them once, until its claim is
  // released by UpdateQueueRetry or DeleteQueueItem.
  bool listsAll = false;
  // GetQueueItemReaderWriter of an id without an item: true an error, false a null reader and
  // no error.
  bool missingItemIsError = false;
  // An item queued without meta: true handed out with an empty MessageMeta, false with none.
  bool nullMetaIsEmpty = false;
  // PeekQueueItems with a page number below 1: true an error, false the first page.
  bool pageBelowOneIsError = false;
};

// A fresh, opened and empty queue with ways to look behind it. The active settings store must
// hold the global "SMTPRetryStrategy" [60, 300] and whatever the queue needs to open.
struct Subject {
  std::shared_ptr<smtpqueue::Plugin> queue;
  // Moves the `time` of the duplicate-map entry (message id, lower-cased recipient) `seconds`
  // into the past.
  std::function<void(std::string_view messageId, std::string_view rcpt, int64_t seconds)> backdateSeen;
  // Sets the receipt time (Unix seconds) of an item.
  std::function<void(std::string_view itemId, int64_t recvTime)> setRecvTime;
};

// Makes the Subject of one case; each case gets a new one.
using Factory = std::function<Subject()>;

struct Case {
  std::string name;
  std::function<void(const Context& ctx, const Subject& s, const Expectations& want)> run;
};

// The cases, in the order they run.
const std::vector<Case>& Cases();

// Runs every case on a Subject of its own, with GoogleTest expectations.
void RunAll(const Context& ctx, const Factory& make, const Expectations& want);

// Helpers for queue tests beyond the table.

// A message to queue: `body` is the whole message (header, empty line, body), fed to a Payload.
Status AddText(const Context& ctx, smtpqueue::Plugin& q, std::string_view rcpt,
             std::string_view messageId, std::string_view body);
// Every item as PeekQueueItems lists it (no claim, meta not read), in receipt order.
std::vector<types::QueueItem> AllItems(const Context& ctx, smtpqueue::Plugin& q);
// The bytes of an item's message from the start; "" with a failed expectation when unreadable.
std::string ReadItem(const Context& ctx, smtpqueue::Plugin& q, std::string_view itemId);

}  // namespace vesk::testsupport::queuetable
