/*
 * Defines the shared error value for a queue that is not open.
 */
#include "internal/plugins/smtpqueue/plugin.hpp"

namespace vesk::plugins::smtpqueue {

const Error ErrNotOpened = NewError("the smtp queue was not opened");

}  // namespace vesk::plugins::smtpqueue
