// Cutting a text to a byte budget on a character boundary, for the text index of a message.
#pragma once

#include <string>
#include <string_view>

namespace vesk::plugins::mailstorage::pgsql2::sql {

// `s` cut to at most `length` bytes: "" for a length of 0 or less, `s` itself when it fits;
// otherwise its characters from the start while the result holds at most length − 4 bytes, plus
// the one that passes that mark (so a text of one-byte characters keeps length − 3 bytes), never
// more than `length` bytes. An invalid UTF-8 byte is read as U+FFFD and written in its 3-byte form.
std::string truncateString(std::string_view s, int length);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
