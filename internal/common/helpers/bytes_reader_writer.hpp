// The in-memory message buffer: a MessageReaderWriter over a byte string.
#pragma once

#include <memory>
#include <string>

#include "internal/common/message/message_reader_writer.hpp"

namespace vesk::common::helpers {

// A buffer over `content` (taken over, not copied) at position 0, with no flags and an empty
// parameter map; NewBytesReaderWriter("") starts a new message. Reads and writes never fail;
// reading at or past the end gives ErrEOF. Writing at a position inside the content drops
// everything from there on first; writing past the end appends without filling the gap. Seek
// may go past the end but not below 0. Close and Destroy empty the buffer, which stays usable.
std::unique_ptr<common::message::MessageReaderWriter> NewBytesReaderWriter(std::string content = {});

}  // namespace vesk::common::helpers
