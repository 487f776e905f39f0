// Ids of moderated-message senders, shared by both SMTP queues: the Unix time in nanoseconds.
#pragma once

#include <cstdint>

namespace vesk::plugins::smtpqueue {

// The current Unix time in nanoseconds, or one more than the last id handed out when the clock
// has not moved on (or went back), so that no id repeats within the process, whichever queue
// object asks. Thread-safe.
int64_t NewModeratedMsgID();

}  // namespace vesk::plugins::smtpqueue
