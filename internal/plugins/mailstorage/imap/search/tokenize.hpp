// Splitting the criteria text of an IMAP SEARCH into the tokens the criteria parser reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::plugins::mailstorage::imap::search {

// The tokens of `query`: parentheses and double quotes not preceded by a backslash are tokens of
// their own, everything else is split at runs of white space. A closed quoted string is its two
// quotes around one token holding its text unescaped (\" and \\) with its blanks as written
// (none for ""). Invalid UTF-8 outside quoted strings reads as U+FFFD. An empty or blank text
// gives one empty token.
std::vector<std::string> Tokenize(std::string_view query);

}  // namespace vesk::plugins::mailstorage::imap::search
