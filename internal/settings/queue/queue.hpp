// The setting group Queue: outgoing mail queue settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::queue {

struct SendMessages {
  base::String RemoteTLSMinVer;  // "RemoteTLSMinVer"
  base::Bool UseOnlySecureCiphers;  // "UseOnlySecureCiphers"
  base::StringList AllowPlainTransferForDomains;  // "SmtpAllowPlainForDomains"
  base::Int64 TimeoutSec;  // "QueueSendTimeoutSec"
};

struct Queue {
  base::Int64 ConcurrentJobs;  // "QueueConcurrentJobs"
  base::Int64 JobTtlMinutes;  // "QueueJobTtlMinutes"
  base::Int64List RetryStrategy;  // "SMTPRetryStrategy"
  queue::SendMessages SendMessages;
};

// A new group with one new handle per setting.
Queue New();

}  // namespace vesk::settings::queue
