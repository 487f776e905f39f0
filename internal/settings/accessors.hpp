// Name-keyed accessors for settings whose keys are built at run time (per mail domain, per
// user-directory source, the greylist and the access lists). Each calls the active store's
// operation directly and panics with its error, traced once, on failure; run them inside
// noerrors::PanicToError. With no active store they panic with "no settings db".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"

namespace vesk::settings {

std::string MustGetString(const Context& ctx, std::string_view name);
void MustSetString(const Context& ctx, std::string_view name, std::string_view value);
int64_t MustGetInt(const Context& ctx, std::string_view name);
void MustSetInt(const Context& ctx, std::string_view name, int64_t value);
bool MustGetBool(const Context& ctx, std::string_view name);
void MustSetBool(const Context& ctx, std::string_view name, bool value);
std::vector<std::string> MustGetStringList(const Context& ctx, std::string_view name);
// StrListAppend of one value.
void StringListMustAppend(const Context& ctx, std::string_view name, std::string_view value);

}  // namespace vesk::settings
