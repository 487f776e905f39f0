/*
 * Builds the queue group together with its nested SendMessages. The keys follow no single pattern:
 * the retry list sits under an SMTP prefix and RemoteTLSMinVer has none, so they can't be derived
 * from field names.
 */
#include "internal/settings/queue/queue.hpp"

namespace vesk::settings::queue {

Queue New() {
  return {
    .ConcurrentJobs = base::NewInt64("QueueConcurrentJobs"),
    .JobTtlMinutes = base::NewInt64("QueueJobTtlMinutes"),
    .RetryStrategy = base::NewInt64List("SMTPRetryStrategy"),
    .SendMessages = {
        .RemoteTLSMinVer = base::NewString("RemoteTLSMinVer"),
        .UseOnlySecureCiphers = base::NewBool("UseOnlySecureCiphers"),
        .AllowPlainTransferForDomains = base::NewStringList("SmtpAllowPlainForDomains"),
        .TimeoutSec = base::NewInt64("QueueSendTimeoutSec"),
    },
  };
}

}  // namespace vesk::settings::queue
