// Identifier quoting for PostgreSQL statements: the shared rules of common/sqlident, under the
// names this layer's callers use.
#pragma once

#include "internal/common/sqlident/sqlident.hpp"

namespace vesk::common::pgdb {

using sqlident::CheckedIdentifier;
using sqlident::kMaxIdentifierLength;
using sqlident::QuoteIdentifier;

}  // namespace vesk::common::pgdb
