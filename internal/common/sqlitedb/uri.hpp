// "file:" URIs for SQLite. A path goes into the URI percent-encoded, so that "?", "#" and "%"
// in a directory or file name stay part of the name instead of starting parameters.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::sqlitedb {

// "file:" followed by `path` with every byte but letters, digits, "/", "-", ".", "_" and "~"
// percent-encoded (an absolute path gets the empty authority: "file:///..."), then "?" and
// `query` when given. Fails for a path holding a NUL byte, which no file name can.
Result<std::string> FileURI(std::string_view path, std::string_view query = "");

}  // namespace vesk::common::sqlitedb
