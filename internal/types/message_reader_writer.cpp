// The end-of-data error shared by every reader of the system's messages.

#include "internal/types/message_reader_writer.hpp"

namespace vesk::types {

const Error ErrEOF = NewError("EOF");

}  // namespace vesk::types
