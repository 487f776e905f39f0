#include "internal/common/helpers/re_groups.hpp"

#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::common::helpers {

namespace {

// The match at or after `pos` with its groups (index 0 is the whole match), or nothing.
std::optional<std::vector<re2::StringPiece>> MatchFrom(const re2::RE2& re, std::string_view text,
                                                       size_t pos) {
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED,
                groups.data(), static_cast<int>(groups.size()))) {
    return std::nullopt;
  }
  return groups;
}

GroupMap ToMap(const re2::RE2& re, const std::vector<re2::StringPiece>& groups) {
  const auto& names = re.CapturingGroupNames();
  GroupMap out;
  for (size_t i = 1; i < groups.size(); ++i) {
    const auto name = names.find(static_cast<int>(i));
    const std::string key = name == names.end() ? std::string() : name->second;
    out[key] = groups[i].data() == nullptr ? std::string() : std::string(groups[i]);
  }
  return out;
}

}  // namespace

std::optional<GroupMap> ReGroupsToMap(const re2::RE2& re, std::string_view text) {
  const auto groups = MatchFrom(re, text, 0);
  if (!groups) return std::nullopt;
  return ToMap(re, *groups);
}

std::vector<GroupMap> ReGroupsToMapMultiple(const re2::RE2& re, std::string_view text) {
  std::vector<GroupMap> out;
  size_t pos = 0;
  std::optional<size_t> prevEnd;
  while (pos <= text.size()) {
    const auto groups = MatchFrom(re, text, pos);
    if (!groups) break;
    const size_t start = static_cast<size_t>((*groups)[0].data() - text.data());
    const size_t end = start + (*groups)[0].size();
    bool accept = true;
    if (end == start) {
      // An empty match: skip it when it touches the previous match, and move on by one
      // character so that the search advances.
      if (prevEnd && *prevEnd == start) accept = false;
      pos = start < text.size() ? start + std::max<size_t>(unicode::DecodeRune(text.substr(start)).size, 1)
                                : text.size() + 1;
    } else {
      pos = end;
    }
    prevEnd = end;
    if (accept) out.push_back(ToMap(re, *groups));
  }
  return out;
}

}  // namespace vesk::common::helpers
