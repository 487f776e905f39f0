/*
 * Turns a table of small scripts into checks on a settings store, by running each step and
 * reducing its outcome to a text that is empty when the answer was right. RunAll makes three
 * passes over the same table: all steps on the store, then the database contents if the target can
 * show them, then reads through a reader. Each case's `stored` value serves as the expectation of
 * both later passes, so it must describe the state after the case's last step. Cases are kept
 * apart only by their keys, and they expect those keys to be absent at the start.
 */
#include "internal/testsupport/settingstable/settingstable.hpp"

#include <cfloat>
#include <limits>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace vesk::testsupport::settingstable {

namespace {

using S = std::string;
using VS = std::vector<std::string>;
using VI = std::vector<int64_t>;
using VF = std::vector<double>;
// The ends of the range show whether a store passes integers through a floating-point type on the
// way.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// This is the telling end: it needs 63 significant bits and a double has 53, so it would come back
// changed, while the lowest value is a power of two and would survive.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// `want` stays std::monostate, because a write is judged by its status alone. Op::Del also goes
// through here, with an empty argument that apply does not look at.
Step Write(Op op, Value arg, std::string suffix = "") { return {op, std::move(arg), {}, std::move(suffix)}; }
Step Read(Op op, Value want, std::string suffix = "") { return {op, {}, std::move(want), std::move(suffix)}; }
// For the contains operations, the only ones with both an argument and an expected answer; they
// work on the case's own key.
Step Ask(Op op, Value arg, bool want) { return {op, std::move(arg), want, ""}; }

// The prefix keeps the text from being empty even if the error has no message, since an empty text
// means success.
std::string describeError(const Error& err) { return "failed: " + err.Message(); }

// Runs one step; "" when it answered as expected, otherwise what happened.
std::string apply(settingsdb::Plugin& store, const Context& ctx, const std::string& key, const Step& step) {
  const auto status = [](const Status& st) { return st ? std::string() : describeError(st.error()); };
  // Takes the differing result types of the typed reads, which is why it is a generic lambda.
  const auto answer = [&](const auto& r) -> std::string {
    if (!r) return describeError(r.error());
    const Value got = *r;
    // Variants are equal only if they hold the same alternative, so an integer 0 does not pass for
    // 0.0. Doubles are compared exactly, without a tolerance: 0.1 + 0.2 and 0.3 count as different
    // answers.
    return got == step.want ? std::string() : "answered " + Describe(got);
  };
  // The contains operations return a plain bool, so there is no error to unpack first.
  const auto truth = [&](bool got) {
    return Value(got) == step.want ? std::string() : "answered " + Describe(Value(got));
  };
  const Value& a = step.arg;
  // std::get throws std::bad_variant_access when a case pairs an operation with an argument of
  // another type, for example SetInt with a double. There is no default label, so a compiler that
  // warns about unhandled enumerators can point out an operation added to Op but not here.
  switch (step.op) {
    case Op::SetString: return status(store.SetString(ctx, key, std::get<S>(a)));
    case Op::SetStringList: return status(store.SetStringList(ctx, key, std::get<VS>(a)));
    case Op::SetInt: return status(store.SetInt(ctx, key, std::get<int64_t>(a)));
    case Op::SetIntList: return status(store.SetIntList(ctx, key, std::get<VI>(a)));
    case Op::SetFloat: return status(store.SetFloat(ctx, key, std::get<double>(a)));
    case Op::SetFloatList: return status(store.SetFloatList(ctx, key, std::get<VF>(a)));
    case Op::SetBool: return status(store.SetBool(ctx, key, std::get<bool>(a)));
    case Op::GetString: return answer(store.GetString(ctx, key));
    case Op::GetStringList: return answer(store.GetStringList(ctx, key));
    case Op::GetInt: return answer(store.GetInt(ctx, key));
    case Op::GetIntList: return answer(store.GetIntList(ctx, key));
    case Op::GetFloat: return answer(store.GetFloat(ctx, key));
    case Op::GetFloatList: return answer(store.GetFloatList(ctx, key));
    case Op::GetBool: return answer(store.GetBool(ctx, key));
    case Op::StrListAppend: return status(store.StrListAppend(ctx, key, std::get<S>(a)));
    case Op::StrListExclude: return status(store.StrListExclude(ctx, key, std::get<S>(a)));
    case Op::StrListContains: return truth(store.StrListContains(ctx, key, std::get<S>(a)));
    case Op::IntListAppend: return status(store.IntListAppend(ctx, key, std::get<int64_t>(a)));
    case Op::IntListExclude: return status(store.IntListExclude(ctx, key, std::get<int64_t>(a)));
    case Op::IntListContains: return truth(store.IntListContains(ctx, key, std::get<int64_t>(a)));
    case Op::FloatListAppend: return status(store.FloatListAppend(ctx, key, std::get<double>(a)));
    case Op::FloatListExclude: return status(store.FloatListExclude(ctx, key, std::get<double>(a)));
    case Op::FloatListContains: return truth(store.FloatListContains(ctx, key, std::get<double>(a)));
    case Op::Del: return status(store.Del(ctx, key));
  }
  // Not empty, so an operation without a branch above fails its step instead of passing unnoticed.
  return "unknown operation";
}

// The seven reads of a key and what they answer when the store holds `stored`.
std::vector<Step> readsOf(const std::optional<Stored>& stored) {
  // A missing row is read like a row without values: empty string, 0, 0.0, false and empty lists.
  const Stored s = stored.value_or(Stored{});
  // An absent list and an empty one read alike, and a single read answers the first element. Ints
  // of {3, 4} thus give 3 for GetInt and {3, 4} for GetIntList, while the string and float reads
  // stay empty or zero.
  const VS strings = s.Strings.value_or(VS{});
  const VI ints = s.Ints.value_or(VI{});
  const VF floats = s.Floats.value_or(VF{});
  return {
      Read(Op::GetString, strings.empty() ? S() : strings.front()),
      Read(Op::GetStringList, strings),
      Read(Op::GetInt, ints.empty() ? int64_t{0} : ints.front()),
      Read(Op::GetIntList, ints),
      Read(Op::GetFloat, floats.empty() ? 0.0 : floats.front()),
      Read(Op::GetFloatList, floats),
      Read(Op::GetBool, s.Bool.value_or(false)),
  };
}

// Keeps apart what the reads cannot: no row, a row with no value of a type, and an empty list.
// Ints set to an empty list alone gives "strings NULL ints [] floats NULL bool NULL". RunAll
// compares these texts, so different contents must not come out alike.
std::string describeStored(const std::optional<Stored>& s) {
  if (!s) return "no row";
  const auto field = [](const auto& v) { return v ? Describe(Value(*v)) : std::string("NULL"); };
  return fmt::format("strings {} ints {} floats {} bool {}", field(s->Strings), field(s->Ints), field(s->Floats),
                     s->Bool ? (*s->Bool ? "true" : "false") : "NULL");
}

}  // namespace

