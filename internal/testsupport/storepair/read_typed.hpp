// Reading one key of a settings store as text by its type, so that the values of two stores can
// be compared key by key.
#pragma once

#include <string>

#include "internal/common/context/context.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"

namespace vesk::testsupport::storepair {

// The value of `key` read with the typed getter `type` names ('i' GetInt, 'b' GetBool as "true"
// or "false", anything else GetString); a failed read throws (std::bad_expected_access).
inline std::string ReadTyped(plugins::settingsdb::Plugin& store, const std::string& key, char type) {
  const Context ctx = Context::Background();
  switch (type) {
    case 'i':
      return std::to_string(store.GetInt(ctx, key).value());
    case 'b':
      return store.GetBool(ctx, key).value() ? "true" : "false";
    default:
      return store.GetString(ctx, key).value();
  }
}

}  // namespace vesk::testsupport::storepair
