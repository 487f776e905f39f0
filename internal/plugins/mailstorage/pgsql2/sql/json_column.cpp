/*
 * Converts between JSON column text and C++ values. Reading goes through parseJSONColumn, on which
 * jsonStrings builds; exceptions of the JSON library are caught in both and returned as errors.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/json_column.hpp"

#include <exception>

#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;

std::string stringsJSON(const std::vector<std::string>& items) { return types::Json(items).dump(); }

Result<types::Json> parseJSONColumn(const std::optional<std::string>& text) {
  if (!text) return types::Json();
  try {
    return types::Json::parse(*text);
  } catch (const std::exception& e) {
    return Fail(trace::Error(std::string("stored JSON cannot be read: ") + e.what()));
  }
}

Result<std::vector<std::string>> jsonStrings(const std::optional<std::string>& text) {
  auto json = parseJSONColumn(text);
  if (!json) return Fail(trace::Trace(json.error()));
  // A NULL column arrives here as JSON null too. It must be handled before the conversion below,
  // which expects an array.
  if (json->is_null()) return std::vector<std::string>{};
  try {
    return json->get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return Fail(trace::Error(std::string("stored JSON is no list of strings: ") + e.what()));
  }
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
