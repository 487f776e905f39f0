/*
 * Implements the typed handles by forwarding each operation, with the handle's key, to the
 * settings store active at that moment. Error forms go through OnStore, which adds a trace line,
 * or through EachValue when a list changes value by value. Must forms mostly unwrap the matching
 * error form with MustValue, which adds a second line and panics. Int64List has no error forms and
 * so calls the store through CallActive, and Contains asks the store directly because it returns
 * no error.
 */
#include "internal/settings/base/handles.hpp"

#include "internal/settings/base/store_call.hpp"

namespace vesk::settings::base {

namespace trace = common::trace;
using plugins::settingsdb::Plugin;

// The factories only move the key into the handle; they neither check it nor look for a store.
Bool NewBool(std::string name) { return Bool{std::move(name)}; }
Int64 NewInt64(std::string name) { return Int64{std::move(name)}; }
Int64List NewInt64List(std::string name) { return Int64List{std::move(name)}; }
String NewString(std::string name) { return String{std::move(name)}; }
StringList NewStringList(std::string name) { return StringList{std::move(name)}; }

namespace {

// Shared by the Del methods. The default loc is evaluated in the calling method, so the trace line
// names, for example, Bool::Del instead of this helper.
Status DelSetting(const Context& ctx, const std::string& name,
                  std::source_location loc = std::source_location::current()) {
  return OnStore([&](Plugin& s) { return s.Del(ctx, name); }, loc);
}

// Calls `op` with each value in order on the store active at that call, stopping at the first
// failure, which gets one trace line for `loc`.
template <typename Op>
Status EachValue(std::span<const std::string> values, Op op,
                 std::source_location loc = std::source_location::current()) {
  // With no values the loop body never runs, so the result is success even when no store is
  // active.
  for (const auto& v : values) {
    // CallActive is used instead of OnStore because the trace line is added below; OnStore would
    // add another.
    if (auto s = CallActive([&](Plugin& p) { return op(p, v); }); !s) {
      return Fail(trace::Trace(s.error(), loc));
    }
  }
  return {};
}

}  // namespace

// --- Bool ------------------------------------------------------------------------------------

Result<bool> Bool::Get(const Context& ctx) const {
  // The trace line names this method, so the OnStore call belongs here and not in a shared helper
  // that hides the location.
  return OnStore([&](Plugin& s) { return s.GetBool(ctx, Name); });
}
// A failure ends up with two lines, first Bool::Get and then Bool::MustGet.
bool Bool::MustGet(const Context& ctx) const { return MustValue(Get(ctx)); }
Status Bool::Set(const Context& ctx, bool value) const {
  return OnStore([&](Plugin& s) { return s.SetBool(ctx, Name, value); });
}
void Bool::MustSet(const Context& ctx, bool value) const { MustValue(Set(ctx, value)); }
Status Bool::Del(const Context& ctx) const { return DelSetting(ctx, Name); }
void Bool::MustDel(const Context& ctx) const { MustValue(Del(ctx)); }

// --- Int64 -----------------------------------------------------------------------------------

Result<int64_t> Int64::Get(const Context& ctx) const {
  return OnStore([&](Plugin& s) { return s.GetInt(ctx, Name); });
}
int64_t Int64::MustGet(const Context& ctx) const { return MustValue(Get(ctx)); }
Status Int64::Set(const Context& ctx, int64_t value) const {
  return OnStore([&](Plugin& s) { return s.SetInt(ctx, Name, value); });
}
void Int64::MustSet(const Context& ctx, int64_t value) const { MustValue(Set(ctx, value)); }
Status Int64::Del(const Context& ctx) const { return DelSetting(ctx, Name); }
void Int64::MustDel(const Context& ctx) const { MustValue(Del(ctx)); }

// --- Int64List -------------------------------------------------------------------------------

std::vector<int64_t> Int64List::MustGet(const Context& ctx) const {
  // Going through CallActive keeps a failure at one trace line, the one MustValue adds for this
  // method.
  return MustValue(CallActive([&](Plugin& s) { return s.GetIntList(ctx, Name); }));
}
void Int64List::MustSet(const Context& ctx, std::span<const int64_t> values) const {
  // An empty span is still sent to the store, so this panics without an active store even when
  // there is nothing to write.
  MustValue(CallActive([&](Plugin& s) { return s.SetIntList(ctx, Name, values); }));
}

// --- String ----------------------------------------------------------------------------------

Result<std::string> String::Get(const Context& ctx) const {
  return OnStore([&](Plugin& s) { return s.GetString(ctx, Name); });
}
std::string String::MustGet(const Context& ctx) const { return MustValue(Get(ctx)); }
Status String::Set(const Context& ctx, std::string_view value) const {
  return OnStore([&](Plugin& s) { return s.SetString(ctx, Name, value); });
}
void String::MustSet(const Context& ctx, std::string_view value) const {
  MustValue(Set(ctx, value));
}
Status String::Del(const Context& ctx) const { return DelSetting(ctx, Name); }
void String::MustDel(const Context& ctx) const { MustValue(Del(ctx)); }

// --- StringList ------------------------------------------------------------------------------

Result<std::vector<std::string>> StringList::Get(const Context& ctx) const {
  return OnStore([&](Plugin& s) { return s.GetStringList(ctx, Name); });
}
std::vector<std::string> StringList::MustGet(const Context& ctx) const {
  return MustValue(Get(ctx));
}
Status StringList::Set(const Context& ctx, std::span<const std::string> values) const {
  // The whole list travels in one store call, unlike Append, which makes one call per value.
  return OnStore([&](Plugin& s) { return s.SetStringList(ctx, Name, values); });
}
void StringList::MustSet(const Context& ctx, std::span<const std::string> values) const {
  MustValue(Set(ctx, values));
}

// With values a, b, c and a failure on b, a stays stored, c is never sent, and the error names
// this method. Repeating the whole call would then append a again.
Status StringList::Append(const Context& ctx, std::span<const std::string> values) const {
  return EachValue(values, [&](Plugin& p, const std::string& v) {
    return p.StrListAppend(ctx, Name, v);
  });
}
void StringList::MustAppend(const Context& ctx, std::span<const std::string> values) const {
  MustValue(Append(ctx, values));
}

// As with Append there is no rollback: values excluded before the failure stay excluded.
Status StringList::Exclude(const Context& ctx, std::span<const std::string> values) const {
  return EachValue(values, [&](Plugin& p, const std::string& v) {
    return p.StrListExclude(ctx, Name, v);
  });
}

// False can mean that the value is absent, that the store failed or that none is active; callers
// that must tell these apart should use Get.
bool StringList::Contains(const Context& ctx, std::string_view value) const {
  // Fetched once into a local, so the null check and the call use the same store even if the
  // active one is replaced in between.
  const auto store = plugins::settingsdb::Settings.Get();
  return store && store->StrListContains(ctx, Name, value);
}

Status StringList::Del(const Context& ctx) const { return DelSetting(ctx, Name); }
void StringList::MustDel(const Context& ctx) const { MustValue(Del(ctx)); }

}  // namespace vesk::settings::base
