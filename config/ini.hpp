// The INI reader of the main configuration file: sections, keys matched in lower case, list keys,
// and the value forms of the bound fields (Go string-literal bodies, booleans, integer literals).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"

namespace vesk::config {

// One section: scalar keys (last value wins) and list keys ("key[]" lines, values in order).
// Keys are stored trimmed and lower-cased.
struct IniSection {
  std::map<std::string, std::string> Values;
  std::map<std::string, std::vector<std::string>> Lists;
};

// A parsed INI file. Key lines before the first section header go to the unnamed section "".
class IniFile {
public:
  // Parses INI text. Fails on a line longer than kMaxLineBytes before its line feed, a section
  // line without its closing "]", or a key line without "=" after its first character. Errors
  // name the line by number only, so that no value (such as a password) reaches a log.
  static Result<IniFile> Parse(std::string_view text);
  // Reads and parses the file at `path`; errors start with the path.
  static Result<IniFile> Read(const std::string& path);

  // The section with exactly this name (case matters), or null when the file has none.
  const IniSection* Section(std::string_view name) const;

  static constexpr size_t kMaxLineBytes = 65535;

private:
  std::map<std::string, IniSection, std::less<>> sections_;
};

// Binding of one field: the field's name is lower-cased and looked up among the section's scalar
// keys. An absent key, or a value that does not read as the field's type, leaves the field as it
// was.
void BindText(const IniSection& section, std::string_view fieldName, std::string& field);
void BindBool(const IniSection& section, std::string_view fieldName, bool& field);
void BindInt(const IniSection& section, std::string_view fieldName, int64_t& field);

// `body` read as the inside of a double-quoted Go string literal; nullopt when it is not one.
std::optional<std::string> UnquoteStringBody(std::string_view body);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; nullopt otherwise.
std::optional<bool> ParseBool(std::string_view s);
// A signed 64-bit integer in Go integer-literal notation (sign, 0x/0o/0b or a leading 0, "_"
// between digits); nullopt on any other text or when out of range.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace vesk::config
