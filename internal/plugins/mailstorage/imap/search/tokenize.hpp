// Splitting the criteria text of an IMAP SEARCH into the tokens the criteria parser reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::plugins::mailstorage::imap::search {

// The tokens of `query`: parentheses and double quotes not preceded by a backslash are tokens of
// their own (also inside quoted text), everything else is split at runs of white space. Invalid
// UTF-8 reads as U+FFFD. An empty or blank text gives one empty token.
std::vector<std::string> Tokenize(std::string_view query);

}  // namespace vesk::plugins::mailstorage::imap::search