// Doubles are printed with the fewest digits that read back to the same value, so 0.1 + 0.2 shows
// as 0.30000000000000004 and not as 0.3.
std::string Describe(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Strings are quoted and escaped, alone and inside lists, which makes stray blanks visible
        // and tells ["a,b"] from ["a", "b"].
        if constexpr (std::is_same_v<T, std::monostate>) return "nothing";
        else if constexpr (std::is_same_v<T, S>) return fmt::format("{:?}", x);
        else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", x);
        else if constexpr (std::is_same_v<T, VS>) return fmt::format("{}", x);
        else return fmt::format("{}", x);
      },
      v);
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<Case>& Cases() {
  // Literals are wrapped in S, int64_t or a list type to fix which alternative the Value holds.
  // SetString trims only the ends, whereas list entries lose all white space, become lower-case
  // and are dropped when blank, though duplicates stay: {" A b ", "", "C", "c"} is kept as {"ab",
  // "c", "c"}. Excluding removes every equal entry. Emptying a list leaves a row with an empty
  // list, but a blank append or an exclude on an unused key creates none. The case-sensitivity
  // case writes only to suffixed keys, so its own key has no row.
  static const std::vector<Case> cases = {
      {"string is trimmed",
       {Write(Op::SetString, S("  two  words \t\n")), Read(Op::GetString, S("two  words")),
        Read(Op::GetStringList, VS{"two  words"})},
       Stored{.Strings = VS{"two  words"}}},
      {"unicode white space is trimmed",
       {Write(Op::SetString, S("\u00a0\u3000Grüße Dir\u2003")), Read(Op::GetString, S("Grüße Dir"))},
       Stored{.Strings = VS{"Grüße Dir"}}},
      {"never written",
       {Read(Op::GetString, S()), Read(Op::GetStringList, VS{}), Read(Op::GetInt, int64_t{0}),
        Read(Op::GetIntList, VI{}), Read(Op::GetFloat, 0.0), Read(Op::GetFloatList, VF{}), Read(Op::GetBool, false),
        Ask(Op::StrListContains, S(""), false), Ask(Op::IntListContains, int64_t{0}, false)},
       std::nullopt},
      {"string list is normalised",
       {Write(Op::SetStringList, VS{" A b ", "", "   ", "C", "ÄÖ X", "c"}),
        Read(Op::GetStringList, VS{"ab", "c", "äöx", "c"}), Read(Op::GetString, S("ab"))},
       Stored{.Strings = VS{"ab", "c", "äöx", "c"}}},
      {"string list keeps array syntax as text",
       {Write(Op::SetStringList, VS{"a,b", "{x}", "\"q\"", "back\\slash", "NULL", "semi;colon'"}),
        Read(Op::GetStringList, VS{"a,b", "{x}", "\"q\"", "back\\slash", "null", "semi;colon'"}),
        Ask(Op::StrListContains, S("A,B"), true), Ask(Op::StrListContains, S("a"), false),
        Ask(Op::StrListContains, S("null"), true), Write(Op::StrListExclude, S("{X}")),
        Read(Op::GetStringList, VS{"a,b", "\"q\"", "back\\slash", "null", "semi;colon'"})},
       Stored{.Strings = VS{"a,b", "\"q\"", "back\\slash", "null", "semi;colon'"}}},
      {"empty string list",
       {Write(Op::SetStringList, VS{"", " "}), Read(Op::GetStringList, VS{}), Read(Op::GetString, S())},
       Stored{.Strings = VS{}}},
      {"string list append exclude contains",
       {Write(Op::StrListAppend, S(" New Entry ")), Read(Op::GetStringList, VS{"newentry"}),
        Write(Op::StrListAppend, S("x")), Write(Op::StrListAppend, S("X")), Write(Op::StrListAppend, S("  ")),
        Read(Op::GetStringList, VS{"newentry", "x", "x"}), Ask(Op::StrListContains, S("NEW entry"), true),
        Ask(Op::StrListContains, S("y"), false), Write(Op::StrListExclude, S(" X")), Write(Op::StrListExclude, S("")),
        Write(Op::StrListExclude, S("absent")), Read(Op::GetStringList, VS{"newentry"})},
       Stored{.Strings = VS{"newentry"}}},
      {"blank append makes no row",
       {Write(Op::StrListAppend, S("   ")), Write(Op::StrListExclude, S(" ")), Read(Op::GetStringList, VS{})},
       std::nullopt},
      {"append to a single string",
       {Write(Op::SetString, S("Keep Case")), Write(Op::StrListAppend, S("Next")),
        Read(Op::GetStringList, VS{"Keep Case", "next"}), Read(Op::GetString, S("Keep Case"))},
       Stored{.Strings = VS{"Keep Case", "next"}}},
      {"integers keep their range",
       {Write(Op::SetIntList, VI{kMin, -1, 0, kMax}), Read(Op::GetIntList, VI{kMin, -1, 0, kMax}),
        Read(Op::GetInt, kMin), Write(Op::SetInt, kMax), Read(Op::GetInt, kMax), Read(Op::GetIntList, VI{kMax})},
       Stored{.Ints = VI{kMax}}},
      {"integer list append exclude contains",
       {Write(Op::IntListAppend, int64_t{5}), Read(Op::GetIntList, VI{5}), Write(Op::IntListAppend, int64_t{5}),
        Read(Op::GetIntList, VI{5, 5}), Ask(Op::IntListContains, int64_t{5}, true), Write(Op::IntListAppend, int64_t{7}),
        Write(Op::IntListExclude, int64_t{5}), Read(Op::GetIntList, VI{7}), Write(Op::IntListExclude, int64_t{7}),
        Read(Op::GetIntList, VI{}), Ask(Op::IntListContains, int64_t{5}, false), Read(Op::GetInt, int64_t{0})},
       Stored{.Ints = VI{}}},
      {"exclude without a row",
       {Write(Op::IntListExclude, int64_t{3}), Write(Op::FloatListExclude, 1.5), Read(Op::GetIntList, VI{})},
       std::nullopt},
      {"floats read back exactly",
       {Write(Op::SetFloat, 0.1), Read(Op::GetFloat, 0.1),
        Write(Op::SetFloatList, VF{0.1, 1.0 / 3, 1e-310, DBL_MAX, -2.5e-7, 123456789.125}),
        Read(Op::GetFloatList, VF{0.1, 1.0 / 3, 1e-310, DBL_MAX, -2.5e-7, 123456789.125}), Read(Op::GetFloat, 0.1)},
       Stored{.Floats = VF{0.1, 1.0 / 3, 1e-310, DBL_MAX, -2.5e-7, 123456789.125}}},
      {"float list append exclude contains",
       {Write(Op::FloatListAppend, 0.1 + 0.2), Ask(Op::FloatListContains, 0.1 + 0.2, true),
        Ask(Op::FloatListContains, 0.3, false), Write(Op::FloatListExclude, 0.3),
        Read(Op::GetFloatList, VF{0.1 + 0.2}), Write(Op::FloatListAppend, 2.5), Write(Op::FloatListExclude, 0.1 + 0.2),
        Read(Op::GetFloatList, VF{2.5})},
       Stored{.Floats = VF{2.5}}},
      {"booleans",
       {Write(Op::SetBool, true), Read(Op::GetBool, true), Write(Op::SetBool, false), Read(Op::GetBool, false)},
       Stored{.Bool = false}},
      {"boolean of an integer", {Write(Op::SetInt, int64_t{1}), Read(Op::GetBool, false)}, Stored{.Ints = VI{1}}},
      {"types share one key",
       {Write(Op::SetString, S("text")), Write(Op::SetInt, int64_t{7}), Write(Op::SetFloat, 2.5),
        Write(Op::SetBool, true), Read(Op::GetString, S("text")), Read(Op::GetInt, int64_t{7}),
        Read(Op::GetFloat, 2.5), Read(Op::GetBool, true)},
       Stored{.Strings = VS{"text"}, .Ints = VI{7}, .Floats = VF{2.5}, .Bool = true}},
      {"a list replaces the whole list",
       {Write(Op::SetIntList, VI{1, 2, 3}), Write(Op::SetIntList, VI{4}), Read(Op::GetIntList, VI{4}),
        Write(Op::SetInt, int64_t{9}), Read(Op::GetIntList, VI{9})},
       Stored{.Ints = VI{9}}},
      {"single values and lists share a column",
       {Write(Op::SetIntList, VI{3, 4}), Read(Op::GetInt, int64_t{3}), Write(Op::SetFloatList, VF{}),
        Read(Op::GetFloat, 0.0), Read(Op::GetFloatList, VF{})},
       Stored{.Ints = VI{3, 4}, .Floats = VF{}}},
      {"delete removes every type",
       {Write(Op::SetString, S("s")), Write(Op::SetInt, int64_t{3}), Read(Op::GetString, S("s")),
        Read(Op::GetInt, int64_t{3}), Write(Op::Del, {}), Read(Op::GetString, S()), Read(Op::GetInt, int64_t{0}),
        Write(Op::Del, {}, "|never written")},
       std::nullopt},
      {"keys are case-sensitive",
       {Write(Op::SetString, S("upper"), "|A"), Write(Op::SetString, S("lower"), "|a"),
        Read(Op::GetString, S("upper"), "|A"), Read(Op::GetString, S("lower"), "|a"), Read(Op::GetString, S())},
       std::nullopt},
  };
  return cases;
}

