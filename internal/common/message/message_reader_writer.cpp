// The end-of-data error shared by every reader of the system's messages.

#include "internal/common/message/message_reader_writer.hpp"

namespace vesk::common::message {

const Error ErrEOF = NewError("EOF");

}  // namespace vesk::common::message
