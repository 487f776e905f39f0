// The JSON vocabulary of the shared records under the names this package's records and its
// callers use; it is defined below the records, in internal/common/records.
#pragma once

#include "internal/common/records/json.hpp"

namespace vesk::types {

using common::records::DecodeJson;
using common::records::DecodeJsonMap;
using common::records::DecodeJsonObject;
using common::records::DecodeJsonText;
using common::records::DumpJson;
using common::records::EncodeJson;
using common::records::FirstJsonError;
using common::records::Items;
using common::records::Json;
using common::records::JsonMember;
using common::records::JsonTypeError;
using common::records::Member;
using common::records::NullableList;
using common::records::ParseDecimalKey;
using common::records::ParseJson;
using common::records::ThrowIfNotArray;
using common::records::ThrowIfNotObject;
using common::records::ToJsonText;

}  // namespace vesk::types