// Needs a store without these keys: a second run over the same data would find "newentry" already
// listed and the append case would see it twice.
void RunAll(const Context& ctx, const Target& target) {
  const auto& cases = Cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is the only thing that separates cases, so two cases with the same name would write
    // to one key.
    const std::string key = "table|" + c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // A mismatch does not stop the case; its later steps still run and may fail as a
      // consequence, so the lowest reported step is the one to look at first. Steps are numbered
      // from 1.
      EXPECT_EQ(apply(*target.store, ctx, key + c.steps[i].suffix, c.steps[i]), "") << "step " << i + 1;
    }
  }
  // Waits until all cases have run, so a case that disturbs another's key is caught as well. Only
  // the unsuffixed keys are compared.
  if (target.stored) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(describeStored(target.stored("table|" + c.name)), describeStored(c.stored));
    }
  }
  // Asked for after the last write, so a fresh reader has to get its answers from the data and not
  // from what the writing store remembers.
  const auto reader = target.reader ? target.reader() : target.store;
  // Leaves RunAll when the hook returned null, as the reads below dereference the pointer.
  ASSERT_NE(reader, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " (read back)");
    // The expected answers are derived from `stored` and not from the steps, so this also covers
    // types the case never read, such as the float reads of a key that holds only strings.
    for (const Step& read : readsOf(c.stored)) EXPECT_EQ(apply(*reader, ctx, "table|" + c.name, read), "");
  }
}

}  // namespace vesk::testsupport::settingstable
