// The small text-template engine that migration files are rendered with. It knows three kinds of
// action and nothing else:
//   {{.name}} or {{ .name }}   the value of a variable
//   {{- ...}} / {{... -}}      also removes the white space before / after the action
//   {{/* ... */}}              a comment, which renders as nothing (it may span lines)
// Text outside actions is copied byte for byte. Values are written into SQL as identifiers (table
// name prefixes), so a value must be one or more ASCII letters, digits and "_".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::migratetemplate {

// Template variables: name to value.
using M = std::map<std::string, std::string, std::less<>>;

// Renders `text` with `vars`. Fails on an unclosed action or comment, on any other action, on a
// variable that `vars` lacks and on a value that is not an identifier part; the error text names
// the template and the line and column (1-based, in bytes) of the action's "{{":
// "<name>:<line>:<column>: <what>".
Result<std::string> Render(std::string_view name, std::string_view text, const M& vars);

}  // namespace vesk::common::migratetemplate
