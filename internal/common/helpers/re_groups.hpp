// Maps from the groups of a regular expression (RE2) to the texts they matched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

namespace vesk::common::helpers {

using GroupMap = std::unordered_map<std::string, std::string>;

// For the leftmost match: every group of `re` under its name with the text it matched ("" when
// it took no part); unnamed groups all go under "", the last one winning. Nothing when `re`
// does not match.
std::optional<GroupMap> ReGroupsToMap(const re2::RE2& re, std::string_view text);

// One such map per match, for all non-overlapping matches from left to right; an empty match
// right after a previous match is skipped. Empty when nothing matches.
std::vector<GroupMap> ReGroupsToMapMultiple(const re2::RE2& re, std::string_view text);

}  // namespace vesk::common::helpers
