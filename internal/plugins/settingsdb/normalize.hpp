// How settings stores normalise the string values they are given; every store uses these, so a
// value reads back the same whichever store holds it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::plugins::settingsdb {

// `s` without the Unicode white space around it (the White_Space property: blanks, tabs, line
// breaks, no-break spaces and the other Unicode spaces). Invalid UTF-8 bytes are kept as they are.
std::string TrimSpace(std::string_view s);

// `s` with every letter mapped to lower case by the Unicode simple case mapping; invalid UTF-8
// bytes are kept as they are.
std::string ToLower(std::string_view s);

// A single string setting: trimmed of surrounding white space; inner spaces and case stay.
std::string NormalizeString(std::string_view value);

// One entry of a string list, and the value given to StrListAppend, StrListExclude and
// StrListContains: trimmed, every remaining space (U+0020) removed, lower-cased. An empty result
// means "no entry".
std::string NormalizeListEntry(std::string_view value);

// A whole string list for SetStringList: each entry normalised as above, entries that end up
// empty dropped; order and duplicates stay.
std::vector<std::string> NormalizeStringList(std::span<const std::string> values);

}  // namespace vesk::plugins::settingsdb
