/*
 * Turns each name-keyed accessor into one typed operation on the settings store that is active at
 * the moment of the call. CallActive runs the lambda on that store, and MustValue then hands back
 * the value or panics with the error. CallActive adds no trace line of its own, so the one from
 * MustValue, naming the accessor, is the only one.
 */
#include "internal/settings/accessors.hpp"

#include "internal/settings/base/store_call.hpp"

namespace vesk::settings {

using base::CallActive;
using base::MustValue;
using plugins::settingsdb::Plugin;

std::string MustGetString(const Context& ctx, std::string_view name) {
  return MustValue(CallActive([&](Plugin& s) { return s.GetString(ctx, name); }));
}

void MustSetString(const Context& ctx, std::string_view name, std::string_view value) {
  MustValue(CallActive([&](Plugin& s) { return s.SetString(ctx, name, value); }));
}

int64_t MustGetInt(const Context& ctx, std::string_view name) {
  return MustValue(CallActive([&](Plugin& s) { return s.GetInt(ctx, name); }));
}

void MustSetInt(const Context& ctx, std::string_view name, int64_t value) {
  MustValue(CallActive([&](Plugin& s) { return s.SetInt(ctx, name, value); }));
}

bool MustGetBool(const Context& ctx, std::string_view name) {
  return MustValue(CallActive([&](Plugin& s) { return s.GetBool(ctx, name); }));
}

void MustSetBool(const Context& ctx, std::string_view name, bool value) {
  MustValue(CallActive([&](Plugin& s) { return s.SetBool(ctx, name, value); }));
}

std::vector<std::string> MustGetStringList(const Context& ctx, std::string_view name) {
  return MustValue(CallActive([&](Plugin& s) { return s.GetStringList(ctx, name); }));
}

// A value that is blank after trimming is no failure: the store is called but adds no entry.
void StringListMustAppend(const Context& ctx, std::string_view name, std::string_view value) {
  MustValue(CallActive([&](Plugin& s) { return s.StrListAppend(ctx, name, value); }));
}

}  // namespace vesk::settings
