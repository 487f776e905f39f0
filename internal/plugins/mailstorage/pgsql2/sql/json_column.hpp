// jsonb columns of the general tables as the records hold them: lists of strings and any JSON
// value, written as JSON text and read back from the column's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/types/json.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// A JSON array of the strings, for a jsonb parameter.
std::string stringsJSON(const std::vector<std::string>& items);

// The JSON value of a column's text; a NULL column reads as JSON null. Text that is no JSON is a
// traced error.
Result<types::Json> parseJSONColumn(const std::optional<std::string>& text);

// The strings of a column holding a JSON array of strings; NULL and JSON null read as none. Any
// other shape is a traced error.
Result<std::vector<std::string>> jsonStrings(const std::optional<std::string>& text);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
