// Recognising an IMAP message-set argument ("1:*", "2,4:7") among SEARCH keys.
#pragma once

#include <string_view>

namespace vesk::plugins::mailstorage::imap::search {

// The characters a message set may hold besides decimal digits.
inline constexpr std::string_view msgSetSyms = ":,*";

// True when `text` is not empty and every character is a Unicode decimal digit or one of
// msgSetSyms. Invalid UTF-8 is never a message set.
bool isMsgSet(std::string_view text);

}  // namespace vesk::plugins::mailstorage::imap::search
