// The JSON form of the system configuration file "cfg.gob": tab-indented, members in a fixed
// order, "<", ">" and "&" escaped; read with member names matched regardless of case.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::config {

// The file's bytes for `cfg`. Fails when the timestamp's year is outside 0..9999, which RFC 3339
// cannot write, and when a text is not valid UTF-8 ("cannot encode <field>: not valid UTF-8",
// naming the field, never the text).
Result<std::string> EncodeSystemConfig(const systemConfig& cfg);

// Decodes the first JSON value of `data` (anything after it is ignored). Null gives the empty
// record; members without a field are ignored; a member of the wrong JSON type, an unreadable
// timestamp, empty or malformed input fail.
Result<systemConfig> DecodeSystemConfig(std::string_view data);

// The message for a JSON reader's failure on `data`: where the text went wrong (line and column,
// in bytes, from 1) and, when the text ended too early, that it did. It never quotes the input,
// which may hold a password.
std::string JSONSyntaxError(std::string_view data, size_t byte);

// `s` as a JSON string the way the file writes it: quotes, backslashes and control characters
// escaped, and also "<", ">", "&", U+2028 and U+2029; each invalid UTF-8 byte becomes \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace vesk::config
