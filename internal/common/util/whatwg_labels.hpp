// The encoding labels of the WHATWG Encoding Standard.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vesk::common::util {

struct WhatwgEncoding {
  std::string_view name;          // the standard's name, e.g. "windows-1252"
  std::string_view icuConverter;  // empty for "replacement" and "x-user-defined"
};

// The encoding a label names, or none for a text that is no label of the standard.
std::optional<WhatwgEncoding> WhatwgEncodingForLabel(std::string_view label);

}  // namespace vesk::common::util
