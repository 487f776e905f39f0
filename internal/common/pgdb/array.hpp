// PostgreSQL array literals in text form ("{a,\"b c\",NULL}") for one-dimensional arrays, and the
// UUID text form that UUID arrays carry.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"

namespace vesk::common::pgdb {

// The array literal of `items`; an empty optional is a NULL element. Every other element is
// quoted, so empty texts, "NULL", blanks, braces, commas, quotes and backslashes arrive as they
// are. Fails for an element holding a NUL byte, which no PostgreSQL text can hold.
Result<std::string> EncodeArray(std::span<const std::optional<std::string>> items);
Result<std::string> EncodeArray(std::span<const std::string> items);

// The elements of a one-dimensional array literal as the server writes it (an optional
// "[lo:hi]=" prefix is skipped); unquoted NULL is an empty optional. Fails on malformed text and
// on arrays of more than one dimension.
Result<std::vector<std::optional<std::string>>> DecodeArray(std::string_view literal);

// `text` as a canonical UUID (lower-case, hyphenated 8-4-4-4-12). Accepts the hyphenated form and
// 32 hexadecimal digits, in either case; anything else fails ("invalid UUID \"...\"").
Result<std::string> NormalizeUUID(std::string_view text);

}  // namespace vesk::common::pgdb
